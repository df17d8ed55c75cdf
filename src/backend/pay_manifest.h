#pragma once
// The in-app payment catalogue of the app configuration's "pay" section.
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <optional>

#include "core/json.h"

struct PayText {
    QList<QPair<QString, QString>> texts; // language -> non-empty text, document order, never empty
    static std::optional<PayText> parse(const Json& value);
    // The entry of the language, else "ru", else the first.
    QString pick(const QString& language) const;
};

struct PayPlan {
    QString id;
    qint64 days = 0;
    double priceRub = 0;
    std::optional<double> priceUsd;
    qint64 discountPct = 0;
    PayText label;
    int months() const;
};

struct PayAddon {
    QString id;
    double priceRub = 0;
    std::optional<double> priceUsd;
    PayText label;
    std::optional<PayText> desc;
};

struct PayMethod {
    QList<QPair<QString, QString>> coins; // (id, label)
    QString id;
    bool available = false;
    std::optional<QString> endpoint;
    PayText label;
    std::optional<PayText> hint;
    std::optional<PayText> badge;
    bool usable() const;
};

struct PayManifest {
    QList<PayPlan> plans;
    QList<PayAddon> addons;
    QList<PayMethod> methods;
    QString status;
    bool returnReady = false;

    // Null for anything malformed; never throws.
    static std::optional<PayManifest> parse(const Json& pay);
    const PayPlan* planById(const QString& id) const;
    double amountRub(const PayPlan& plan, const QSet<QString>& addonIds) const;
    std::optional<double> amountUsd(const PayPlan& plan, const QSet<QString>& addonIds) const;
};
