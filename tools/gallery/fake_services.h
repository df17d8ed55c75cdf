#pragma once
// Fakes of the window's service singletons, for the screen gallery and the screen tests:
// states are set directly, calls are counted.
#include <QObject>

#include "fake_account.h"
#include "qml_services.h"

class FakeAuth : public AuthFacade {
    Q_OBJECT
    // What the next sign-in gives: empty signs in, a text is the failure shown.
    Q_PROPERTY(QString nextError MEMBER m_nextError)
    // Sign-ins wait for release() while this holds.
    Q_PROPERTY(bool holdSignIn MEMBER m_hold)
    Q_PROPERTY(int signInCalls MEMBER m_signInCalls NOTIFY callsChanged)
    Q_PROPERTY(int signOutCalls MEMBER m_signOutCalls NOTIFY callsChanged)
    Q_PROPERTY(QString lastUsername MEMBER m_lastUsername NOTIFY callsChanged)
    Q_PROPERTY(QString lastPassword MEMBER m_lastPassword NOTIFY callsChanged)
public:
    FakeAuth() = default;
    Q_INVOKABLE void enter(AuthFacade::Status status, const QString& accountName = {});
    Q_INVOKABLE void setSigningOutValue(bool on) { setSigningOut(on); }
    // Lets a held sign-in finish (one resume per held attempt).
    Q_INVOKABLE void release();
    void reset();

    QCoro::Task<QString> signIn(QString username, QString password) override;
    void signOut() override;

signals:
    void callsChanged();
    void released();

private:
    QString m_nextError;
    bool m_hold = false;
    bool m_waiting = false;
    int m_generation = 0; // a reset ends what an earlier held sign-in would still do
    int m_signInCalls = 0;
    int m_signOutCalls = 0;
    QString m_lastUsername;
    QString m_lastPassword;
};

class FakeVpn : public VpnFacade {
    Q_OBJECT
    Q_PROPERTY(int toggleCalls MEMBER m_toggleCalls NOTIFY callsChanged)
    Q_PROPERTY(int proxyModeCalls MEMBER m_proxyModeCalls NOTIFY callsChanged)
public:
    FakeVpn() = default;
    Q_INVOKABLE void enter(VpnFacade::Status status, const QString& errorText = {});
    Q_INVOKABLE void setProxyModeState(bool on) { setProxyModeValue(on); }
    Q_INVOKABLE void setUptime(qint64 seconds) { setUptimeSeconds(seconds); }
    void reset();

    void toggle() override;
    void setProxyMode(bool on) override;

signals:
    void callsChanged();

private:
    int m_toggleCalls = 0;
    int m_proxyModeCalls = 0;
};

class FakeSettings : public SettingsFacade {
    Q_OBJECT
public:
    FakeSettings() = default;
    void reset() { setThemeModeValue(ThemeMode::System); }
};

// The fakes, provided as the singletons, and reachable from tests as one object.
class FakeServices : public QObject {
    Q_OBJECT
    Q_PROPERTY(FakeAuth* auth READ auth CONSTANT)
    Q_PROPERTY(FakeVpn* vpn READ vpn CONSTANT)
    Q_PROPERTY(FakeSettings* settings READ settings CONSTANT)
    Q_PROPERTY(StartupFacade* startup READ startup CONSTANT)
    Q_PROPERTY(FakeAccount* account READ account CONSTANT)
    Q_PROPERTY(FakePayments* payments READ payments CONSTANT)
public:
    FakeServices();
    // Provides every fake as its singleton.
    void provide();
    // Back to a signed-out, disconnected, ready start with no calls counted.
    Q_INVOKABLE void reset();
    Q_INVOKABLE void setStoreNotice(const QString& text) { m_startup.setStoreNotice(text); }

    FakeAuth* auth() { return &m_auth; }
    FakeVpn* vpn() { return &m_vpn; }
    FakeSettings* settings() { return &m_settings; }
    StartupFacade* startup() { return &m_startup; }
    FakeAccount* account() { return &m_account; }
    FakePayments* payments() { return &m_payments; }

private:
    FakeAuth m_auth;
    FakeVpn m_vpn;
    FakeSettings m_settings;
    StartupFacade m_startup;
    FakeAccount m_account;
    FakePayments m_payments;
};
