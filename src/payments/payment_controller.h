#pragma once
// One purchase of the subscription inside the client: creates the order for the chosen
// plan, add-ons and promo code with one method of the payment manifest, follows it by
// polling its status every 3 s until it is paid or the method's time limit passes, and
// keeps the order in the secure store so that a restart resumes it.
#include <QDateTime>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth_service.h"
#include "backend/backend_call.h"
#include "backend/pay_manifest.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"
#include "net/http_client.h"
#include "payments/pay_wire.h"
#include "storage/storage_service.h"

enum class PayStage {
    choosing,
    creating,
    awaitingSbp,
    awaitingBrowser,
    paid,
    freeActivated,
    notArrived,
    unknownNoAnswer,
    sessionExpired,
    error,
};
QString payStageName(PayStage stage); // bare value name

// Seconds from the start of polling after which an order of the method is given up.
qint64 payTimeLimitSeconds(const QString& methodId);

// The order being paid, as kept under "pending_pay_order_v1".
struct PendingPayOrder {
    QString orderId;
    QString methodId;
    QDateTime startedAt; // UTC
    QString statusPath;
    std::optional<QString> sbpLink;
    Json amount; // null: unknown
    std::optional<QString> browserUrl;

    QString encode() const;
    // None for absent, empty or unreadable text (and for a status path that is not relative).
    static std::optional<PendingPayOrder> decode(const std::optional<QString>& text);
    bool stillWorthWaiting(const QDateTime& now) const;
};

// An order request went out but its answer was lost: it must not be sent again.
class PayRequestUnconfirmed : public std::exception {
public:
    explicit PayRequestUnconfirmed(QString kind);
    const QString& kind() const { return m_kind; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_kind;
    QByteArray m_what;
};

// An order address that is neither a path on the backend nor an https address on one of
// its hosts, or a method without one.
class PayEndpointRefused : public std::exception {
public:
    explicit PayEndpointRefused(const QString& endpoint);
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QByteArray m_what;
};

struct PayFailureNote {
    QString method;
    QDateTime at; // local time
    QString what; // the error's type name
    Json toJson() const;
};

// The type name of an error as a failure note gives it.
QString payErrorTypeName(const std::exception_ptr& error);

// "trevalune://pay/return" (or the path without its slash).
bool isPayReturnUri(const QUrl& uri);

class PaymentController : public Observable {
    Q_OBJECT
public:
    PaymentController(BackendHost& host, AuthService& auth, PendingPayStore& store, Clock& clock = Clock::system(),
                      HttpClientOptions clientOptions = defaultClientOptions(), QObject* parent = nullptr);
    ~PaymentController() override;

    // 12 s to connect, 25 s to receive, every status below 600 an answer.
    static HttpClientOptions defaultClientOptions();

    QCoro::Task<> start(PayManifest manifest, PayMethod method);
    QCoro::Task<> checkNow();
    QCoro::Task<> resumePending();
    void backToChoosing();
    void resetAfterDone();
    void resetForSignOut();

    // Run when the order is paid (awaited) or a promo code activated the subscription.
    std::function<QCoro::Task<>()> onPaid;
    // The locale name and the first display's size in physical pixels for the SBP device
    // description; the composition root sets the display provider (none: no sizes).
    std::function<QString()> localeName;
    std::function<std::optional<QSizeF>()> screenSize;

    // Set by the payment screen.
    std::optional<QString> selectedPlanId;
    QSet<QString> selectedAddonIds;
    QString promoCode;
    QString cryptoCurrency = QStringLiteral("usdttrc20");
    std::optional<QString> lastOpenedUrl;

    PayStage stage() const { return m_stage; }
    const QString& methodId() const { return m_methodId; }
    const std::optional<QString>& orderId() const { return m_orderId; }
    const Json& amount() const { return m_amount; }
    const std::optional<QString>& sbpLink() const { return m_sbpLink; }
    const std::optional<QString>& paymentUrl() const { return m_paymentUrl; }
    const std::optional<QString>& statusPath() const { return m_statusPath; }
    std::optional<qint64> freeDays() const { return m_freeDays; }
    const std::optional<QString>& paidUntil() const { return m_paidUntil; }
    const QString& errorText() const { return m_errorText; }
    bool fellBackToCard() const { return m_fellBackToCard; }
    const std::optional<QString>& inProgressNote() const { return m_inProgressNote; }
    bool processing() const { return m_processing; }
    const std::optional<PayFailureNote>& lastFailure() const { return m_lastFailure; }
    bool canCheck() const;
    bool isPolling() const { return m_pollTimer != nullptr; }
    const std::optional<QDateTime>& pollingSince() const { return m_pollingSince; }

    HttpClient& client() { return m_calls.client(); }

private:
    struct PreviousOrder {
        Json amount;
        std::optional<QString> paymentUrl;
        QString methodId;
        std::optional<QString> orderId;
        std::optional<QString> sbpLink;
    };

    QCoro::Task<> _create(PayManifest manifest, PayMethod method, PayPlan plan);
    QCoro::Task<PayCreateResult> _order(PayManifest manifest, PayMethod method, PayPlan plan);
    QCoro::Task<HttpResponse> _post(std::optional<QString> endpoint, Json body);
    QCoro::Task<HttpResponse> _getStatus(QString orderId, QString statusPath);
    bool _trustedFullUrl(const QUrl& url) const;
    Json _device() const;
    void _apply(const PayCreateResult& result);
    void _startPolling(std::optional<QDateTime> since = std::nullopt);
    void _stopPolling();
    void _applyProcessing(bool inProgress);
    void _clearStored();
    void _resetState(bool clearStored);
    PayStage _awaitingStage() const;

    AuthService& m_auth;
    PendingPayStore& m_store;
    Clock& m_clock;
    // Each call carries the session's token when there is one, never an empty bearer.
    BackendCalls m_calls;

    PayStage m_stage = PayStage::choosing;
    QString m_methodId;
    std::optional<QString> m_orderId;
    Json m_amount;
    std::optional<QString> m_sbpLink;
    std::optional<QString> m_paymentUrl;
    std::optional<QString> m_statusPath;
    std::optional<qint64> m_freeDays;
    std::optional<QString> m_paidUntil;
    QString m_errorText;
    bool m_fellBackToCard = false;
    std::optional<QString> m_inProgressNote;
    bool m_processing = false;
    std::optional<PayFailureNote> m_lastFailure;
    std::optional<PreviousOrder> m_previousOrder;
    std::optional<QDateTime> m_pollingSince;
    std::unique_ptr<ClockTimer> m_pollTimer;
    bool m_startInFlight = false;
    bool m_checkInFlight = false;
    bool m_statusAnswered = false;
};
