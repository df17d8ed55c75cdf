#include "live_services.h"

#include "account/auth_service.h"
#include "account/sign_in_error.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "storage/settings_service.h"

LiveAuth::LiveAuth(AuthService& auth, VpnService& vpn, QObject* parent) : AuthFacade(parent), m_auth(auth), m_vpn(vpn)
{
    m_auth.addListener([this] { follow(); }, this);
    follow();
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
            if (self->m_vpn.status() != VpnStatus::disconnected && !self->m_vpn.activeManualProfileId())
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

LiveVpn::LiveVpn(VpnService& vpn, QObject* parent) : VpnFacade(parent), m_vpn(vpn)
{
    m_vpn.addListener([this] { follow(); }, this);
    follow();
}

void LiveVpn::follow()
{
    switch (m_vpn.status()) {
    case VpnStatus::disconnected: setStatus(Status::Disconnected); break;
    case VpnStatus::connecting: setStatus(Status::Connecting); break;
    case VpnStatus::connected: setStatus(Status::Connected); break;
    case VpnStatus::error: setStatus(Status::Error); break;
    }
    setErrorText(m_vpn.errorMessageText());
    setProxyModeValue(m_vpn.proxyMode());
    setUptimeSeconds(m_vpn.uptimeSeconds());
}

void LiveVpn::toggle()
{
    if (active())
        startDetached(m_vpn.disconnect(), QStringLiteral("отключение"));
    else
        startDetached(m_vpn.connect(), QStringLiteral("подключение"));
}

void LiveVpn::setProxyMode(bool on) { startDetached(m_vpn.setProxyMode(on), QStringLiteral("режим прокси")); }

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
