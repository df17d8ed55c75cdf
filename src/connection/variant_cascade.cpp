/*
 * Stateless helpers for trying variants in turn: they pick the next one, decide whether a failure
 * allows another try or a refetch, and describe the steps made as JSON or as a short line. The
 * variant memory is text that the caller passes in; upsertVariantMemory parses, prunes and
 * re-encodes it, and rememberedVariant only reads it.
 */
#include "connection/variant_cascade.h"

#include <algorithm>

namespace {

bool isSet(const std::optional<QString>& s) { return s && !s->isEmpty(); }

QDateTime oldestKept(const QDateTime& nowUtc) { return nowUtc.toUTC().addDays(-kVariantMemoryDays); }

std::optional<QDateTime> parseTime(const Json& value)
{
    if (!value.is_string()) return std::nullopt;
    // A time without a zone is read as local time, then converted, so the age comparisons work on
    // UTC.
    const QDateTime at = QDateTime::fromString(toQString(value.get<std::string>()), Qt::ISODateWithMs);
    if (!at.isValid()) return std::nullopt;
    return at.toUTC();
}

std::optional<QString> idText(const Json& value)
{
    QString id;
    if (value.is_string()) id = toQString(value.get<std::string>());
    else if (value.is_number()) id = toQString(value.dump());
    if (id.isEmpty()) return std::nullopt;
    return id;
}

}

QString variantFailureWireName(VariantFailure failure)
{
    switch (failure) {
    case VariantFailure::notStarted: return QStringLiteral("not_started");
    case VariantFailure::noTraffic: return QStringLiteral("no_traffic");
    case VariantFailure::needsAdmin: return QStringLiteral("needs_admin");
    case VariantFailure::adapterBusy: return QStringLiteral("adapter_busy");
    }
    // Reached only by a value outside the enumerators; with no default case, the compiler can warn
    // when a new one is not handled.
    return QStringLiteral("not_started");
}

Json CascadeStep::toJson() const
{
    Json j = Json::object();
    j["id"] = toStd(id);
    j["engine"] = toStd(engine);
    // Written only when true, so a reader must take a missing key as false; the optional texts are
    // likewise left out when empty.
    if (tunShim) j["tun_shim"] = true;
    j["failure"] = toStd(failure);
    if (isSet(startErrorClass)) j["start_error_class"] = toStd(*startErrorClass);
    j["duration_ms"] = durationMs;
    if (isSet(engineLogTail)) j["engine_log_tail"] = toStd(*engineLogTail);
    return j;
}

QString CascadeStep::_brief() const
{
    // Gives, for example, "a[xray+pipe]:no_traffic 850ms"; a start error class X would follow the
    // failure as "/X".
    QString out = id + QLatin1Char('[') + engine;
    if (tunShim) out += QStringLiteral("+pipe");
    out += QStringLiteral("]:") + failure;
    if (isSet(startErrorClass)) out += QLatin1Char('/') + *startErrorClass;
    out += QLatin1Char(' ') + QString::number(durationMs) + QStringLiteral("ms");
    return out;
}

QString summarizeCascade(const QList<CascadeStep>& steps, int maxLength)
{
    if (steps.size() < 2) return {};
    // QString::left returns the whole string for a negative count, so a negative limit is raised
    // to 0 and gives an empty result.
    const int limit = std::max(0, maxLength);
    const QString head = QStringLiteral("перебор ") + QString::number(steps.size()) + QStringLiteral(": ");
    QStringList taken;
    qsizetype running = head.size();
    for (qsizetype i = 0; i < steps.size(); ++i) {
        const QString brief = steps.at(i)._brief();
        running += brief.size() + (taken.isEmpty() ? 0 : 2);
        const qsizetype left = steps.size() - i - 1;
        // Reserves room for the " +N" that would follow if the next step did not fit. With three
        // 30-character briefs and a limit of 60, the head takes 11: the first step needs 41 + 3
        // and is taken, the second would need 73 + 3, so the result is the first brief and " +2",
        // 44 characters.
        const qsizetype tail = left > 0 ? 2 + QString::number(left).size() : 0;
        if (running + tail > limit) {
            QString out = head + taken.join(QStringLiteral("; "));
            if (!taken.isEmpty()) out += QLatin1Char(' ');
            out += QLatin1Char('+') + QString::number(steps.size() - i);
            // Cuts only when not even the first step fitted and the head with its count is still
            // too long.
            return out.left(limit);
        }
        taken << brief;
    }
    return head + taken.join(QStringLiteral("; "));
}

std::optional<VpnVariant> nextUntriedVariant(const QList<VpnVariant>& allowed, const QSet<QString>& tried)
{
    // The order of the allowed list decides, and ids must be unique: a tried id rules out every
    // variant that carries it.
    for (const VpnVariant& v : allowed)
        if (!tried.contains(v.id)) return v;
    return std::nullopt;
}

bool shouldTryNextVariantOnConnect(VariantFailure failure, int allowedCount)
{
    // The count includes the variant that just failed, so 1 means there is nothing else to try.
    if (allowedCount < 2) return false;
    return failure != VariantFailure::needsAdmin && failure != VariantFailure::adapterBusy;
}

bool shouldRefetchBeforeGivingUp(bool refetchMade, VariantFailure failure, bool usedCache)
{
    // A refetch is allowed once, and only if the failed bundle came from the cache.
    return usedCache && !refetchMade && failure != VariantFailure::needsAdmin && failure != VariantFailure::adapterBusy;
}

int variantNumber(const QStringList& ids, const QString& id)
{
    // Counts from 1; indexOf gives -1 for an unknown id, which becomes 0.
    return int(ids.indexOf(id)) + 1;
}

QString variantMemoryKey(const QString& mode, const QString& networkKind) { return mode + QLatin1Char('|') + networkKind; }

VariantMemory parseVariantMemory(const std::optional<QString>& text)
{
    VariantMemory out;
    if (!text || text->isEmpty()) return out;
    Json root;
    try {
        root = parseJson(*text);
    } catch (const Json::exception&) {
        return out;
    }
    if (!root.is_object()) return out;
    for (auto it = root.begin(); it != root.end(); ++it) {
        const Json& value = it.value();
        if (!value.is_object()) continue;
        const auto id = value.contains("id") ? idText(value["id"]) : std::nullopt;
        const auto at = value.contains("at") ? parseTime(value["at"]) : std::nullopt;
        // A damaged entry is dropped alone and the others survive, but the next upsert writes the
        // text without it.
        if (!id || !at) continue;
        out << VariantMemoryEntry{toQString(it.key()), *at, *id};
    }
    return out;
}

QString encodeVariantMemory(const VariantMemory& memory)
{
    Json root = Json::object();
    for (const VariantMemoryEntry& e : memory) {
        Json value = Json::object();
        value["id"] = toStd(e.id);
        value["at"] = toStd(e.at.toUTC().toString(Qt::ISODateWithMs));
        root[toStd(e.key)] = std::move(value);
    }
    return jsonText(root);
}

QString upsertVariantMemory(const std::optional<QString>& text, const QString& key, const QString& id,
                            const QDateTime& nowUtc)
{
    VariantMemory memory = parseVariantMemory(text);
    const QDateTime oldest = oldestKept(nowUtc);
    // Pruned before the insert, so each write also clears old entries of other keys; one exactly
    // kVariantMemoryDays old stays.
    memory.removeIf([&](const VariantMemoryEntry& e) { return e.at < oldest; });
    const QDateTime now = nowUtc.toUTC();
    auto it = std::find_if(memory.begin(), memory.end(), [&](const VariantMemoryEntry& e) { return e.key == key; });
    if (it != memory.end()) {
        it->at = now;
        it->id = id;
    } else {
        memory << VariantMemoryEntry{key, now, id};
    }
    return encodeVariantMemory(memory);
}

std::optional<QString> rememberedVariant(const std::optional<QString>& text, const QString& key, const QDateTime& nowUtc)
{
    const VariantMemory memory = parseVariantMemory(text);
    for (const VariantMemoryEntry& e : memory) {
        if (e.key != key) continue;
        // The age is checked here too, because entries are removed only on a write and the text
        // may have aged since.
        if (e.at < oldestKept(nowUtc)) return std::nullopt;
        return e.id;
    }
    return std::nullopt;
}
