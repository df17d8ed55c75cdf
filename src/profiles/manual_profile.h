#pragma once
// One imported connection configuration, and its stored list "manual_profiles_v1".
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/json.h"

struct CardGradient {
    quint32 start; // ARGB
    quint32 end;   // ARGB
    bool operator==(const CardGradient&) const = default;
};

struct ManualProfile {
    QString id;     // 8 characters of [a-z0-9]
    QString name;
    QString config; // sing-box configuration text
    QDateTime addedAt; // local time

    // A copy with the new name, same id, configuration and time.
    ManualProfile rename(const QString& newName) const;
    // The card colours, chosen by a hash of the id.
    CardGradient gradient() const;

    // The stored entry: {"id", "name", "config", "added_at"}, all texts.
    Json toJson() const;
    // nullopt when a key is missing, not a text, or "added_at" is not an ISO 8601 time.
    static std::optional<ManualProfile> fromJson(const Json& object);

    // The whole list as JSON text.
    static QString encodeList(const QList<ManualProfile>& profiles);
    // Reads a stored list. Empty, non-JSON or non-array text gives the empty list; items that
    // are not objects are skipped; one bad object makes the whole list read as empty.
    static QList<ManualProfile> decodeList(const QString& text);

    bool operator==(const ManualProfile&) const = default;
};

// "added_at" form: local time in ISO 8601, milliseconds, no zone designator.
QString manualProfileTimeText(const QDateTime& time);
