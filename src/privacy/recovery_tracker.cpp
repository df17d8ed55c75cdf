/*
 * Turns a marker stored before a risky step into an event that tells how the step ended. The
 * marker is encoded as JSON and kept through StorageService; on a later start
 * takePendingRecovery() reads it, decodes it, clears it and has resolveMarkerOnStartup() judge the
 * outcome from the current version, the elevation and the program's location. The wire names used
 * in markers and events come from the same functions.
 */
#include "privacy/recovery_tracker.h"

#include "storage/storage_service.h"
#include "core/server_time.h"
#include "core/swallowed.h"

// These names are stored in markers, so renaming one makes markers already written undecodable.
QString wireName(RecoveryPath path)
{
    switch (path) {
    case RecoveryPath::adminRestart: return QStringLiteral("admin_restart");
    case RecoveryPath::updateInstall: return QStringLiteral("update_install");
    case RecoveryPath::reportSend: return QStringLiteral("report_send");
    case RecoveryPath::supportTelegramFallback: return QStringLiteral("support_telegram_fallback");
    }
    return {};
}

// Searches through wireName(), so both directions agree. A new path must also join this list, or
// its markers decode to nothing.
std::optional<RecoveryPath> recoveryPathFromWire(const QString& wire)
{
    for (RecoveryPath p : {RecoveryPath::adminRestart, RecoveryPath::updateInstall, RecoveryPath::reportSend,
                           RecoveryPath::supportTelegramFallback})
        if (wireName(p) == wire) return p;
    return std::nullopt;
}

QString wire(RecoveryOutcome outcome)
{
    switch (outcome) {
    case RecoveryOutcome::completed: return QStringLiteral("completed");
    case RecoveryOutcome::lost: return QStringLiteral("lost");
    case RecoveryOutcome::declined: return QStringLiteral("declined");
    case RecoveryOutcome::failed: return QStringLiteral("failed");
    case RecoveryOutcome::shown: return QStringLiteral("shown");
    case RecoveryOutcome::opened: return QStringLiteral("opened");
    case RecoveryOutcome::sentLater: return QStringLiteral("sent_later");
    case RecoveryOutcome::launched: return QStringLiteral("launched");
    }
    return {};
}

QString recoveryTimeText(const QDateTime& time) { return utcTimeText(time); }

Json RecoveryEvent::props() const
{
    Json p = Json::object();
    p["path"] = toStd(wireName(path));
    p["outcome"] = toStd(wire(outcome));
    // Optional values that are not set leave their key out instead of writing null.
    if (waitMs) p["wait_ms"] = *waitMs;
    if (detail) p["detail"] = toStd(*detail);
    if (startedAt) p["started_at"] = toStd(recoveryTimeText(*startedAt));
    return p;
}

QString RecoveryMarker::encode() const
{
    Json j = Json::object();
    j["path"] = toStd(wireName(path));
    j["started_at"] = toStd(recoveryTimeText(startedAt));
    if (target) j["target"] = toStd(*target);
    if (expectProgramFiles) j["expect"] = "program_files";
    return jsonText(j);
}

// Path and start time are required: an unknown path or an unreadable time gives no marker. Target
// and expectation may be absent.
std::optional<RecoveryMarker> RecoveryMarker::decode(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        const Json j = parseJson(*text);
        if (!j.is_object()) return std::nullopt;
        std::optional<RecoveryPath> path;
        if (const auto it = j.find("path"); it != j.end() && it->is_string())
            path = recoveryPathFromWire(toQString(it->get<std::string>()));
        const auto startedAt = parseServerTime(jsonString(j, "started_at"));
        if (!path || !startedAt) return std::nullopt;
        RecoveryMarker m;
        m.path = *path;
        m.startedAt = *startedAt;
        if (const auto it = j.find("target"); it != j.end() && !it->is_null())
            m.target = it->is_string() ? toQString(it->get<std::string>()) : toQString(it->dump());
        m.expectProgramFiles = jsonString(j, "expect") == QLatin1String("program_files");
        return m;
    } catch (const Json::exception& e) {
        // The reader's text may quote the stored target path: only its code is logged.
        swallowed(QStringLiteral("замер восстановления: метка не читается"), QStringLiteral("JSON, код %1").arg(e.id));
        return std::nullopt;
    }
}

// Compares three numeric parts, so 1.9.3 is less than 1.10.0. Anything after "+" is cut off, and a
// missing or non-numeric part counts as 0: "1.2+45" is 1.2.0 and "2.0.0-beta" equals 2.0.0.
bool versionLess(const QString& a, const QString& b)
{
    auto parts = [](const QString& v) {
        const QStringList raw = v.section(u'+', 0, 0).split(u'.');
        QList<int> out;
        for (int k = 0; k < 3; ++k) {
            bool ok = false;
            const int n = k < raw.size() ? raw.at(k).toInt(&ok) : 0;
            out << (ok ? n : 0);
        }
        return out;
    };
    const QList<int> pa = parts(a), pb = parts(b);
    for (int k = 0; k < 3; ++k)
        if (pa.at(k) != pb.at(k)) return pa.at(k) < pb.at(k);
    return false;
}

// Decides from its arguments alone, without storage or clock access.
RecoveryEvent resolveMarkerOnStartup(const RecoveryMarker& marker, bool afterElevation, const QString& currentVersion,
                                     qint64 lockWaitMs, const QDateTime& now, bool trusted)
{
    // Wall-clock time, negative when the clock was set back since the marker was written.
    const qint64 elapsed = marker.startedAt.msecsTo(now);
    RecoveryEvent e;
    e.path = marker.path;
    e.startedAt = marker.startedAt;
    switch (marker.path) {
    case RecoveryPath::reportSend:
    case RecoveryPath::supportTelegramFallback:
        // A marker of these two kinds still present at startup means that the step did not get to
        // its end.
        e.outcome = RecoveryOutcome::lost;
        e.waitMs = elapsed;
        break;
    case RecoveryPath::adminRestart:
        e.outcome = afterElevation ? RecoveryOutcome::completed : RecoveryOutcome::lost;
        // A completed restart reports the lock wait passed in; a lost one reports the whole time
        // since the marker.
        e.waitMs = afterElevation ? lockWaitMs : elapsed;
        break;
    case RecoveryPath::updateInstall:
        e.waitMs = elapsed;
        // Checked before the target: here the location decides and the version is not compared.
        if (marker.expectProgramFiles) {
            e.outcome = trusted ? RecoveryOutcome::completed : RecoveryOutcome::lost;
            e.detail = trusted ? QStringLiteral("reinstall_all_program_files") : QStringLiteral("reinstall_all_old_place");
        } else if (marker.target && !versionLess(currentVersion, *marker.target)) {
            e.outcome = RecoveryOutcome::completed;
            e.detail = marker.target;
        } else {
            e.outcome = RecoveryOutcome::lost;
            // Reads like "1.3.9→1.4.0", or ends in "null" when the marker had no target.
            e.detail = currentVersion + QStringLiteral("→") + marker.target.value_or(QStringLiteral("null"));
        }
        break;
    }
    return e;
}

QCoro::Task<> storeRecoveryMarker(StorageService& storage, RecoveryMarker marker)
{
    co_await storage.writeRecoveryPending(marker.encode());
}

QCoro::Task<> clearRecoveryMarker(StorageService& storage) { co_await storage.clearRecoveryPending(); }

QCoro::Task<std::optional<RecoveryEvent>> takePendingRecovery(StorageService& storage, bool afterElevation,
                                                              QString currentVersion, qint64 lockWaitMs, QDateTime now,
                                                              std::function<bool()> isTrustedLocation)
{
    const std::optional<QString> text = co_await storage.readRecoveryPending();
    const std::optional<RecoveryMarker> marker = RecoveryMarker::decode(text);
    if (!marker) co_return std::nullopt;
    // Cleared before the event is handed out, so a later start does not report the same marker
    // again.
    co_await storage.clearRecoveryPending();
    // The location is asked for only when the marker expects it; an empty function counts as
    // false.
    const bool trusted = marker->expectProgramFiles && isTrustedLocation && isTrustedLocation();
    co_return resolveMarkerOnStartup(*marker, afterElevation, currentVersion, lockWaitMs, now, trusted);
}
