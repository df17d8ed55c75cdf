#include "qml_services.h"

#include <QJSEngine>
#include <QPointer>
#include <QQmlEngine>

namespace {

// The one instance of each facade; QML engines borrow it, C++ keeps ownership.
template <typename T>
QPointer<T>& slot()
{
    static QPointer<T> instance;
    return instance;
}

template <typename T>
T* handOut(QQmlEngine*, QJSEngine*)
{
    T* instance = slot<T>();
    Q_ASSERT_X(instance, "QML singleton", "provide() the instance before loading QML");
    if (instance) QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

template <typename Owner, typename Value, typename Signal>
void assign(Owner* owner, Value& field, const Value& value, Signal signal)
{
    if (field == value) return;
    field = value;
    emit(owner->*signal)();
}

}

AuthFacade* AuthFacade::create(QQmlEngine* e, QJSEngine* j) { return handOut<AuthFacade>(e, j); }
void AuthFacade::provide(AuthFacade* instance) { slot<AuthFacade>() = instance; }
AuthFacade* AuthFacade::instance() { return slot<AuthFacade>(); }
QCoro::Task<QString> AuthFacade::signIn(QString, QString) { co_return QString(); }
void AuthFacade::setStatus(Status status) { assign(this, m_status, status, &AuthFacade::statusChanged); }
void AuthFacade::setAccountName(const QString& name) { assign(this, m_accountName, name, &AuthFacade::accountNameChanged); }
void AuthFacade::setSigningOut(bool on) { assign(this, m_signingOut, on, &AuthFacade::signingOutChanged); }

VpnFacade* VpnFacade::create(QQmlEngine* e, QJSEngine* j) { return handOut<VpnFacade>(e, j); }
void VpnFacade::provide(VpnFacade* instance) { slot<VpnFacade>() = instance; }
VpnFacade* VpnFacade::instance() { return slot<VpnFacade>(); }
void VpnFacade::setStatus(Status status) { assign(this, m_status, status, &VpnFacade::statusChanged); }
void VpnFacade::setErrorText(const QString& text) { assign(this, m_errorText, text, &VpnFacade::errorTextChanged); }
void VpnFacade::setProxyModeValue(bool on) { assign(this, m_proxyMode, on, &VpnFacade::proxyModeChanged); }
void VpnFacade::setUptimeSeconds(qint64 seconds) { assign(this, m_uptimeSeconds, seconds, &VpnFacade::uptimeSecondsChanged); }

SettingsFacade* SettingsFacade::create(QQmlEngine* e, QJSEngine* j) { return handOut<SettingsFacade>(e, j); }
void SettingsFacade::provide(SettingsFacade* instance) { slot<SettingsFacade>() = instance; }
SettingsFacade* SettingsFacade::instance() { return slot<SettingsFacade>(); }
void SettingsFacade::setThemeModeValue(ThemeMode mode) { assign(this, m_themeMode, mode, &SettingsFacade::themeModeChanged); }

StartupFacade* StartupFacade::create(QQmlEngine* e, QJSEngine* j) { return handOut<StartupFacade>(e, j); }
void StartupFacade::provide(StartupFacade* instance) { slot<StartupFacade>() = instance; }
StartupFacade* StartupFacade::instance() { return slot<StartupFacade>(); }
void StartupFacade::setReady(bool ready) { assign(this, m_ready, ready, &StartupFacade::readyChanged); }
void StartupFacade::setStoreNotice(const QString& text) { assign(this, m_storeNotice, text, &StartupFacade::storeNoticeChanged); }
