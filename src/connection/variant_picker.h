#pragma once
// Which variant of a bundle a connect tries next: a one-shot choice (the cascade's or the
// self-check's), else the variant that worked this session or, per kind of network, in the
// last 14 days, else the bundle's first.
#include <QCoroTask>
#include <QHash>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>
#include <utility>

#include "profiles/vpn_bundle.h"
#include "core/clock.h"

class StorageService;

class VariantPicker {
public:
    // networkKind names the current kind of network ("wifi", "other", ...).
    VariantPicker(StorageService& storage, Clock& clock, std::function<QString()> networkKind);

    // Reads the stored memory once; a failed read leaves it empty.
    QCoro::Task<> load();
    // The variant for the next try and how it was picked ("default", "override", "sticky",
    // ...); takes the one-shot choice. A variant in tried is never picked by memory.
    std::pair<VpnVariant, QString> pick(const QString& mode, const QList<VpnVariant>& allowed,
                                        const QSet<QString>& tried);
    void setNext(const QString& variantId) { m_next = variantId; }
    void clearNext() { m_next.reset(); }
    // The variant worked: kept for the session and, unless legacy, stored.
    void remember(const QString& mode, const QString& variantId);

private:
    std::optional<QString> _remembered(const QString& mode) const;
    QString _key(const QString& mode) const;

    StorageService& m_storage;
    Clock& m_clock;
    std::function<QString()> m_networkKind;
    std::optional<QString> m_next;
    QHash<QString, QString> m_sessionByMode;
    std::optional<QString> m_storedText;
    bool m_loaded = false;
};
