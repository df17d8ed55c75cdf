// Payment orders and their status; see dev_payments.h.
#include <QDateTime>
#include <algorithm>
#include <cmath>

#include "dev_accounts.h"
#include "dev_backend.h"
#include "dev_payments.h"

namespace {

// Imitates a payment service: the create routes add orders for a signed-in account, and the status
// route moves an order one scripted step per request until it is paid and the account's
// subscription becomes active. The manifest supplies the plans, add-ons and prices, both to
// clients and to the functions that work out an amount. Orders, the request counter and the
// replacement answers live in one state object attached to the backend, which reset() brings back
// to its defaults.
const char* const kCreatePaths[] = {"/api/pay/sbp/create", "/api/pay/card/create", "/api/pay/crypto/create"};

// The key differs by kind of refusal: a bad plan or promo code is reported under "code", the rest
// under "error".
DevReply refusal(int status, const char* key, const char* value)
{
    return DevReply::json(Json{{key, value}}, status);
}

// The plan's price in roubles, or 0 for an unknown plan.
double priceOf(const QString& plan)
{
    // Built on the first call and kept, which works because manifest() returns constants.
    static const Json plans = DevPayments::manifest().at("plans");
    for (const Json& p : plans)
        if (toQString(p.at("id").get<std::string>()) == plan) return p.at("price_rub").get<double>();
    return 0;
}

// What the order costs: the plan, and each add-on of the body ("addons") per month of the
// plan (its days / 30, rounded, 1 to 1000). Unknown add-on ids cost nothing.
double amountOf(const QString& plan, const Json& body)
{
    static const Json manifest = DevPayments::manifest();
    // Stands for a plan the manifest does not have; the create route refuses such a plan before it
    // asks for an amount.
    double days = 30;
    for (const Json& p : manifest.at("plans"))
        if (toQString(p.at("id").get<std::string>()) == plan) days = p.at("days").get<double>();
    // 365 days give 12.17, rounded to 12 months, and 30 days give 1. A 7-day plan would round to 0
    // and is raised to 1.
    const double months = std::clamp(std::round(days / 30.0), 1.0, 1000.0);
    double sum = priceOf(plan);
    if (!body.contains("addons") || !body.at("addons").is_array()) return sum;
    for (const Json& id : body.at("addons")) {
        if (!id.is_string()) continue;
        // For "m12" with "adblock" the sum is 2490 + 49 * 12 = 3078; for "m1" it is 299 + 49 =
        // 348.
        for (const Json& a : manifest.at("addons"))
            if (a.at("id") == id) sum += a.at("price_rub").get<double>() * months;
    }
    return sum;
}

}

DevPayments::DevPayments(DevBackend& backend) : QObject(&backend)
{
    setObjectName(QStringLiteral("devPayments"));
    // Counted from the backend's signal instead of in the handlers, so the count does not depend
    // on how a handler answers. The path alone is compared, not the HTTP method.
    connect(&backend, &DevBackend::requestReceived, this, [this](const DevRequest& r) {
        for (const char* p : kCreatePaths)
            if (r.path == QLatin1String(p)) ++createRequests;
    });
}

DevPayments& DevPayments::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevPayments*>(QStringLiteral("devPayments"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevPayments(backend);
    return *state;
}

Json DevPayments::manifest()
{
    return Json{
        {"status", "/api/pay/status"},
        {"return_ready", true},
        {"plans", Json::array({Json{{"id", "m1"}, {"days", 30}, {"price_rub", 299}, {"label", "1 месяц"}},
                               Json{{"id", "m12"}, {"days", 365}, {"price_rub", 2490}, {"label", "12 месяцев"},
                                    {"discount_pct", 30}}})},
        {"addons", Json::array({Json{{"id", "adblock"}, {"price_rub", 49}, {"label", "Без рекламы"}},
                                Json{{"id", "ip"}, {"price_rub", 99}, {"label", "Свой IP"}}})},
        {"methods", Json::array({Json{{"id", "sbp"}, {"label", "СБП"}, {"available", true}, {"endpoint", "/api/pay/sbp/create"}},
                                 Json{{"id", "card_ru"}, {"label", "Карта"}, {"available", true},
                                      {"endpoint", "/api/pay/card/create"}},
                                 Json{{"id", "crypto"}, {"label", "Крипта"}, {"available", true},
                                      {"endpoint", "/api/pay/crypto/create"},
                                      {"coins", Json::array({Json{{"id", "usdttrc20"}, {"label", "USDT"}}})}}})},
    };
}

// Returns a pointer into the list, so changes through it reach the stored order. Adding or
// clearing orders can invalidate it: use it within one request and do not keep it.
DevPayments::Order* DevPayments::find(const QString& id)
{
    for (Order& o : orders)
        if (o.id == id) return &o;
    return nullptr;
}

void DevPayments::reset()
{
    // The id counter is left alone, so orders made after a reset do not reuse earlier ids.
    orders.clear();
    createRequests = 0;
    // The first status request of an order sees "pending", the second "processing", the third and
    // later ones "paid".
    statusScript = {QStringLiteral("pending"), QStringLiteral("processing"), QStringLiteral("paid")};
    sbpUnavailable = false;
    inProgressOrder.reset();
    rawStatusAnswer.reset();
    rawSbpAnswer.reset();
}

void addPaymentRoutes(DevBackend& backend)
{
    DevPayments* s = &DevPayments::of(backend);
    DevAccounts* accounts = &DevAccounts::of(backend);

    // Finds the account behind the bearer token, or null when the prefix is missing, the token is
    // unknown or its account is gone. The contains() test comes first because operator[] would add
    // an empty account for a missing key.
    auto accountOf = [accounts](const DevRequest& r) -> DevAccounts::Account* {
        const QString header = r.header("Authorization");
        if (!header.startsWith(QLatin1String("Bearer "))) return nullptr;
        const auto it = accounts->tokens.constFind(header.mid(7).trimmed());
        if (it == accounts->tokens.constEnd() || !accounts->accounts.contains(*it)) return nullptr;
        return &accounts->accounts[*it];
    };

    // Builds the handler for one payment method. The returned lambda holds its own copies of the
    // method and of accountOf, since it outlives this function.
    auto create = [s, accountOf](const QString& method) {
        return [s, accountOf, method](const DevRequest& r) -> DevReply {
            // The order of the checks decides which answer wins: account, SBP overrides, payment
            // in progress, body, plan, promo code. So a payment in progress gives 409 even when
            // the body is unreadable.
            DevAccounts::Account* account = accountOf(r);
            if (!account) return refusal(401, "error", "unauthorized");
            if (method == QLatin1String("sbp") && s->sbpUnavailable) return refusal(502, "error", "sbp_unavailable");
            // Sent as it stands, with no order created.
            if (method == QLatin1String("sbp") && s->rawSbpAnswer)
                return DevReply::bytes(s->rawSbpAnswer->body, s->rawSbpAnswer->contentType);
            if (s->inProgressOrder)
                return DevReply::json(Json{{"error", "payment_in_progress"},
                                           {"order_id", toStd(*s->inProgressOrder)},
                                           {"status_url", toStd(QStringLiteral("/api/pay/status?order_id=") + *s->inProgressOrder)},
                                           {"message", toStd(s->inProgressMessage)}},
                                      409);
            Json body;
            try {
                body = r.json();
            } catch (const std::exception&) {
                return refusal(400, "error", "bad_body");
            }
            if (!body.is_object()) return refusal(400, "error", "bad_body");
            const QString plan = jsonString(body, "plan");
            const QString promo = jsonString(body, "promo_code");
            // Comes before the promo code, so even a free activation needs a known plan.
            if (priceOf(plan) <= 0) return refusal(400, "code", "invalid_plan");
            // Answered without an order, so there is no id to ask the status of.
            if (promo == QLatin1String("FREE30")) return DevReply::json(Json{{"free_activated", true}, {"days", 30}});
            if (!promo.isEmpty()) return refusal(400, "code", "invalid_promo");
            DevPayments::Order order;
            order.id = QStringLiteral("ord-%1").arg(++s->m_next);
            order.accountId = account->id;
            order.method = method;
            order.body = body;
            order.amountRub = amountOf(plan, body);
            s->orders.append(order);
            const std::string id = toStd(order.id);
            // Of the three answers this one carries the amount, as whole roubles; the conversion
            // cuts off a fraction.
            if (method == QLatin1String("sbp"))
                return DevReply::json(Json{{"order_id", id},
                                           {"sbp_link", "https://qr.sbp.trevalune.test/" + id},
                                           {"amount", qint64(order.amountRub)}});
            if (method == QLatin1String("card_ru"))
                return DevReply::json(Json{{"order_id", id}, {"payment_url", "https://pay.trevalune.test/card/" + id}});
            return DevReply::json(Json{{"order_id", id}, {"invoice_url", "https://pay.trevalune.test/crypto/" + id}});
        };
    };
    // These paths must agree with kCreatePaths, or the request counter misses them, and with the
    // endpoints in the manifest, which clients follow.
    backend.addRoute("POST", QStringLiteral("/api/pay/sbp/create"), create(QStringLiteral("sbp")));
    backend.addRoute("POST", QStringLiteral("/api/pay/card/create"), create(QStringLiteral("card_ru")));
    backend.addRoute("POST", QStringLiteral("/api/pay/crypto/create"), create(QStringLiteral("crypto")));

    backend.addRoute("GET", QStringLiteral("/api/pay/status"), [s, accountOf](const DevRequest& r) -> DevReply {
        DevAccounts::Account* account = accountOf(r);
        if (!account) return refusal(401, "error", "unauthorized");
        DevPayments::Order* order = s->find(r.query.queryItemValue(QStringLiteral("order_id")));
        // An order of another account gets the same answer as an unknown id.
        if (!order || order->accountId != account->id) return refusal(404, "error", "not_found");
        // An empty script stays at "pending". Otherwise the index stops at the last step, which
        // then repeats: with three steps, the fourth request (index 3) reads step 2 again.
        const QString step = s->statusScript.isEmpty()
                                 ? QStringLiteral("pending")
                                 : s->statusScript.at(std::min<qsizetype>(order->statusRequests, s->statusScript.size() - 1));
        // Raised before the raw answer is sent, so requests answered that way still move the
        // script on.
        ++order->statusRequests;
        // Leaves the order and the account unchanged even if the script has reached "paid".
        if (s->rawStatusAnswer) return DevReply::bytes(s->rawStatusAnswer->body, s->rawStatusAnswer->contentType);
        if (step == QLatin1String("processing")) return DevReply::json(Json{{"paid", false}, {"in_progress", true}});
        // A step with an unfamiliar name counts as not paid.
        if (step != QLatin1String("paid")) return DevReply::json(Json{{"paid", false}});
        // Runs once per order, so asking again after payment does not push the expiry date further
        // out.
        if (!order->paid) {
            order->paid = true;
            account->subscriptionStatus = QStringLiteral("active");
            account->subscriptionExpires = QDateTime::currentDateTimeUtc().addDays(30).toString(Qt::ISODate);
        }
        return DevReply::json(Json{{"paid", true}, {"subscription_expires", toStd(account->subscriptionExpires)}});
    });
}
