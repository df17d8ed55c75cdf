/*
 * Answers account and payment calls from values held in memory instead of asking a server. Each
 * FakeAccount call goes through enter(), which counts it, waits a turn or for release(), and
 * throws if a reset came in between or its name is marked as failing; only then is the stored JSON
 * parsed or the state changed. FakePayments has no such wait: its purchase steps are placed
 * directly with its own enter(), and the user's actions are recorded. reset() on either object
 * puts the defaults back, and callsChanged tells observers to look again.
 */
#include "fake_account.h"

#include <QCoroSignal>
#include <algorithm>
#include <stdexcept>

#include "core/async.h"
#include "core/server_time.h"

namespace {

// No text stands for an empty object, so an answer that was never set still goes through the
// ordinary fromJson() path.
Json parsed(const QString& text)
{
    if (text.isEmpty()) return Json::object();
    return Json::parse(text.toStdString());
}

}

QString FakeAccount::sampleFamilyOwner()
{
    return QStringLiteral(R"({"enabled": true, "role": "owner", "can_invite": true, "max": 5,
        "members": [{"id": 11, "name": "Мама"}, {"id": 12, "name": ""}]})");
}

// The entries differ in what they lack: the third has no name and a last_seen_at that is no date,
// the fourth has no last_seen_at at all. Filling the gaps would lose those cases.
QString FakeAccount::sampleDevices()
{
    return QStringLiteral(R"({"this_id": 1, "limit": 5, "devices": [
        {"id": 1, "name": "Рабочий ноутбук", "kind": "desktop", "last_seen_at": "2026-03-05T09:07:00Z"},
        {"id": 2, "name": "Телефон Ани", "kind": "phone", "last_seen_at": "2026-03-04T18:30:00Z"},
        {"id": 3, "kind": "tv", "last_seen_at": "вчера"},
        {"id": 4, "name": "Браузер", "kind": "unknown"}]})");
}

QString FakeAccount::sampleReferrals()
{
    return QStringLiteral(R"({"ref_code": "anna42", "can_attach_referrer": true, "balance_usd": 12.5,
        "total_earned_usd": 40, "referral_count": 3, "recent_rewards": [
        {"username": "boris", "amount_usd": 2.5, "created_at": "2026-03-05T09:07:00Z"},
        {"username": "vera", "amount_usd": 0.75, "created_at": "когда-то"}]})");
}

QString FakeAccount::sampleNotifications()
{
    return QStringLiteral(R"({"notifications": [
        {"id": 1, "type": "expiry", "title": "Подписка заканчивается", "body": "Осталось 3 дня.", "created_at": "2026-03-05T09:07:00Z"},
        {"id": 2, "type": "tech", "title": "Работы на сервере", "body": "Ночью возможны перерывы.", "created_at": "2026-03-04T21:00:00Z"},
        {"id": 3, "type": "promo", "title": "Скидка 20%", "body": "На годовой тариф до конца недели.", "created_at": "не дата"},
        {"id": 4, "title": "Новая версия", "body": "Обновитесь, чтобы получить исправления.", "created_at": "2026-03-01T10:00:00Z"}]})");
}

// The generation goes up before release(), so that calls resumed by it find a different number in
// enter() and throw instead of touching the fresh state. With the other order a held call could
// pass the check and write into the next run.
void FakeAccount::reset()
{
    ++m_generation;
    release();
    m_calls.clear();
    m_lastArgs.clear();
    m_failing.clear();
    m_hold = false;
    m_lastRole.clear();
    m_deviceName.clear();
    m_actionOk = true;
    m_actionMessage.clear();
    m_familyJson.clear();
    m_inviteJson.clear();
    m_devicesJson.clear();
    m_revokedDevices.clear();
    m_referralsJson.clear();
    m_attachStatus = 200;
    m_attachJson.clear();
    m_notificationsJson.clear();
    setUser(std::nullopt);
    emit callsChanged();
}

// An empty map signs the user out. Optional fields keep the difference between absent and empty: a
// map without "email" leaves it unset, while "email" set to "" gives an empty text.
void FakeAccount::setSignedInUser(const QVariantMap& f)
{
    if (f.isEmpty()) {
        setUser(std::nullopt);
        return;
    }
    AuthUser user;
    user.username = f.value(QStringLiteral("username")).toString();
    auto text = [&](const char* key) -> std::optional<QString> {
        const QString k = QString::fromLatin1(key);
        return f.contains(k) ? std::optional<QString>(f.value(k).toString()) : std::nullopt;
    };
    user.firstName = text("firstName");
    user.email = text("email");
    user.emailVerified = f.value(QStringLiteral("emailVerified")).toBool();
    user.subscriptionPlan = text("plan");
    user.subscriptionExpires = text("expires");
    setUser(user);
}

void FakeAccount::release()
{
    // One emission resumes every held call; a second one before they ran would resume them twice.
    if (m_waiting == 0) return;
    m_waiting = 0;
    emit released();
}

void FakeAccount::note(const QString& name, const QVariant& arg)
{
    m_calls.insert(name, m_calls.value(name).toInt() + 1);
    m_lastArgs.insert(name, arg);
    emit callsChanged();
}

// Common entrance of the account calls. The call is noted before the first wait, so it is counted
// even while held or when it fails later. The arguments are taken by value because the coroutine
// outlives the caller's expression.
QCoro::Task<> FakeAccount::enter(QString name, QVariant arg)
{
    note(name, arg);
    const int generation = m_generation;
    if (m_hold) {
        ++m_waiting;
        co_await qCoro(this, &FakeAccount::released);
    } else {
        co_await nextTurn();
    }
    // A call begun before a reset belongs to the test that ended: it must not read or write
    // the next test's account.
    if (generation != m_generation) throw std::runtime_error("reset");
    // Looked up after the wait, so a name marked as failing while its call is held still makes
    // that call throw.
    if (m_failing.contains(name)) throw std::runtime_error(name.toStdString() + " failed");
}

FamilyResult FakeAccount::actionResult() const
{
    FamilyResult r;
    r.ok = m_actionOk;
    if (!m_actionMessage.isEmpty()) r.message = m_actionMessage;
    return r;
}

QCoro::Task<FamilyState> FakeAccount::fetchFamily()
{
    co_await enter(QStringLiteral("fetchFamily"));
    co_return FamilyState::fromJson(parsed(m_familyJson));
}

QCoro::Task<FamilyResult> FakeAccount::joinFamily(QString code)
{
    co_await enter(QStringLiteral("joinFamily"), code);
    co_return actionResult();
}

// Only the prepared result comes back; the member stays in m_familyJson, so a later fetchFamily()
// returns the same list unless that text is changed.
QCoro::Task<FamilyResult> FakeAccount::revokeFamilyMember(qint64 id)
{
    co_await enter(QStringLiteral("revokeFamilyMember"), id);
    co_return actionResult();
}

QCoro::Task<FamilyInviteResult> FakeAccount::createFamilyInvite()
{
    co_await enter(QStringLiteral("createFamilyInvite"));
    FamilyInviteResult answer;
    const Json body = parsed(m_inviteJson);
    // An invite needs both code and link. With either missing the answer is a failure, and ok is
    // forced to false because actionResult() reports success by default; its message is kept.
    if (body.contains("code") && body.contains("link")) {
        FamilyInvite invite;
        invite.code = QString::fromStdString(body["code"].get<std::string>());
        invite.link = QString::fromStdString(body["link"].get<std::string>());
        if (body.contains("expires_at")) invite.expiresAt = parseServerTime(QString::fromStdString(body["expires_at"].get<std::string>()));
        answer.invite = invite;
        answer.result.ok = true;
    } else {
        answer.result = actionResult();
        answer.result.ok = false;
    }
    co_return answer;
}

QCoro::Task<FamilyResult> FakeAccount::leaveFamily()
{
    co_await enter(QStringLiteral("leaveFamily"));
    co_return actionResult();
}

QCoro::Task<std::optional<QString>> FakeAccount::readFamilyLastRole()
{
    co_await enter(QStringLiteral("readFamilyLastRole"));
    co_return m_lastRole.isEmpty() ? std::nullopt : std::optional<QString>(m_lastRole);
}

QCoro::Task<> FakeAccount::writeFamilyLastRole(QString role)
{
    co_await enter(QStringLiteral("writeFamilyLastRole"), role);
    m_lastRole = role;
    // enter() already signalled, but before the role was stored; the second signal lets observers
    // see the new value.
    emit callsChanged();
}

QCoro::Task<DeviceList> FakeAccount::fetchDevices()
{
    co_await enter(QStringLiteral("fetchDevices"));
    DeviceList list = DeviceList::fromJson(parsed(m_devicesJson));
    // Revoked devices are filtered out by id at each fetch and the stored JSON stays as it is. The
    // active count drops by the number actually removed, never below zero: active 4 with two
    // removed gives 2, active 1 with two removed gives 0.
    const qsizetype removed = list.devices.removeIf([this](const DeviceInfo& d) { return m_revokedDevices.contains(d.id); });
    list.active = std::max<qint64>(0, list.active - removed);
    co_return list;
}

QCoro::Task<> FakeAccount::revokeDevice(qint64 id)
{
    co_await enter(QStringLiteral("revokeDevice"), id);
    m_revokedDevices.insert(id);
}

QCoro::Task<std::optional<QString>> FakeAccount::readDeviceName()
{
    co_await enter(QStringLiteral("readDeviceName"));
    co_return m_deviceName.isEmpty() ? std::nullopt : std::optional<QString>(m_deviceName);
}

QCoro::Task<> FakeAccount::saveDeviceName(QString name)
{
    co_await enter(QStringLiteral("saveDeviceName"), name);
    // A name of blanks becomes empty and then reads back as none, while the argument noted by
    // enter() keeps its blanks.
    m_deviceName = name.trimmed();
    emit callsChanged();
}

QCoro::Task<ReferralData> FakeAccount::fetchReferrals()
{
    co_await enter(QStringLiteral("fetchReferrals"));
    co_return ReferralData::fromJson(parsed(m_referralsJson));
}

QCoro::Task<ReferralAttachResult> FakeAccount::attachReferrer(QString code)
{
    co_await enter(QStringLiteral("attachReferrer"), code);
    // Status and body are set apart, so a refusal can be tried with or without a body; after
    // reset() the pair is 200 with an empty object.
    co_return ReferralAttachResult::fromResponse(m_attachStatus, parsed(m_attachJson));
}

QCoro::Task<QList<AppNotification>> FakeAccount::fetchNotifications()
{
    co_await enter(QStringLiteral("fetchNotifications"));
    co_return AppNotification::listFromJson(parsed(m_notificationsJson));
}

// Payments

QString FakePayments::sampleManifest()
{
    // The entries are uneven: "m12" and "tv" have no dollar price, only "m1" has an English label,
    // the discounts are 10 and 1, and the last method is not available. Code reading the manifest
    // meets each of these cases here.
    return QStringLiteral(R"({"status": "on", "return_ready": false,
        "plans": [
            {"id": "m1", "days": 30, "price_rub": 149.5, "price_usd": 1.99, "label": {"ru": "1 месяц", "en": "1 month"}},
            {"id": "m3", "days": 90, "price_rub": 399, "price_usd": 4.99, "discount_pct": 10, "label": {"ru": "3 месяца"}},
            {"id": "m12", "days": 365, "price_rub": 1490, "discount_pct": 1, "label": {"ru": "12 месяцев"}}],
        "addons": [
            {"id": "ip", "price_rub": 100, "price_usd": 1, "label": {"ru": "Выделенный IP"}, "desc": {"ru": "Свой адрес"}},
            {"id": "tv", "price_rub": 50, "label": {"ru": "Телевизор"}}],
        "methods": [
            {"id": "sbp", "available": true, "endpoint": "/api/pay/sbp", "label": {"ru": "СБП"}, "badge": {"ru": "Без комиссии"}, "hint": {"ru": "Через приложение банка"}},
            {"id": "card_ru", "available": true, "endpoint": "/api/pay/card", "label": {"ru": "Карта РФ"}},
            {"id": "crypto", "available": true, "endpoint": "/api/pay/crypto", "label": {"ru": "Криптовалюта"}},
            {"id": "paypal", "available": true, "endpoint": "/api/pay/pp", "label": {"ru": "PayPal"}},
            {"id": "card_intl", "available": false, "endpoint": "/api/pay/intl", "label": {"ru": "Зарубежная карта"}}]})");
}

void FakePayments::reset()
{
    m_calls.clear();
    m_opened.clear();
    m_openSucceeds = true;
    m_lastMethod.clear();
    m_lastCrypto.clear();
    setManifest(std::nullopt, QStringLiteral("ru"));
    setPurchase({});
    emit callsChanged();
}

void FakePayments::setManifestJson(const QString& json)
{
    std::optional<PayManifest> manifest;
    if (!json.isEmpty()) manifest = PayManifest::parse(Json::parse(json.toStdString()));
    setManifest(manifest, QStringLiteral("ru"));
}

// Moves the purchase to a stage, starting from a copy of the current one: only keys present in the
// map are replaced and the rest carries over. With stage Choosing and {"amount": 149.5}, amountRub
// becomes 149.5 while the plan and promo code stay.
void FakePayments::enter(PaymentsFacade::Stage stage, const QVariantMap& f)
{
    Purchase p = purchase();
    p.stage = stage;
    auto take = [&](const char* key, QString& field) {
        if (f.contains(QString::fromLatin1(key))) field = f.value(QString::fromLatin1(key)).toString();
    };
    take("methodId", p.methodId);
    take("sbpLink", p.sbpLink);
    take("paymentUrl", p.paymentUrl);
    take("lastOpenedUrl", p.lastOpenedUrl);
    take("paidUntil", p.paidUntil);
    take("errorText", p.errorText);
    take("inProgressNote", p.inProgressNote);
    take("selectedPlanId", p.selectedPlanId);
    take("promoCode", p.promoCode);
    if (f.contains(QStringLiteral("selectedAddonIds"))) p.selectedAddonIds = f.value(QStringLiteral("selectedAddonIds")).toStringList();
    if (f.contains(QStringLiteral("amount"))) p.amountRub = f.value(QStringLiteral("amount")).toDouble();
    if (f.contains(QStringLiteral("freeDays"))) p.freeDays = f.value(QStringLiteral("freeDays")).toInt();
    if (f.contains(QStringLiteral("fellBackToCard"))) p.fellBackToCard = f.value(QStringLiteral("fellBackToCard")).toBool();
    if (f.contains(QStringLiteral("processing"))) p.processing = f.value(QStringLiteral("processing")).toBool();
    setPurchase(p);
}

void FakePayments::note(const QString& name)
{
    m_calls.insert(name, m_calls.value(name).toInt() + 1);
    emit callsChanged();
}

void FakePayments::backToChoosing()
{
    note(QStringLiteral("backToChoosing"));
    enter(Stage::Choosing);
}

void FakePayments::resetAfterDone()
{
    note(QStringLiteral("resetAfterDone"));
    enter(Stage::Choosing);
}

// Records the choice without moving the stage; the next step has to be placed with enter(). The
// fields are stored before note(), whose signal may make observers read them.
void FakePayments::start(const PayMethod& method, const QString& cryptoCurrency)
{
    m_lastMethod = method.id;
    m_lastCrypto = cryptoCurrency;
    note(QStringLiteral("start"));
}

// Opens nothing: the link is remembered even when the prepared answer is false, and the call is
// not counted in m_calls.
bool FakePayments::openExternal(const QString& link)
{
    m_opened.append(link);
    emit callsChanged();
    return m_openSucceeds;
}

void FakePayments::pushScreen() { note(QStringLiteral("pushScreen")); }
