// The account profile, its snapshot, the account exceptions and the account records.
#include "account/account_json.h"
#include "account/auth_service.h"
#include "core/dev_override.h"

using namespace accountJson;

namespace {

// Converts between the backend's JSON and the account's value types, and derives from the profile
// what the screens need to know. AuthUser::fromJson() reads both server answers and the stored
// snapshot that toJson() writes, so the two must agree on keys and types. Text of the wrong type
// makes the whole profile fail, while the device and notification lists use defaults for most
// fields and insist on a numeric id. Profile changes are made on copies; the exceptions build
// their what() text when constructed, and the error functions turn backend codes into messages for
// the user.
std::optional<QString> strictText(const Json& obj, const char* key)
{
    if (isAbsent(obj, key)) return std::nullopt;
    const Json& v = obj.at(key);
    if (!v.is_string())
        throw FormatError(QStringLiteral("account profile: \"%1\" is not text").arg(QLatin1String(key)), toQString(v.dump()));
    return toQString(v.get<std::string>());
}

// For fields where blank text means no value. Text that isn't blank is returned untrimmed, so " a
// " stays " a ".
std::optional<QString> strictNonBlankText(const Json& obj, const char* key)
{
    auto t = strictText(obj, key);
    if (t && t->trimmed().isEmpty()) return std::nullopt;
    return t;
}

// Absent values are written as null, so the key is present in the snapshot either way.
Json textOrNull(const std::optional<QString>& v) { return v ? Json(toStd(*v)) : Json(nullptr); }
Json realOrNull(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

}

// The switch has no default, so a compiler can warn when a new state lacks a name; the last return
// covers a value outside the enum.
QString subscriptionStateName(SubscriptionState state)
{
    switch (state) {
    case SubscriptionState::active: return QStringLiteral("active");
    case SubscriptionState::none: return QStringLiteral("none");
    case SubscriptionState::expired: return QStringLiteral("expired");
    case SubscriptionState::unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

QString authStatusName(AuthStatus status)
{
    switch (status) {
    case AuthStatus::unknown: return QStringLiteral("unknown");
    case AuthStatus::signedOut: return QStringLiteral("signedOut");
    case AuthStatus::awaiting2FA: return QStringLiteral("awaiting2FA");
    case AuthStatus::ready: return QStringLiteral("ready");
    }
    return QStringLiteral("unknown");
}

// Builds the profile in a local object, so a throw halfway leaves the caller's old profile
// untouched. Absent keys other than "id" get defaults.
AuthUser AuthUser::fromJson(const Json& j)
{
    if (!j.is_object()) throw FormatError(QStringLiteral("account profile: not a JSON object"), toQString(j.dump()));
    // The id is the one required key, and this check must come before the dereference of asInt()
    // below.
    if (isAbsent(j, "id") || !j.at("id").is_number())
        throw FormatError(QStringLiteral("account profile: no numeric \"id\""),
                          isAbsent(j, "id") ? QString() : toQString(j.at("id").dump()));
    AuthUser u;
    u.id = *asInt(j, "id");
    u.publicId = strictNonBlankText(j, "public_id");
    // Counts as true unless the answer says false, so an answer without the key doesn't mark the
    // account as having no password.
    u.hasPassword = !isFalse(j, "has_password");
    u.username = strictText(j, "username").value_or(QString());
    u.firstName = strictText(j, "first_name");
    u.email = strictText(j, "email");
    u.emailVerified = isTrue(j, "email_verified");
    u.region = strictText(j, "region");
    u.xrayUuid = strictText(j, "xray_uuid");
    u.subscriptionExpires = strictText(j, "subscription_expires");
    u.subscriptionPlan = strictText(j, "subscription_plan");
    u.subscriptionStatus = strictText(j, "subscription_status");
    u.trialUsed = isTrue(j, "trial_used");
    u.isFree = isTrue(j, "is_free");
    u.has2fa = isTrue(j, "has_2fa");
    u.refCode = strictText(j, "ref_code");
    u.refLink = strictNonBlankText(j, "ref_link");
    u.referralBalanceUsd = asReal(j, "referral_balance_usd").value_or(0);
    u.referralCount = asInt(j, "referral_count").value_or(0);
    u.unreadNotifications = asInt(j, "unread_notifications").value_or(0);
    u.supportBotUsername = strictText(j, "support_bot_username");
    u.privacyAcceptedVersion = strictText(j, "privacy_accepted_version");
    u.privacyRequiredVersion = strictText(j, "privacy_required_version");
    // Three states are kept apart: not asked yet (none), refused and accepted. Anything other than
    // a boolean is an error, as a guess here would invent the user's consent.
    if (!isAbsent(j, "analytics_consent")) {
        const Json& v = j.at("analytics_consent");
        if (!v.is_boolean())
            throw FormatError(QStringLiteral("account profile: \"analytics_consent\" is not a boolean"), toQString(v.dump()));
        u.analyticsConsent = v.get<bool>();
    }
    u.analyticsConsentRequired = isTrue(j, "analytics_consent_required");
    u.hasAdblock = isTrue(j, "has_adblock");
    u.hasPersonalIp = isTrue(j, "has_personal_ip");
    u.dedicatedIp = strictText(j, "dedicated_ip");
    u.xhttpEnrolled = isTrue(j, "xhttp_enrolled");
    u.xhttpQuotaGb = asReal(j, "xhttp_quota_gb");
    u.xhttpUsedGb = asReal(j, "xhttp_used_gb");
    u.xhttpRemainingGb = asReal(j, "xhttp_remaining_gb");
    u.xhttpTopupBalanceGb = asReal(j, "xhttp_topup_balance_gb");
    u.canAttachReferrer = isTrue(j, "can_attach_referrer");
    u.referrerSet = isTrue(j, "referrer_set");
    return u;
}

// Each key must be spelled as in fromJson(); a field added to only one of the two would be lost
// when the snapshot is restored at the next start.
Json AuthUser::toJson() const
{
    Json j = Json::object();
    j["id"] = id;
    j["public_id"] = textOrNull(publicId);
    j["has_password"] = hasPassword;
    j["username"] = toStd(username);
    j["first_name"] = textOrNull(firstName);
    j["email"] = textOrNull(email);
    j["email_verified"] = emailVerified;
    j["region"] = textOrNull(region);
    j["xray_uuid"] = textOrNull(xrayUuid);
    j["subscription_expires"] = textOrNull(subscriptionExpires);
    j["subscription_plan"] = textOrNull(subscriptionPlan);
    j["subscription_status"] = textOrNull(subscriptionStatus);
    j["trial_used"] = trialUsed;
    j["is_free"] = isFree;
    j["has_2fa"] = has2fa;
    j["ref_code"] = textOrNull(refCode);
    j["ref_link"] = textOrNull(refLink);
    j["referral_balance_usd"] = referralBalanceUsd;
    j["referral_count"] = referralCount;
    j["unread_notifications"] = unreadNotifications;
    j["support_bot_username"] = textOrNull(supportBotUsername);
    j["privacy_accepted_version"] = textOrNull(privacyAcceptedVersion);
    j["privacy_required_version"] = textOrNull(privacyRequiredVersion);
    // Null keeps "not answered" different from a refusal after a restart.
    j["analytics_consent"] = analyticsConsent ? Json(*analyticsConsent) : Json(nullptr);
    j["analytics_consent_required"] = analyticsConsentRequired;
    j["has_adblock"] = hasAdblock;
    j["has_personal_ip"] = hasPersonalIp;
    j["dedicated_ip"] = textOrNull(dedicatedIp);
    j["xhttp_enrolled"] = xhttpEnrolled;
    j["xhttp_quota_gb"] = realOrNull(xhttpQuotaGb);
    j["xhttp_used_gb"] = realOrNull(xhttpUsedGb);
    j["xhttp_remaining_gb"] = realOrNull(xhttpRemainingGb);
    j["xhttp_topup_balance_gb"] = realOrNull(xhttpTopupBalanceGb);
    j["can_attach_referrer"] = canAttachReferrer;
    j["referrer_set"] = referrerSet;
    return j;
}

// A stand-alone profile to show until the backend answers. With isFree set, canClaimTrial() is
// false, so no trial is offered before the real profile is known.
AuthUser AuthUser::deeplinkSeed(qint64 id)
{
    AuthUser u;
    u.id = id;
    u.hasPassword = true;
    u.isFree = true;
    return u;
}

// The order of the tests decides the result. An "expired" status wins even if a user id is
// present; next, a non-empty xrayUuid means active whatever the status says, so "none" with an id
// is still active.
SubscriptionState AuthUser::subscriptionState() const
{
    if (subscriptionStatus == QStringLiteral("expired")) return SubscriptionState::expired;
    if (xrayUuid && !xrayUuid->isEmpty()) return SubscriptionState::active;
    static const QStringList noneLike{QStringLiteral("never_active"), QStringLiteral("none"), QStringLiteral("inactive"),
                                      QStringLiteral("no_subscription")};
    if (subscriptionStatus && noneLike.contains(*subscriptionStatus)) return SubscriptionState::none;
    // Reached when the id is missing and the status is absent or not in the list. Even the status
    // "active" without an id gives unknown, which keepWorkingSubscription() can then repair.
    return SubscriptionState::unknown;
}

// Compares for equality, not for newer or older: required "3" with accepted "2" or with nothing
// accepted asks again, and an absent or empty required version never asks.
bool AuthUser::needsPrivacyConsent() const
{
    return privacyRequiredVersion && !privacyRequiredVersion->isEmpty() && privacyRequiredVersion != privacyAcceptedVersion;
}

// Only an active subscription rules the trial out here; the states none, expired and unknown all
// allow it as long as the trial is unused and the account isn't free.
bool AuthUser::canClaimTrial() const
{
    return !trialUsed && subscriptionState() != SubscriptionState::active && !isFree;
}

std::optional<qint64> AuthUser::daysUntilExpiry(const Clock& clock) const
{
    if (!subscriptionExpires) return std::nullopt;
    QDateTime expiry;
    // A date that can't be parsed is treated like a missing one, so a bad server value doesn't
    // reach the screen as an exception.
    try {
        expiry = parseServerTimeOrThrow(subscriptionExpires);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    // Both times are taken as milliseconds since the epoch, so their time zones don't affect the
    // difference.
    const qint64 ms = expiry.toMSecsSinceEpoch() - clock.nowLocal().toMSecsSinceEpoch();
    // Integer division cuts toward zero: 36 hours left gives 1, 20 hours left gives 0, 20 hours
    // past also gives 0, and 30 hours past gives -1. Zero therefore doesn't tell whether the
    // expiry has passed.
    return ms / (24LL * 3600 * 1000);
}

// Starts from a full copy and overwrites just the fields that are set. An empty field means
// "keep", so this method can't clear a value.
AuthUser AuthUser::_copy(const Changes& c) const
{
    AuthUser u = *this;
    if (c.analyticsConsent) u.analyticsConsent = c.analyticsConsent;
    if (c.analyticsConsentRequired) u.analyticsConsentRequired = *c.analyticsConsentRequired;
    if (c.privacyAcceptedVersion) u.privacyAcceptedVersion = c.privacyAcceptedVersion;
    if (c.subscriptionExpires) u.subscriptionExpires = c.subscriptionExpires;
    if (c.subscriptionStatus) u.subscriptionStatus = c.subscriptionStatus;
    if (c.unreadNotifications) u.unreadNotifications = *c.unreadNotifications;
    if (c.xrayUuid) u.xrayUuid = c.xrayUuid;
    return u;
}

// The xrayUuid stays in the copy, but subscriptionState() tests the status first and so reports
// expired. Without a new date the old one is kept.
AuthUser AuthUser::copyWithSubscriptionExpired(const std::optional<QString>& expires) const
{
    Changes c;
    c.subscriptionStatus = QStringLiteral("expired");
    c.subscriptionExpires = expires;
    return _copy(c);
}

// Once the user has answered, the question is no longer required, whichever way the answer went.
AuthUser AuthUser::copyWithAnalyticsConsent(bool accepted) const
{
    Changes c;
    c.analyticsConsent = accepted;
    c.analyticsConsentRequired = false;
    return _copy(c);
}

// Keeps a working connection when an answer leaves out the subscription. If the old profile has id
// "u1" and the new one has neither id nor a known status, the result is the new profile with "u1"
// and counts as active. An explicit "expired" or "none" isn't unknown, so the old id isn't carried
// over.
AuthUser keepWorkingSubscription(const std::optional<AuthUser>& previous, const AuthUser& fresh)
{
    if (previous && fresh.subscriptionState() == SubscriptionState::unknown && previous->xrayUuid
        && !previous->xrayUuid->isEmpty()) {
        AuthUser u = fresh;
        u.xrayUuid = previous->xrayUuid;
        return u;
    }
    return fresh;
}

AuthException::AuthException(QString code, std::optional<QString> message)
    : m_code(std::move(code)), m_message(std::move(message))
{
    // Reads the members, because the parameters have already been moved from. The text is stored
    // as bytes so that the pointer from what() stays valid as long as the exception does.
    QString t = QStringLiteral("AuthException(") + m_code;
    if (m_message) t += QStringLiteral(": ") + *m_message;
    t += QLatin1Char(')');
    m_what = t.toUtf8();
}

SubscriptionExpiredException::SubscriptionExpiredException(SubscriptionNotice notice) : m_notice(std::move(notice))
{
    // Given in UTC, so the text doesn't depend on the device's time zone; "?" stands for a notice
    // without a date.
    const QString when = m_notice.expiresAt ? m_notice.expiresAt->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("?");
    m_what = (QStringLiteral("SubscriptionExpiredException(expiresAt=") + when + QLatin1Char(')')).toUtf8();
}

DeviceLimitException::DeviceLimitException(QString message, qint64 limit, qint64 current)
    : m_message(std::move(message)), m_limit(limit), m_current(current)
{
    // The current count comes first: 6 devices with a limit of 5 reads "6/5".
    m_what = QStringLiteral("DeviceLimitException(%1/%2)").arg(m_current).arg(m_limit).toUtf8();
}

// Missing numbers fall back to a limit of 10, the same as in DeviceList, and a current count of 0.
DeviceLimitException DeviceLimitException::fromJson(const Json& body)
{
    return DeviceLimitException(asTextOr(body, "message", {}), asInt(body, "limit").value_or(10),
                                asInt(body, "current").value_or(0));
}

DeviceList DeviceList::fromJson(const Json& body)
{
    DeviceList list;
    // Without "this_id" no device is marked as the current one.
    const auto thisId = asInt(body, "this_id");
    if (!isAbsent(body, "devices") && body.at("devices").is_array()) {
        for (const Json& d : body.at("devices")) {
            // Elements that aren't objects are skipped, while an object without a numeric id fails
            // the whole list, since its entry couldn't be identified.
            if (!d.is_object()) continue;
            if (isAbsent(d, "id") || !d.at("id").is_number())
                throw FormatError(QStringLiteral("device without a numeric \"id\""), toQString(d.dump()));
            DeviceInfo info;
            info.id = *asInt(d, "id");
            info.name = asTextOr(d, "name", QStringLiteral("Устройство"));
            info.kind = asTextOr(d, "kind", QStringLiteral("unknown"));
            info.lastSeen = asText(d, "last_seen_at");
            // The older field is only asked when "last_seen_at" gave no text.
            if (!info.lastSeen) info.lastSeen = asText(d, "last_seen");
            info.isCurrent = thisId && *thisId == info.id;
            list.devices.append(info);
        }
    }
    list.limit = asInt(body, "limit").value_or(10);
    // Has to follow the loop, because the fallback is the number of devices accepted there: four
    // elements of which one is a plain string give 3.
    list.active = asInt(body, "active").value_or(list.devices.size());
    return list;
}

QList<AppNotification> AppNotification::listFromJson(const Json& body)
{
    QList<AppNotification> out;
    // A missing or wrongly typed list counts as no notifications and isn't an error.
    if (isAbsent(body, "notifications") || !body.at("notifications").is_array()) return out;
    for (const Json& n : body.at("notifications")) {
        if (!n.is_object()) continue;
        // The id isn't kept in AppNotification, but an object without one still fails the whole
        // list.
        if (isAbsent(n, "id") || !n.at("id").is_number())
            throw FormatError(QStringLiteral("notification without a numeric \"id\""), toQString(n.dump()));
        out.append(AppNotification{asTextOr(n, "type", QStringLiteral("product")), asTextOr(n, "title", {}),
                                   asTextOr(n, "body", {}), asTextOr(n, "created_at", {})});
    }
    return out;
}

// Empty text counts as missing, so a body with an empty "code" and "error" set to "x" gives "x".
QString authErrorCode(const Json& body, const QString& fallback)
{
    if (auto c = asNonEmptyText(body, "code")) return *c;
    if (auto e = asNonEmptyText(body, "error")) return *e;
    return fallback;
}

// None means that the answer names no pending session; verifyTwoFactor() then refuses to run.
std::optional<QString> twoFactorSessionOf(const Json& body)
{
    if (auto s = asNonEmptyText(body, "twofa_session")) return s;
    return asNonEmptyText(body, "session");
}

QString loginErrorText(const QString& code, const std::optional<QString>& message)
{
    // A message from the server wins over the code, so the texts below appear only when it is
    // missing or blank.
    if (message && !message->trimmed().isEmpty()) return message->trimmed();
    if (code == QLatin1String("wrong_credentials") || code == QLatin1String("invalid_credentials"))
        return QStringLiteral("Неверный логин или пароль");
    if (code == QLatin1String("password_not_set"))
        return QStringLiteral("У этого аккаунта нет пароля — он создан через Telegram. Войдите через Telegram или задайте пароль в личном кабинете.");
    if (code == QLatin1String("account_blocked"))
        return QStringLiteral("Доступ к этому аккаунту закрыт. Напишите в поддержку — разберёмся.");
    if (code == QLatin1String("invalid_key")) return QStringLiteral("Этот ключ не подошёл. Проверьте его или войдите паролем.");
    if (code == QLatin1String("rate_limited")) return QStringLiteral("Слишком много попыток. Подождите немного.");
    // Codes without a text of their own, such as "login_failed" or "no_token_in_response", end
    // here.
    return QStringLiteral("Не удалось войти. Попробуйте ещё раз.");
}

QString registerErrorText(const QString& code, const std::optional<QString>& message)
{
    // As in loginErrorText(), the server's own message comes first; "registration_failed" without
    // one gets the general text at the end.
    if (message && !message->trimmed().isEmpty()) return message->trimmed();
    if (code == QLatin1String("min_username")) return QStringLiteral("Имя слишком короткое — минимум 3 знака.");
    if (code == QLatin1String("min_password")) return QStringLiteral("Пароль слишком короткий — минимум 6 знаков.");
    if (code == QLatin1String("disposable_email"))
        return QStringLiteral("Этот адрес почты временный. Укажите постоянный — на него придёт подтверждение и письма о подписке.");
    if (code == QLatin1String("username_taken")) return QStringLiteral("Имя занято. Выберите другое.");
    if (code == QLatin1String("invalid_email")) return QStringLiteral("Неправильный адрес почты.");
    return QStringLiteral("Не удалось создать аккаунт. Попробуйте ещё раз.");
}

QString changeEmailMessage(const QString& code)
{
    if (code == QLatin1String("bad_email")) return QStringLiteral("Проверьте адрес — похоже, в нём опечатка.");
    if (code == QLatin1String("same_email")) return QStringLiteral("Это тот же адрес, что и сейчас.");
    if (code == QLatin1String("email_taken")) return QStringLiteral("Этот адрес уже используется.");
    if (code == QLatin1String("disposable_email"))
        return QStringLiteral("Такие адреса не подходят — укажите почтовый ящик, которым пользуетесь.");
    if (code == QLatin1String("rate_limited")) return QStringLiteral("Подождите минуту и попробуйте ещё раз.");
    // Here the new address has been saved and only the letter failed, so the text must not ask the
    // user to enter the address again.
    if (code == QLatin1String("send_failed"))
        return QStringLiteral("Адрес сохранён, но письмо не ушло. Нажмите «Отправить письмо ещё раз».");
    if (code == QLatin1String("unauthorized")) return QStringLiteral("Войдите в аккаунт заново.");
    return QStringLiteral("Не удалось изменить адрес. Попробуйте ещё раз.");
}

QString passwordChangeErrorText(const QString& code, const std::optional<QString>& message)
{
    // The reason may be in the code or in the message, so both are searched together in lower
    // case. The code "bad_request" with the message "Min 6 chars" becomes "bad_request min 6
    // chars" and gives the text about a short password.
    const QString joined = code.toLower() + QLatin1Char(' ') + message.value_or(QString()).toLower();
    if (joined.contains(QLatin1String("wrong password")) || joined.contains(QLatin1String("wrong_old")))
        return QStringLiteral("Текущий пароль неверный.");
    if (joined.contains(QLatin1String("min 6")) || joined.contains(QLatin1String("too_short")))
        return QStringLiteral("Новый пароль слишком короткий — минимум 6 знаков.");
    // Comes after the known reasons, unlike in the sign-in and registration texts: a recognised
    // message is replaced by the app's own wording and only others are shown as they are.
    if (message && !message->trimmed().isEmpty()) return message->trimmed();
    return QStringLiteral("Не удалось сохранить пароль. Попробуйте ещё раз.");
}

AccountEndpoints AccountEndpoints::defaults()
{
    AccountEndpoints e;
    e.ipEchoUrl = QStringLiteral("https://api.ipify.org");
    // A non-empty self-test base redirects only the IP echo; the two web addresses stay the same.
    if (const QString dev = DevOverride::selfTestBase(); !dev.isEmpty()) e.ipEchoUrl = dev + QStringLiteral("/ip-echo");
    e.webBase = QStringLiteral("https://trevalune.app");
    e.webBaseRu = QStringLiteral("https://ru.trevalune.app");
    return e;
}
