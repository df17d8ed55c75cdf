#pragma once
// The variant cascade of a connect attempt: why a variant failed, the record of each failed
// variant and its summary, the choice of the next variant, and the variant memory (the
// variant that last worked per mode and kind of network, kept 14 days).
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "profiles/vpn_bundle.h"
#include "core/json.h"

enum class VariantFailure { notStarted, noTraffic, needsAdmin, adapterBusy };

// "not_started", "no_traffic", "needs_admin", "adapter_busy"
QString variantFailureWireName(VariantFailure failure);

// One failed variant of the current attempt.
struct CascadeStep {
    QString id;
    QString engine; // "singbox" or "xray"
    bool tunShim = false;
    QString failure; // wire name
    std::optional<QString> startErrorClass;
    qint64 durationMs = 0;
    std::optional<QString> engineLogTail; // redacted, at most 200 characters

    Json toJson() const;
    // "second[singbox]:not_started/config_invalid 1200ms"
    QString _brief() const;

    bool operator==(const CascadeStep&) const = default;
};

// "перебор N: " and the steps' briefs joined with "; ", at most maxLength characters;
// empty for fewer than 2 steps.
QString summarizeCascade(const QList<CascadeStep>& steps, int maxLength);

// The first allowed variant, in bundle order, whose id was not tried.
std::optional<VpnVariant> nextUntriedVariant(const QList<VpnVariant>& allowed, const QSet<QString>& tried);
bool shouldTryNextVariantOnConnect(VariantFailure failure, int allowedCount);
bool shouldRefetchBeforeGivingUp(bool refetchMade, VariantFailure failure, bool usedCache);
// 1-based position of id in ids, 0 when absent.
int variantNumber(const QStringList& ids, const QString& id);

// Variant memory: {"<mode>|<kind>": {"id": ..., "at": "<UTC ISO-8601>Z"}, ...}.
inline constexpr qint64 kVariantMemoryDays = 14;

struct VariantMemoryEntry {
    QString key;
    QDateTime at; // UTC
    QString id;
    bool operator==(const VariantMemoryEntry&) const = default;
};
// Entries in document order.
using VariantMemory = QList<VariantMemoryEntry>;

QString variantMemoryKey(const QString& mode, const QString& networkKind);
// Empty for none, empty text, bad JSON or a non-object; entries without an id or a readable
// "at" are skipped.
VariantMemory parseVariantMemory(const std::optional<QString>& text);
QString encodeVariantMemory(const VariantMemory& memory);
// Drops entries more than 14 days old, then sets key to (now, id) in place or appended.
QString upsertVariantMemory(const std::optional<QString>& text, const QString& key, const QString& id,
                            const QDateTime& nowUtc);
// The remembered id under key when it is at most 14 days old.
std::optional<QString> rememberedVariant(const std::optional<QString>& text, const QString& key, const QDateTime& nowUtc);
