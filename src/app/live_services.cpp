#include "live_services.h"

#include "account/account_service.h"
#include "account/auth_service.h"
#include "core/swallowed.h"
#include "net/http_error.h"
#include "account/sign_in_error.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/server_time.h"
#include "profiles/channel_display.h"
#include "qml_gate.h"
#include "storage/settings_service.h"
#include "storage/storage_service.h"
#include "support/support_chat_service.h"

namespace {

constexpr qint64 kSlowConnectMs = 18000;

QString localDate(const QDateTime& time) { return time.toLocalTime().toString(QStringLiteral("dd.MM.yyyy")); }

// The end date the expired card names: the notice's, else the account's when it reads.
QString expiredOn(const AuthUser& user, const std::optional<SubscriptionNotice>& notice)
{
    if (notice && notice->expiresAt && notice->expiresAt->isValid()) return localDate(*notice->expiresAt);
    if (!user.subscriptionExpires || user.subscriptionExpires->isEmpty()) return {};
    try {
        return localDate(parseServerTimeOrThrow(user.subscriptionExpires));
    } catch (const FormatError&) {
        return {};
    }
}

void putText(QVariantMap& map, const char* key, const std::optional<QString>& value)
{
    if (value) map.insert(QString::fromLatin1(key), *value);
}

QVariantMap userMap(const AuthUser& u, const std::optional<SubscriptionNotice>& notice, const Clock& clock)
{
    QVariantMap m;
    m.insert(QStringLiteral("username"), u.username);
    putText(m, "firstName", u.firstName);
    putText(m, "email", u.email);
    m.insert(QStringLiteral("emailVerified"), u.emailVerified);
    m.insert(QStringLiteral("unreadNotifications"), u.unreadNotifications);
    putText(m, "subscriptionStatus", u.subscriptionStatus);
    putText(m, "plan", u.subscriptionPlan);
    putText(m, "expires", u.subscriptionExpires);
    m.insert(QStringLiteral("trialUsed"), u.trialUsed);
    m.insert(QStringLiteral("canClaimTrial"), u.canClaimTrial());
    m.insert(QStringLiteral("canAttachReferrer"), u.canAttachReferrer);
    m.insert(QStringLiteral("state"), subscriptionStateName(u.subscriptionState()));
    if (const auto days = u.daysUntilExpiry(clock)) m.insert(QStringLiteral("days"), *days);
    const QString ended = expiredOn(u, notice);
    if (!ended.isEmpty()) m.insert(QStringLiteral("expiredOn"), ended);
    return m;
}

QVariantMap noticeMap(const std::optional<SubscriptionNotice>& n)
{
    QVariantMap m;
    if (!n) return m;
    putText(m, "text", n->text);
    putText(m, "buttonText", n->buttonText);
    putText(m, "buttonLink", n->buttonLink);
    putText(m, "webPageUrl", n->webPageUrl);
    m.insert(QStringLiteral("blocked"), n->blocked);
    return m;
}

// An account call's failure as the screens read it.
QVariantMap failureOf(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const AuthException& e) {
        return GateResult::auth(e.code(), e.message().value_or(QString()));
    } catch (const HttpError&) {
        return GateResult::network();
    } catch (...) {
        swallowed(QStringLiteral("аккаунт: ошибка запроса"), std::current_exception());
        return GateResult::network();
    }
}

}

LiveAuth::LiveAuth(AuthService& auth, VpnService& vpn, AccountService* account, StorageService* storage,
                   SupportChatService* support, QObject* parent)
    : AuthFacade(parent), m_auth(auth), m_vpn(vpn), m_account(account), m_storage(storage), m_support(support)
{
    m_auth.addListener([this] { follow(); }, this);
    if (m_support) m_support->addListener([this] { setSupportUnreadValue(int(m_support->unreadTotal())); }, this);
    follow();
    if (m_support) setSupportUnreadValue(int(m_support->unreadTotal()));
}

void LiveAuth::follow()
{
    switch (m_auth.status()) {
    case AuthStatus::unknown: setStatus(Status::Booting); break;
    case AuthStatus::signedOut: setStatus(Status::SignedOut); break;
    case AuthStatus::awaiting2FA: setStatus(Status::AwaitingSecondFactor); break;
    case AuthStatus::ready: setStatus(m_auth.user() ? Status::SignedIn : Status::SignedOut); break;
    }
    QString name;
    if (const auto& user = m_auth.user()) name = user->email && !user->email->isEmpty() ? *user->email : user->username;
    setAccountName(name);
    const auto& notice = m_auth.subscriptionNotice();
    setUserValue(m_auth.user() ? userMap(*m_auth.user(), notice, m_auth.clock()) : QVariantMap());
    setNoticeValue(noticeMap(notice));
}

QCoro::Task<QString> LiveAuth::signIn(QString username, QString password)
{
    try {
        co_await m_auth.signIn(username, password);
    } catch (...) {
        co_return signInErrorText(std::current_exception());
    }
    co_return QString();
}

void LiveAuth::signOut()
{
    if (signingOut()) return;
    setSigningOut(true);
    auto job = [](LiveAuth* self) -> QCoro::Task<> {
        try {
            if (const ConnectionState v = self->m_vpn.state(); v.status != VpnStatus::disconnected && !v.activeManualProfileId)
                co_await self->m_vpn.disconnect();
            co_await self->m_auth.signOut();
        } catch (...) {
            self->setSigningOut(false);
            throw;
        }
        self->setSigningOut(false);
    };
    startDetached(job(this), QStringLiteral("выход"));
}

void LiveAuth::openWebViaHandoff(const QString& path)
{
    if (!m_account) return;
    auto job = [](AccountService& account, QString path) -> QCoro::Task<> { co_await account.openWebViaHandoff(path); };
    startDetached(job(*m_account, path), QStringLiteral("веб-кабинет"));
}

QCoro::Task<QVariantMap> LiveAuth::claimTrial()
{
    if (!m_account) co_return co_await AuthFacade::claimTrial();
    try {
        co_await m_account->claimTrial();
    } catch (...) {
        co_return failureOf(std::current_exception());
    }
    co_return GateResult::ok();
}

QCoro::Task<QVariantMap> LiveAuth::refresh()
{
    try {
        co_await m_auth.refresh();
    } catch (...) {
        co_return failureOf(std::current_exception());
    }
    co_return GateResult::ok();
}

QCoro::Task<QVariantMap> LiveAuth::resendVerificationEmail()
{
    if (!m_account) co_return co_await AuthFacade::resendVerificationEmail();
    try {
        co_await m_account->resendVerificationEmail();
    } catch (...) {
        co_return failureOf(std::current_exception());
    }
    co_return GateResult::ok();
}

QCoro::Task<QVariantMap> LiveAuth::joinFamily(QString code)
{
    if (!m_account) co_return co_await AuthFacade::joinFamily(code);
    FamilyResult result;
    try {
        result = co_await m_account->joinFamily(code);
    } catch (...) {
        co_return failureOf(std::current_exception());
    }
    QVariantMap extra{{QStringLiteral("accepted"), result.ok}};
    if (result.message) extra.insert(QStringLiteral("message"), *result.message);
    co_return GateResult::ok(extra);
}

QCoro::Task<QVariantMap> LiveAuth::attachReferrer(QString code)
{
    if (!m_account) co_return co_await AuthFacade::attachReferrer(code);
    ReferralAttachResult result;
    try {
        result = co_await m_account->attachReferrer(code);
    } catch (...) {
        co_return failureOf(std::current_exception());
    }
    QVariantMap extra{{QStringLiteral("accepted"), result.ok}, {QStringLiteral("reason"), result.reason}};
    if (result.message) extra.insert(QStringLiteral("message"), *result.message);
    co_return GateResult::ok(extra);
}

QCoro::Task<QVariantMap> LiveAuth::refreshUser()
{
    try {
        co_await m_auth.refreshUser();
    } catch (...) {
        co_return failureOf(std::current_exception());
    }
    co_return GateResult::ok();
}

bool LiveAuth::hasToken() const { return m_auth.hasToken(); }

QCoro::Task<QString> LiveAuth::pendingFamilyCode()
{
    if (!m_storage) co_return co_await AuthFacade::pendingFamilyCode();
    const std::optional<QString> code = co_await m_storage->readPendingFamilyCode();
    co_return code.value_or(QString());
}

QCoro::Task<> LiveAuth::clearPendingFamilyCode()
{
    if (m_storage) co_await m_storage->clearPendingFamilyCode();
}

QCoro::Task<QString> LiveAuth::pendingRefCode()
{
    if (!m_storage) co_return co_await AuthFacade::pendingRefCode();
    const std::optional<QString> code = co_await m_storage->readPendingRefCode();
    co_return code.value_or(QString());
}

QCoro::Task<> LiveAuth::clearPendingRefCode()
{
    if (m_storage) co_await m_storage->clearPendingRefCode();
}

LiveVpn::LiveVpn(VpnService& vpn, QObject* parent) : LiveVpn(vpn, Clock::system(), parent) {}

LiveVpn::LiveVpn(VpnService& vpn, Clock& clock, QObject* parent)
    : VpnFacade(parent),
      m_vpn(vpn),
      m_clock(clock),
      m_slowTimer(clock.createTimer([this] { follow(); }, true)),
      m_uptimeTimer(clock.createTimer([this] { tickUptime(); }, true))
{
    m_vpn.addListener([this] { follow(); }, this);
    QObject::connect(&m_vpn, &VpnService::staleConfigEvent, this, &VpnFacade::staleConfig);
    QObject::connect(&m_vpn, &VpnService::engineDiedEvent, this, &VpnFacade::engineDied);
    QObject::connect(&m_vpn, &VpnService::orphanProxyEvent, this, &VpnFacade::orphanProxyReverted);
    QObject::connect(&m_vpn, &VpnService::failoverEvent, this, &VpnFacade::failedOver);
    QObject::connect(&m_vpn, &VpnService::profileSwitchFailure, this, &VpnFacade::profileSwitchFailed);
    QObject::connect(&m_vpn, &VpnService::xhttpQuotaExhaustedEvent, this, &VpnFacade::xhttpQuotaExhausted);
    follow();
}

LiveVpn::~LiveVpn() = default;

void LiveVpn::follow()
{
    State s;
    const ConnectionState v = m_vpn.state();
    switch (v.status) {
    case VpnStatus::disconnected: s.status = Status::Disconnected; break;
    case VpnStatus::connecting: s.status = Status::Connecting; break;
    case VpnStatus::connected: s.status = Status::Connected; break;
    case VpnStatus::error: s.status = Status::Error; break;
    }
    switch (v.connectingPhase) {
    case ConnectingPhase::idle: s.connectingPhase = Phase::Idle; break;
    case ConnectingPhase::tunnelStarting: s.connectingPhase = Phase::TunnelStarting; break;
    case ConnectingPhase::probingServers: s.connectingPhase = Phase::ProbingServers; break;
    case ConnectingPhase::verifyRetrying: s.connectingPhase = Phase::VerifyRetrying; break;
    }
    s.errorText = v.errorText();
    s.proxyMode = v.proxyMode;
    s.uptimeSeconds = m_vpn.uptimeMs() / 1000;
    s.pendingSwitchLabel = v.pendingSwitchLabel.value_or(QString());
    m_slowTimer->stop();
    if (s.status == Status::Connecting) {
        const qint64 elapsed = m_vpn.connectingElapsedMs();
        s.slowConnecting = elapsed > kSlowConnectMs;
        // The manager notifies at 18 s; this looks again just past it, however its timer fell.
        if (!s.slowConnecting) m_slowTimer->start(kSlowConnectMs - elapsed + 100);
    }
    s.connectedTitle = connectedStatusLine(v.displayedChannelTag.value_or(QString()));
    s.hasRealTransport = v.hasRealTransport;
    s.showsProxyIndicator = v.showsProxyIndicator();
    s.tlsFragmentOff = v.tlsFragmentOff;
    if (v.profile == VpnProfile::countries) s.pickedCountry = v.pickedCountry.value_or(QString());
    s.needsAdmin = v.needsAdmin;
    s.tlsFragmentUnsupported = v.tlsFragmentUnsupported;
    s.tlsFragmentSuggestionDismissed = v.tlsFragmentSuggestionDismissed;
    s.proxyFallbackSuggested = v.proxyFallbackSuggested;
    s.systemProxyFailed = v.systemProxyFailed;
    s.deviceLimitMessage = v.deviceLimitMessage.value_or(QString());
    setState(s);
    tickUptime();
}

void LiveVpn::tickUptime()
{
    m_uptimeTimer->stop();
    if (state().status != Status::Connected) return;
    const qint64 up = m_vpn.uptimeMs();
    State s = state();
    s.uptimeSeconds = up / 1000;
    setState(s);
    m_uptimeTimer->start(1000 - up % 1000);
}

void LiveVpn::connectVpn() { startDetached(m_vpn.connect(), QStringLiteral("подключение")); }
void LiveVpn::disconnectVpn() { startDetached(m_vpn.disconnect(), QStringLiteral("отключение")); }
void LiveVpn::setProxyMode(bool on) { startDetached(m_vpn.setProxyMode(on), QStringLiteral("режим прокси")); }
void LiveVpn::dismissDeviceLimit() { m_vpn.dismissDeviceLimit(); }

LiveSettings::LiveSettings(SettingsService& settings, QObject* parent) : SettingsFacade(parent), m_settings(settings)
{
    m_settings.addListener([this] { follow(); }, this);
    follow();
}

void LiveSettings::follow()
{
    switch (m_settings.themeMode()) {
    case AppThemeMode::system: setThemeModeValue(ThemeMode::System); break;
    case AppThemeMode::light: setThemeModeValue(ThemeMode::Light); break;
    case AppThemeMode::dark: setThemeModeValue(ThemeMode::Dark); break;
    }
    setLocaleCodeValue(m_settings.localeCode().value_or(QString()));
    setAutoSwitchModeValue(m_settings.autoSwitchMode());
    switch (m_settings.splitTunnelMode()) {
    case SplitTunnelMode::off: setSplitTunnelModeValue(SplitMode::SplitOff); break;
    case SplitTunnelMode::include: setSplitTunnelModeValue(SplitMode::SplitInclude); break;
    case SplitTunnelMode::exclude: setSplitTunnelModeValue(SplitMode::SplitExclude); break;
    }
    setSplitTunnelAppsRawValue(m_settings.splitTunnelAppsRaw());
}

void LiveSettings::setThemeMode(SettingsFacade::ThemeMode mode)
{
    const AppThemeMode value = mode == ThemeMode::Light ? AppThemeMode::light
                               : mode == ThemeMode::Dark ? AppThemeMode::dark
                                                         : AppThemeMode::system;
    startDetached(m_settings.setThemeMode(value), QStringLiteral("тема"));
}

void LiveSettings::setLocaleCode(const QString& code)
{
    std::optional<QString> value;
    if (!code.isEmpty()) value = code;
    startDetached(m_settings.setLocaleCode(value), QStringLiteral("язык"));
}

void LiveSettings::setAutoSwitchMode(bool on)
{
    startDetached(m_settings.setAutoSwitchMode(on), QStringLiteral("автопереключение"));
}

void LiveSettings::setSplitTunnelAppsRaw(const QString& raw)
{
    // The service takes the text before its write ends; the field must not lag behind typing.
    setSplitTunnelAppsRawValue(raw);
    startDetached(m_settings.setSplitTunnelAppsRaw(raw), QStringLiteral("список приложений"));
}

QCoro::Task<> LiveSettings::setSplitTunnelMode(SettingsFacade::SplitMode mode)
{
    const SplitTunnelMode value = mode == SplitMode::SplitInclude ? SplitTunnelMode::include
                                  : mode == SplitMode::SplitExclude ? SplitTunnelMode::exclude
                                                                    : SplitTunnelMode::off;
    co_await m_settings.setSplitTunnelMode(value);
}
