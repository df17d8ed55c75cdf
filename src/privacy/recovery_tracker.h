#pragma once
// Recovery paths: how often each way out of a failure is offered and taken, and how it
// ends. A step that ends only after a restart leaves a marker in the store; the next
// start resolves it into one event.
#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "core/json.h"

class StorageService;

enum class RecoveryPath { adminRestart, updateInstall, reportSend, supportTelegramFallback };
enum class RecoveryOutcome { completed, lost, declined, failed, shown, opened, sentLater, launched };

QString wireName(RecoveryPath path);
std::optional<RecoveryPath> recoveryPathFromWire(const QString& wire);
// RecoveryOutcomeWire.wire: the value name, "sent_later" for sentLater.
QString wire(RecoveryOutcome outcome);

// UTC, YYYY-MM-DDTHH:MM:SS.mmmZ.
QString recoveryTimeText(const QDateTime& time);

struct RecoveryEvent {
    RecoveryPath path = RecoveryPath::adminRestart;
    RecoveryOutcome outcome = RecoveryOutcome::completed;
    std::optional<qint64> waitMs;
    std::optional<QString> detail;
    std::optional<QDateTime> startedAt;

    // Properties of the telemetry event "recovery_path": path, outcome, then wait_ms,
    // detail and started_at when present.
    Json props() const;
    bool operator==(const RecoveryEvent&) const = default;
};

struct RecoveryMarker {
    RecoveryPath path = RecoveryPath::adminRestart;
    QDateTime startedAt;
    std::optional<QString> target; // the version an installer is to bring
    bool expectProgramFiles = false;

    // The stored form of "recovery_pending_v1".
    QString encode() const;
    // None for missing, unreadable or incomplete text; never throws.
    static std::optional<RecoveryMarker> decode(const std::optional<QString>& text);
    bool operator==(const RecoveryMarker&) const = default;
};

// The event for a marker left by the previous run. `trusted` matters only when the marker
// expects the Program Files location.
RecoveryEvent resolveMarkerOnStartup(const RecoveryMarker& marker, bool afterElevation, const QString& currentVersion,
                                     qint64 lockWaitMs, const QDateTime& now, bool trusted);

// Compares the first three dot-separated numbers (text after "+" ignored; unreadable
// or missing parts count as 0).
bool versionLess(const QString& a, const QString& b);

// Store side. Writing replaces any earlier marker.
QCoro::Task<> storeRecoveryMarker(StorageService& storage, RecoveryMarker marker);
QCoro::Task<> clearRecoveryMarker(StorageService& storage);
// Reads the pending marker; one that decodes is deleted, then resolved. A stored text that
// does not decode stays and gives none. `isTrustedLocation` is asked only when the marker
// expects Program Files. Store errors reach the caller.
QCoro::Task<std::optional<RecoveryEvent>> takePendingRecovery(StorageService& storage, bool afterElevation,
                                                              QString currentVersion, qint64 lockWaitMs, QDateTime now,
                                                              std::function<bool()> isTrustedLocation);
