#include "payments/payment_controller.h"

#include <QDebug>
#include <QLocale>
#include <QPointer>

#include "backend/device_headers.h"
#include "core/async.h"
#include "core/json_text.h"
#include "core/swallowed.h"

namespace {

constexpr qint64 kPollIntervalMs = 3000;

// Whether the order request surely did not reach a host, so another one may be tried: no
// connection, or TLS refused before anything was sent.
bool nothingWasSent(const HttpError& e)
{
    switch (e.kind()) {
    case HttpError::Kind::connectTimeout:
    case HttpError::Kind::connectionError:
    case HttpError::Kind::badCertificate:
        return true;
    case HttpError::Kind::unknown:
        return e.networkError() == QNetworkReply::SslHandshakeFailedError;
    default:
        return false;
    }
}

// Sends one order request; an answer lost after the request went out is PayRequestUnconfirmed.
// The client is used before the first suspension only.
QCoro::Task<HttpResponse> sendOrder(HttpClient& client, HttpRequest request)
{
    QString lostKind;
    try {
        co_return co_await client.send(std::move(request));
    } catch (const HttpError& e) {
        if (nothingWasSent(e)) throw;
        lostKind = HttpError::kindName(e.kind());
    }
    throw PayRequestUnconfirmed(lostKind);
}

// The decoded answer as it came (null when it is no JSON): a page of a captive portal, a
// list or broken JSON is no answer and has no members, never an empty object.
Json bodyOf(const HttpResponse& r) { return r.json.value_or(Json()); }

bool isFullUrl(const QString& endpoint)
{
    return endpoint.contains(QLatin1String("://")) || endpoint.startsWith(QLatin1String("//"));
}

template<class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template<class... F>
Overloaded(F...) -> Overloaded<F...>;

}

QString payStageName(PayStage stage)
{
    switch (stage) {
    case PayStage::choosing: return QStringLiteral("choosing");
    case PayStage::creating: return QStringLiteral("creating");
    case PayStage::awaitingSbp: return QStringLiteral("awaitingSbp");
    case PayStage::awaitingBrowser: return QStringLiteral("awaitingBrowser");
    case PayStage::paid: return QStringLiteral("paid");
    case PayStage::freeActivated: return QStringLiteral("freeActivated");
    case PayStage::notArrived: return QStringLiteral("notArrived");
    case PayStage::unknownNoAnswer: return QStringLiteral("unknownNoAnswer");
    case PayStage::sessionExpired: return QStringLiteral("sessionExpired");
    case PayStage::error: return QStringLiteral("error");
    }
    return {};
}

qint64 payTimeLimitSeconds(const QString& methodId)
{
    if (methodId == QLatin1String("sbp")) return 900;
    if (methodId == QLatin1String("crypto")) return 3600;
    return 720;
}

QString PendingPayOrder::encode() const
{
    Json j = Json::object();
    j["order_id"] = toStd(orderId);
    j["method_id"] = toStd(methodId);
    j["started_at"] = toStd(startedAt.toUTC().toString(Qt::ISODateWithMs));
    j["status_path"] = toStd(statusPath);
    if (sbpLink) j["sbp_link"] = toStd(*sbpLink);
    if (amount.is_number()) j["amount"] = amount;
    if (browserUrl) j["browser_url"] = toStd(*browserUrl);
    return jsonText(j);
}

std::optional<PendingPayOrder> PendingPayOrder::decode(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        const Json j = parseJson(*text);
        if (!j.is_object()) return std::nullopt;
        const auto orderId = jsonMemberText(j, "order_id");
        const auto methodId = jsonMemberText(j, "method_id");
        const auto statusPath = payStatusPathOf(jsonMemberText(j, "status_path"));
        if (!orderId || !methodId || !statusPath) return std::nullopt;
        const QDateTime startedAt = QDateTime::fromString(jsonString(j, "started_at"), Qt::ISODateWithMs);
        if (!startedAt.isValid()) return std::nullopt;
        PendingPayOrder o;
        o.orderId = *orderId;
        o.methodId = *methodId;
        o.startedAt = startedAt.toUTC();
        o.statusPath = *statusPath;
        o.sbpLink = jsonMemberText(j, "sbp_link");
        o.browserUrl = jsonMemberText(j, "browser_url");
        if (j.contains("amount")) {
            if (!j.at("amount").is_number()) return std::nullopt;
            o.amount = j.at("amount");
        }
        return o;
    } catch (const Json::exception& e) {
        // The reader's text may quote the stored payment links: only its code is logged.
        swallowed(QStringLiteral("оплата: сохранённый заказ не читается"), QStringLiteral("JSON, код %1").arg(e.id));
        return std::nullopt;
    }
}

bool PendingPayOrder::stillWorthWaiting(const QDateTime& now) const
{
    return startedAt.msecsTo(now) < payTimeLimitSeconds(methodId) * 1000;
}

PayRequestUnconfirmed::PayRequestUnconfirmed(QString kind)
    : m_kind(std::move(kind)), m_what(("PayRequestUnconfirmed(" + m_kind + ")").toUtf8())
{
}

PayEndpointRefused::PayEndpointRefused(const QString& endpoint)
    : m_what(("PayEndpointRefused(" + endpoint + ")").toUtf8())
{
}

Json PayFailureNote::toJson() const
{
    Json j = Json::object();
    j["method"] = toStd(method);
    j["at"] = toStd(at.toUTC().toString(Qt::ISODateWithMs));
    j["what"] = toStd(what);
    return j;
}

QString payErrorTypeName(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const PayRequestUnconfirmed&) {
        return QStringLiteral("PayRequestUnconfirmed");
    } catch (const PayEndpointRefused&) {
        return QStringLiteral("PayEndpointRefused");
    } catch (const HttpError&) {
        return QStringLiteral("HttpError");
    } catch (const PayAnswerError&) {
        return QStringLiteral("PayAnswerError");
    } catch (const Json::exception&) {
        return QStringLiteral("JsonError");
    } catch (const std::exception&) {
        return QStringLiteral("std::exception");
    } catch (...) {
        return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

bool isPayReturnUri(const QUrl& uri)
{
    return uri.scheme() == QLatin1String("trevalune") && uri.host() == QLatin1String("pay")
        && (uri.path() == QLatin1String("/return") || uri.path() == QLatin1String("return"));
}

PaymentController::PaymentController(BackendHost& host, AuthService& auth, PendingPayStore& store, Clock& clock,
                                     HttpClientOptions clientOptions, QObject* parent)
    : Observable(parent), m_auth(auth), m_store(store), m_clock(clock),
      m_calls(std::shared_ptr<HttpClient>(makeBackendClient(std::move(clientOptions), clock)), host,
              [&auth]() { return auth.token(); })
{
    m_calls.client().addInterceptor(auth.sessionGuard());
    localeName = []() { return QLocale::system().name(); };
}

PaymentController::~PaymentController() = default;

HttpClientOptions PaymentController::defaultClientOptions()
{
    return backendClientOptions(ResponseType::json, 12000, 25000, statusBelow(600));
}

bool PaymentController::canCheck() const
{
    return m_stage == PayStage::awaitingSbp || m_stage == PayStage::awaitingBrowser
        || m_stage == PayStage::unknownNoAnswer;
}

PayStage PaymentController::_awaitingStage() const
{
    return m_methodId == QLatin1String("sbp") && m_sbpLink ? PayStage::awaitingSbp : PayStage::awaitingBrowser;
}

bool PaymentController::_trustedFullUrl(const QUrl& url) const
{
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return false;
    for (const QString& base : m_calls.host().activeHosts()) {
        const QUrl b(base);
        if (b.host().compare(url.host(), Qt::CaseInsensitive) == 0 && b.port(443) == url.port(443)) return true;
    }
    return false;
}

Json PaymentController::_device() const
{
    std::optional<double> width, height;
    try {
        if (screenSize) {
            if (const std::optional<QSizeF> size = screenSize()) {
                width = size->width();
                height = size->height();
            }
        }
    } catch (...) {
        // The order goes out without the screen size.
        swallowed(QStringLiteral("оплата: размер экрана не прочитан"), std::current_exception());
        width.reset();
        height.reset();
    }
    const QString locale = localeName ? localeName() : QString();
    return sbpDevicePayload(locale, height, width, m_clock.nowLocal().offsetFromUtc());
}

QCoro::Task<HttpResponse> PaymentController::_post(std::optional<QString> endpoint, Json body)
{
    if (!endpoint || endpoint->isEmpty()) throw PayEndpointRefused(QStringLiteral("no endpoint"));
    // An address of its own: only https on one of the backend's hosts, sent there once.
    const bool fullUrl = isFullUrl(*endpoint);
    if (fullUrl && !_trustedFullUrl(QUrl(*endpoint, QUrl::StrictMode))) throw PayEndpointRefused(*endpoint);
    BackendCall call = fullUrl ? BackendCall::at("POST", *endpoint) : BackendCall::post(*endpoint);
    call.whenSignedIn().withBody(std::move(body));
    call.sentBy([](HttpClient& client, HttpRequest request) { return sendOrder(client, std::move(request)); });
    co_return co_await m_calls.send(std::move(call));
}

QCoro::Task<HttpResponse> PaymentController::_getStatus(QString orderId, QString statusPath)
{
    co_return co_await m_calls.send(BackendCall::get(statusPath).whenSignedIn().withQuery(QStringLiteral("order_id"), orderId));
}

QCoro::Task<> PaymentController::start(PayManifest manifest, PayMethod method)
{
    const bool busy = m_startInFlight || (m_processing && canCheck());
    const PayPlan* plan = selectedPlanId ? manifest.planById(*selectedPlanId) : nullptr;
    if (busy || !plan || !m_auth.token()) {
        co_await nextTurn();
        co_return;
    }
    const PayPlan chosen = *plan;
    m_startInFlight = true;
    QPointer<PaymentController> self(this);
    std::exception_ptr error;
    try {
        co_await _create(std::move(manifest), std::move(method), chosen);
    } catch (...) {
        error = std::current_exception();
    }
    if (self) m_startInFlight = false;
    if (error) std::rethrow_exception(error);
}

QCoro::Task<> PaymentController::_create(PayManifest manifest, PayMethod method, PayPlan plan)
{
    _stopPolling();
    m_previousOrder = PreviousOrder{m_amount, m_paymentUrl, m_methodId, m_orderId, m_sbpLink};
    m_methodId = method.id;
    m_fellBackToCard = false;
    m_errorText.clear();
    m_inProgressNote.reset();
    m_processing = false;
    m_statusAnswered = false;
    m_stage = PayStage::creating;
    notifyListeners();

    QPointer<PaymentController> self(this);
    std::optional<PayCreateResult> result;
    std::exception_ptr failure;
    try {
        result = co_await _order(manifest, method, plan);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        qWarning().noquote() << QStringLiteral("PaymentController.start: ") + ::errorText(failure);
        m_lastFailure = PayFailureNote{method.id, m_clock.nowLocal(), payErrorTypeName(failure)};
        result = PayCreateError{payTexts::openFailed};
    }
    m_statusPath = manifest.status;
    _apply(*result);
}

QCoro::Task<PayCreateResult> PaymentController::_order(PayManifest manifest, PayMethod method, PayPlan plan)
{
    // Orders are polled on a path of the backend; anything else is not followed.
    if (!payStatusPathOf(manifest.status)) throw PayEndpointRefused(manifest.status);
    const QString& id = method.id;
    QPointer<PaymentController> self(this);
    if (id == QLatin1String("sbp")) {
        Json body = paySbpBody(plan.id, selectedAddonIds, promoCode, manifest.returnReady, _device());
        const HttpResponse sbp = co_await _post(method.endpoint, std::move(body));
        if (!self) co_return PayCreateError{payTexts::openFailed};
        PayCreateResult result = parseSbpCreate(sbp.status, bodyOf(sbp));
        if (!std::holds_alternative<PayFallbackToCard>(result)) co_return result;
        const PayMethod* card = nullptr;
        for (const PayMethod& m : manifest.methods)
            if (m.id == QLatin1String("card_ru") && m.usable()) {
                card = &m;
                break;
            }
        if (!card) co_return PayCreateError{payTexts::sbpUnavailable};
        m_fellBackToCard = true;
        m_methodId = card->id;
        Json cardBody = payCardBody(plan.id, selectedAddonIds, promoCode, manifest.returnReady);
        const HttpResponse r = co_await _post(card->endpoint, std::move(cardBody));
        co_return parseRedirectCreate(r.status, bodyOf(r), "payment_url");
    }
    if (id == QLatin1String("card_ru")) {
        Json body = payCardBody(plan.id, selectedAddonIds, promoCode, manifest.returnReady);
        const HttpResponse r = co_await _post(method.endpoint, std::move(body));
        co_return parseRedirectCreate(r.status, bodyOf(r), "payment_url");
    }
    if (id == QLatin1String("crypto")) {
        Json body = payCryptoBody(plan.id, selectedAddonIds, cryptoCurrency, promoCode);
        const HttpResponse r = co_await _post(method.endpoint, std::move(body));
        co_return parseRedirectCreate(r.status, bodyOf(r), "invoice_url");
    }
    co_return PayCreateError{payTexts::methodUnavailable};
}

void PaymentController::_apply(const PayCreateResult& result)
{
    std::visit(Overloaded{
                   [this](const PayCreateError& r) {
                       m_errorText = r.message;
                       m_stage = PayStage::error;
                   },
                   [this](const PayFallbackToCard&) {
                       m_errorText = payTexts::sbpUnavailable;
                       m_stage = PayStage::error;
                   },
                   [this](const PayInProgress& r) {
                       m_inProgressNote = r.message.value_or(payTexts::previousInProgress);
                       m_statusPath = r.statusPath;
                       m_fellBackToCard = false;
                       if (m_previousOrder && m_previousOrder->orderId == r.orderId) {
                           m_methodId = m_previousOrder->methodId;
                           m_sbpLink = m_previousOrder->sbpLink;
                           m_paymentUrl = m_previousOrder->paymentUrl;
                           m_amount = m_previousOrder->amount;
                       } else {
                           m_sbpLink.reset();
                           m_paymentUrl.reset();
                           m_amount = Json();
                       }
                       m_orderId = r.orderId;
                       m_stage = _awaitingStage();
                       _startPolling();
                   },
                   [this](const PayFreeActivated& r) {
                       _stopPolling();
                       _clearStored();
                       m_freeDays = r.days;
                       m_stage = PayStage::freeActivated;
                       if (onPaid) startDetached(onPaid(), QStringLiteral("оплата: после активации промокода"));
                   },
                   [this](const PayCreatedRedirect& r) {
                       m_orderId = r.orderId;
                       m_paymentUrl = r.url;
                       m_stage = PayStage::awaitingBrowser;
                       _startPolling();
                   },
                   [this](const PayCreatedSbp& r) {
                       m_orderId = r.orderId;
                       m_amount = r.amount;
                       m_sbpLink = r.sbpLink;
                       m_stage = PayStage::awaitingSbp;
                       _startPolling();
                   },
               },
               result);
    notifyListeners();
}

void PaymentController::_startPolling(std::optional<QDateTime> since)
{
    m_pollingSince = since.value_or(m_clock.nowUtc());
    if (!since && m_orderId && m_statusPath && !m_methodId.isEmpty()) {
        PendingPayOrder order{*m_orderId, m_methodId, *m_pollingSince, *m_statusPath, m_sbpLink, m_amount, m_paymentUrl};
        startDetached(m_store.write(order.encode()), QStringLiteral("оплата: заказ не сохранился"));
    }
    m_pollTimer = m_clock.createTimer([this]() { startDetached(checkNow(), QStringLiteral("оплата: проверка статуса")); });
    m_pollTimer->start(kPollIntervalMs);
}

void PaymentController::_stopPolling()
{
    if (m_pollTimer) m_pollTimer->stop();
    m_pollTimer.reset();
}

void PaymentController::_clearStored()
{
    startDetached(m_store.clear(), QStringLiteral("оплата: заказ не стёрся"));
}

void PaymentController::_applyProcessing(bool inProgress)
{
    bool changed = m_processing != inProgress;
    m_processing = inProgress;
    if (inProgress) {
        if (m_stage != PayStage::awaitingSbp && m_stage != PayStage::awaitingBrowser) {
            m_stage = _awaitingStage();
            changed = true;
        }
        if (!m_pollTimer) _startPolling(m_pollingSince.value_or(m_clock.nowUtc()));
    }
    if (changed) notifyListeners();
}

QCoro::Task<> PaymentController::checkNow()
{
    if (!canCheck() || !m_orderId || !m_statusPath || m_checkInFlight) {
        co_await nextTurn();
        co_return;
    }
    m_checkInFlight = true;
    const QString orderId = *m_orderId;
    QPointer<PaymentController> self(this);
    std::optional<HttpResponse> answer;
    try {
        answer = co_await _getStatus(orderId, *m_statusPath);
    } catch (...) {
        // No answer: the poll goes on, and the time limit still ends it.
        swallowed(QStringLiteral("оплата: статус заказа не получен"), std::current_exception());
        answer.reset();
    }
    if (!self) co_return;
    if (m_orderId != orderId) {
        // The order changed while the request ran: its answer says nothing of this one.
        m_checkInFlight = false;
        co_return;
    }
    if (answer && answer->status == 401) {
        _stopPolling();
        m_stage = PayStage::sessionExpired;
        notifyListeners();
        m_checkInFlight = false;
        co_return;
    }
    if (answer) {
        if (const std::optional<PayStatusResult> status = parsePayStatus(answer->status, bodyOf(*answer))) {
            m_statusAnswered = true;
            if (status->paid) {
                _stopPolling();
                _clearStored();
                m_paidUntil = status->subscriptionExpires;
                m_processing = false;
                m_stage = PayStage::paid;
                notifyListeners();
                if (onPaid) {
                    try {
                        co_await onPaid();
                    } catch (...) {
                        swallowed(QStringLiteral("оплата: после оплаты"), std::current_exception());
                    }
                }
                if (self) m_checkInFlight = false;
                co_return;
            }
            _applyProcessing(status->inProgress);
        }
    }
    m_checkInFlight = false;
    if (canCheck() && !m_processing && m_pollingSince
        && m_pollingSince->msecsTo(m_clock.nowUtc()) > payTimeLimitSeconds(m_methodId) * 1000) {
        _stopPolling();
        if (m_statusAnswered) {
            _clearStored();
            m_stage = PayStage::notArrived;
        } else {
            m_stage = PayStage::unknownNoAnswer;
        }
        notifyListeners();
    }
}

QCoro::Task<> PaymentController::resumePending()
{
    QPointer<PaymentController> self(this);
    std::optional<QString> text;
    try {
        text = co_await m_store.read();
    } catch (...) {
        swallowed(QStringLiteral("оплата: заказ не прочитался"), std::current_exception());
    }
    if (!self) co_return;
    const std::optional<PendingPayOrder> order = PendingPayOrder::decode(text);
    if (!order) co_return;

    m_orderId = order->orderId;
    m_methodId = order->methodId;
    m_statusPath = order->statusPath;
    m_sbpLink = order->sbpLink;
    m_amount = order->amount;
    // A stored page address is kept only when it could be opened.
    m_paymentUrl = order->browserUrl && isHttpsPageUrl(*order->browserUrl) ? order->browserUrl : std::nullopt;
    lastOpenedUrl = m_paymentUrl;
    m_statusAnswered = false;
    m_processing = false;

    if (order->stillWorthWaiting(m_clock.nowUtc())) {
        m_stage = _awaitingStage();
        _startPolling(order->startedAt);
        notifyListeners();
        startDetached(checkNow(), QStringLiteral("оплата: проверка статуса"));
        co_return;
    }
    m_stage = PayStage::unknownNoAnswer;
    notifyListeners();
    co_await checkNow();
    if (!self || m_stage == PayStage::paid || m_processing) co_return;
    if (m_statusAnswered) {
        try {
            co_await m_store.clear();
        } catch (...) {
            swallowed(QStringLiteral("оплата: заказ не стёрся"), std::current_exception());
        }
        if (!self) co_return;
        m_stage = PayStage::notArrived;
    }
    notifyListeners();
}

void PaymentController::backToChoosing()
{
    _stopPolling();
    _clearStored();
    m_stage = PayStage::choosing;
    m_errorText.clear();
    m_inProgressNote.reset();
    m_processing = false;
    m_statusAnswered = false;
    notifyListeners();
}

void PaymentController::_resetState(bool clearStored)
{
    _stopPolling();
    if (clearStored) _clearStored();
    m_stage = PayStage::choosing;
    m_orderId.reset();
    m_sbpLink.reset();
    m_paymentUrl.reset();
    lastOpenedUrl.reset();
    m_amount = Json();
    m_freeDays.reset();
    m_errorText.clear();
    m_fellBackToCard = false;
    m_inProgressNote.reset();
    m_processing = false;
    m_paidUntil.reset();
    m_statusPath.reset();
    m_statusAnswered = false;
}

void PaymentController::resetAfterDone()
{
    _resetState(true);
    notifyListeners();
}

void PaymentController::resetForSignOut()
{
    _resetState(false);
    promoCode.clear();
    selectedPlanId.reset();
    notifyListeners();
}
