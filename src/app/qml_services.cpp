#include "qml_services.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

#include "qml_singleton.h"
#include "storage/settings_service.h"

using qmlsingleton::assign;

AuthFacade* AuthFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<AuthFacade>(); }
void AuthFacade::provide(AuthFacade* instance) { qmlsingleton::provided<AuthFacade>() = instance; }
AuthFacade* AuthFacade::instance() { return qmlsingleton::provided<AuthFacade>(); }
QCoro::Task<QString> AuthFacade::signIn(QString, QString) { co_return QString(); }
void AuthFacade::setStatus(Status status) { assign(this, m_status, status, &AuthFacade::statusChanged); }
void AuthFacade::setAccountName(const QString& name) { assign(this, m_accountName, name, &AuthFacade::accountNameChanged); }
void AuthFacade::setSigningOut(bool on) { assign(this, m_signingOut, on, &AuthFacade::signingOutChanged); }

VpnFacade* VpnFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<VpnFacade>(); }
void VpnFacade::provide(VpnFacade* instance) { qmlsingleton::provided<VpnFacade>() = instance; }
VpnFacade* VpnFacade::instance() { return qmlsingleton::provided<VpnFacade>(); }
void VpnFacade::setStatus(Status status) { assign(this, m_status, status, &VpnFacade::statusChanged); }
void VpnFacade::setErrorText(const QString& text) { assign(this, m_errorText, text, &VpnFacade::errorTextChanged); }
void VpnFacade::setProxyModeValue(bool on) { assign(this, m_proxyMode, on, &VpnFacade::proxyModeChanged); }
void VpnFacade::setUptimeSeconds(qint64 seconds) { assign(this, m_uptimeSeconds, seconds, &VpnFacade::uptimeSecondsChanged); }

SettingsFacade* SettingsFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<SettingsFacade>(); }
void SettingsFacade::provide(SettingsFacade* instance) { qmlsingleton::provided<SettingsFacade>() = instance; }
SettingsFacade* SettingsFacade::instance() { return qmlsingleton::provided<SettingsFacade>(); }
void SettingsFacade::setThemeModeValue(ThemeMode mode) { assign(this, m_themeMode, mode, &SettingsFacade::themeModeChanged); }
void SettingsFacade::setLocaleCodeValue(const QString& code) { assign(this, m_localeCode, code, &SettingsFacade::localeCodeChanged); }
void SettingsFacade::setAutoSwitchModeValue(bool on) { assign(this, m_autoSwitchMode, on, &SettingsFacade::autoSwitchModeChanged); }
void SettingsFacade::setSplitTunnelModeValue(SplitMode mode) { assign(this, m_splitMode, mode, &SettingsFacade::splitTunnelModeChanged); }
void SettingsFacade::setSplitTunnelAppsRawValue(const QString& raw) { assign(this, m_appsRaw, raw, &SettingsFacade::splitTunnelAppsRawChanged); }
QStringList SettingsFacade::splitTunnelApps() const { return splitTunnelAppsOf(m_appsRaw); }

QCoro::Task<> SettingsFacade::setSplitTunnelMode(SplitMode mode)
{
    setSplitTunnelModeValue(mode);
    co_return;
}

StartupFacade* StartupFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<StartupFacade>(); }
void StartupFacade::provide(StartupFacade* instance) { qmlsingleton::provided<StartupFacade>() = instance; }
StartupFacade* StartupFacade::instance() { return qmlsingleton::provided<StartupFacade>(); }
void StartupFacade::setReady(bool ready) { assign(this, m_ready, ready, &StartupFacade::readyChanged); }
void StartupFacade::setStoreNotice(const QString& text) { assign(this, m_storeNotice, text, &StartupFacade::storeNoticeChanged); }
