#include "payments/pay_wire.h"

#include <QUrl>
#include <algorithm>
#include <cmath>

#include "core/json_text.h"

namespace {

// The member's text form; null when the body is not an object or the member is absent or null.
std::optional<QString> textOf(const Json& body, const char* key) { return jsonMemberText(body, key); }

QString textOr(const Json& body, const char* key) { return textOf(body, key).value_or(QString()); }

bool isTrueValue(const Json& body, const char* key)
{
    if (!body.is_object()) return false;
    const auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

Json addonsJson(const QSet<QString>& addonIds)
{
    Json list = Json::array();
    for (const QString& id : sortedAddons(addonIds)) list.push_back(toStd(id));
    return list;
}

// "plan", then "addons" when any are chosen.
Json bodyStart(const QString& planId, const QSet<QString>& addonIds)
{
    Json body = Json::object();
    body["plan"] = toStd(planId);
    if (!addonIds.isEmpty()) body["addons"] = addonsJson(addonIds);
    return body;
}

}

QString _upperFirst(QString text)
{
    if (!text.isEmpty()) text[0] = text.at(0).toUpper();
    return text;
}

QStringList sortedAddons(const QSet<QString>& addonIds)
{
    QStringList ids(addonIds.begin(), addonIds.end());
    std::sort(ids.begin(), ids.end()); // UTF-16 code units, in order
    return ids;
}

Json payCardBody(const QString& planId, const QSet<QString>& addonIds, const QString& promoCode, bool returnReady)
{
    Json body = bodyStart(planId, addonIds);
    body["promo_code"] = toStd(promoCode.trimmed());
    body["surface"] = "app";
    if (returnReady) body["return_to"] = kPayReturnLink;
    return body;
}

Json paySbpBody(const QString& planId, const QSet<QString>& addonIds, const QString& promoCode, bool returnReady,
                Json device)
{
    Json body = payCardBody(planId, addonIds, promoCode, returnReady);
    body["device"] = std::move(device);
    return body;
}

Json payCryptoBody(const QString& planId, const QSet<QString>& addonIds, const QString& currency,
                   const QString& promoCode)
{
    Json body = bodyStart(planId, addonIds);
    body["currency"] = toStd(currency);
    body["promo_code"] = toStd(promoCode.trimmed());
    body["surface"] = "app";
    return body;
}

Json sbpDevicePayload(const QString& localeName, std::optional<double> screenHeight, std::optional<double> screenWidth,
                      qint64 utcOffsetSeconds)
{
    Json device = Json::object();
    if (screenWidth && *screenWidth > 0) device["screen_w"] = qint64(std::llround(*screenWidth));
    if (screenHeight && *screenHeight > 0) device["screen_h"] = qint64(std::llround(*screenHeight));
    const qint64 minutes = utcOffsetSeconds / 60; // truncated toward zero
    device["tz_offset_min"] = -minutes;
    const QString lang = localeName.section(QLatin1Char('.'), 0, 0).replace(QLatin1Char('_'), QLatin1Char('-'));
    if (!lang.isEmpty()) device["lang"] = toStd(lang);
    device["color_depth"] = 24;
    return device;
}

std::optional<PayStatusResult> parsePayStatus(int status, const Json& body)
{
    if (status != 200 || !body.is_object()) return std::nullopt;
    PayStatusResult r;
    r.paid = isTrueValue(body, "paid");
    r.subscriptionExpires = textOf(body, "subscription_expires");
    r.inProgress = !r.paid && isTrueValue(body, "in_progress");
    return r;
}

std::optional<QString> payStatusPathOf(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || !url.scheme().isEmpty() || !url.host().isEmpty() || url.authority().size() > 0)
        return std::nullopt;
    // "//host" parses with a host; a path must still begin with exactly one "/".
    const QString path = url.path();
    if (!path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("//"))) return std::nullopt;
    return path;
}

bool isHttpsPageUrl(const QString& text)
{
    if (!text.startsWith(QLatin1String("https://"))) return false;
    const QUrl url(text, QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty();
}

std::optional<PayInProgress> _inProgressOrNull(int status, const Json& body)
{
    if (status != 409 || !body.is_object()) return std::nullopt;
    if (textOr(body, "error") != QLatin1String("payment_in_progress")) return std::nullopt;
    const QString orderId = textOr(body, "order_id");
    const std::optional<QString> path = payStatusPathOf(textOf(body, "status_url"));
    if (orderId.isEmpty() || !path) return std::nullopt;
    const QString message = textOr(body, "message");
    PayInProgress r{orderId, *path, std::nullopt};
    if (!message.isEmpty()) r.message = _upperFirst(message);
    return r;
}

std::optional<PayFreeActivated> _freeOrNull(const Json& body)
{
    if (!isTrueValue(body, "free_activated")) return std::nullopt;
    PayFreeActivated r;
    const auto it = body.find("days");
    if (it != body.end() && !it->is_null()) {
        if (it->is_number_integer()) r.days = it->get<qint64>();
        else if (it->is_number_float()) r.days = qint64(std::trunc(it->get<double>()));
        else throw PayAnswerError("\"days\" is not a number");
    }
    return r;
}

PayCreateResult parseSbpCreate(int status, const Json& body)
{
    if (auto inProgress = _inProgressOrNull(status, body)) return *inProgress;
    if (status == 502) return PayFallbackToCard{};
    if (status == 200) {
        if (auto free = _freeOrNull(body)) return *free;
        if (body.is_object()) {
            const QString link = textOr(body, "sbp_link");
            const QString orderId = textOr(body, "order_id");
            if (link.isEmpty() || orderId.isEmpty()) return PayFallbackToCard{};
            Json amount;
            const auto it = body.find("amount");
            if (it != body.end() && !it->is_null()) {
                if (!it->is_number()) throw PayAnswerError("\"amount\" is not a number");
                amount = *it;
            }
            return PayCreatedSbp{orderId, amount, link};
        }
    }
    return PayCreateError{_humanCreateError(status, body)};
}

PayCreateResult parseRedirectCreate(int status, const Json& body, const char* urlMember)
{
    if (auto inProgress = _inProgressOrNull(status, body)) return *inProgress;
    if (status == 200) {
        if (auto free = _freeOrNull(body)) return *free;
        if (body.is_object()) {
            const QString url = textOr(body, urlMember);
            const std::optional<QString> orderId = textOf(body, "order_id");
            if (isHttpsPageUrl(url) && orderId) return PayCreatedRedirect{*orderId, url};
        }
    }
    return PayCreateError{_humanCreateError(status, body)};
}

QString _humanCreateError(int status, const Json& body)
{
    if (status == 401) return payTexts::signInAgain;
    const QString error = textOr(body, "error");
    const QString code = textOr(body, "code");
    const QString message = textOr(body, "message");
    if (!message.isEmpty()) return _upperFirst(message);
    const QString planGone = QStringLiteral("Этот срок сейчас недоступен. Выберите другой.");
    const QString promoRefused = QStringLiteral("Промокод не подошёл. Проверьте его или оплатите без промокода.");
    if (code == QLatin1String("invalid_plan") || code == QLatin1String("plan_not_available")) return planGone;
    if (code == QLatin1String("plan_no_rub_price"))
        return QStringLiteral("Для этого срока нет цены в рублях. Выберите другой срок или другой способ оплаты.");
    if (code == QLatin1String("amount_below_minimum"))
        return QStringLiteral("Сумма меньше минимальной для этого способа оплаты. Выберите срок подольше.");
    if (code == QLatin1String("provider_unavailable"))
        return QStringLiteral("Оплата сейчас недоступна на стороне банка. Попробуйте через несколько минут или выберите другой способ.");
    if (code == QLatin1String("provider_error"))
        return QStringLiteral("Оплата не создалась на стороне сервиса. Попробуйте ещё раз или выберите другой способ.");
    if (code == QLatin1String("invalid_promo")) return promoRefused;
    if (error.contains(QLatin1String("promo"))) return promoRefused;
    if (error.contains(QLatin1String("plan"))) return planGone;
    return QStringLiteral("Не удалось создать оплату. Попробуйте ещё раз чуть позже.");
}
