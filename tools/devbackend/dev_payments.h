#pragma once
// State of the payment routes that tests read and steer. Reach it with DevPayments::of(backend).
//
// POST /api/pay/sbp/create, /api/pay/card/create, /api/pay/crypto/create (bearer token of a
// DevAccounts account): a known "plan" (see manifest()) makes an order and answers its SBP link
// and amount, its card page ("payment_url") or its invoice page ("invoice_url"); the promo code
// "FREE30" activates 30 days without an order; another non-empty promo code is 400
// "invalid_promo"; an unknown plan 400 "invalid_plan"; no token 401.
// sbpUnavailable: the SBP route answers 502. inProgressOrder: every create answers 409
// "payment_in_progress" naming that order.
//
// GET /api/pay/status?order_id=: each request of an order takes the next step of statusScript
// (the last one repeats): "pending" {"paid": false}, "processing" {"paid": false, "in_progress":
// true}, "paid" {"paid": true, "subscription_expires"} (the account's subscription is extended).
// Unknown order 404, no token 401.
//
// rawStatusAnswer: status requests of an existing order answer 200 with exactly these bytes;
// rawSbpAnswer: the SBP create answers 200 with them and makes no order.
//
// A create that is taken and never answered: backend.hang(path); createRequests still counts it.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

class DevBackend;

class DevPayments : public QObject {
    Q_OBJECT
public:
    struct Order {
        QString id;
        qint64 accountId = 0;
        QString method; // "sbp", "card_ru", "crypto"
        Json body;      // the request body
        double amountRub = 0; // the plan and its add-ons, as the order is charged
        int statusRequests = 0;
        bool paid = false;
    };

    static DevPayments& of(DevBackend& backend);

    QList<Order> orders;
    int createRequests = 0; // every request that reached a create path, answered or not
    QStringList statusScript = {QStringLiteral("pending"), QStringLiteral("processing"), QStringLiteral("paid")};
    bool sbpUnavailable = false;
    std::optional<QString> inProgressOrder;
    QString inProgressMessage = QStringLiteral("предыдущая оплата ещё обрабатывается");
    struct RawAnswer {
        QByteArray contentType;
        QByteArray body;
    };
    std::optional<RawAnswer> rawStatusAnswer;
    std::optional<RawAnswer> rawSbpAnswer;

    // A "pay" section of the app configuration for these routes (endpoints relative).
    static Json manifest();
    Order* find(const QString& id);
    void reset();

private:
    explicit DevPayments(DevBackend& backend);
    int m_next = 0;
    friend void addPaymentRoutes(DevBackend& backend);
};

void addPaymentRoutes(DevBackend& backend);
