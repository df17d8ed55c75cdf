#include "fake_services.h"

#include <QCoroSignal>

void FakeAuth::enter(AuthFacade::Status status, const QString& accountName)
{
    setStatus(status);
    setAccountName(accountName);
}

void FakeAuth::reset()
{
    ++m_generation;
    enter(Status::SignedOut);
    setSigningOut(false);
    m_nextError.clear();
    m_hold = false;
    m_signInCalls = m_signOutCalls = 0;
    m_lastUsername.clear();
    m_lastPassword.clear();
    emit callsChanged();
    release();
}

void FakeAuth::release()
{
    if (!m_waiting) return;
    m_waiting = false;
    emit released();
}

QCoro::Task<QString> FakeAuth::signIn(QString username, QString password)
{
    ++m_signInCalls;
    m_lastUsername = username;
    m_lastPassword = password;
    emit callsChanged();
    if (m_hold) {
        const int generation = m_generation;
        m_waiting = true;
        co_await qCoro(this, &FakeAuth::released);
        if (generation != m_generation) co_return QString();
    }
    const QString error = m_nextError;
    if (error.isEmpty()) enter(Status::SignedIn, username);
    co_return error;
}

void FakeAuth::signOut()
{
    ++m_signOutCalls;
    emit callsChanged();
    enter(Status::SignedOut);
}

void FakeVpn::enter(VpnFacade::Status status, const QString& errorText)
{
    setStatus(status);
    setErrorText(errorText);
}

void FakeVpn::reset()
{
    enter(Status::Disconnected);
    setProxyModeValue(false);
    setUptimeSeconds(0);
    m_toggleCalls = m_proxyModeCalls = 0;
    emit callsChanged();
}

void FakeVpn::toggle()
{
    ++m_toggleCalls;
    emit callsChanged();
}

void FakeVpn::setProxyMode(bool on)
{
    ++m_proxyModeCalls;
    emit callsChanged();
    setProxyModeValue(on);
}

FakeServices::FakeServices() : m_startup(nullptr) { reset(); }

void FakeServices::provide()
{
    AuthFacade::provide(&m_auth);
    VpnFacade::provide(&m_vpn);
    SettingsFacade::provide(&m_settings);
    StartupFacade::provide(&m_startup);
    AccountFacade::provide(&m_account);
    PaymentsFacade::provide(&m_payments);
}

void FakeServices::reset()
{
    m_auth.reset();
    m_vpn.reset();
    m_settings.reset();
    m_startup.setStoreNotice({});
    m_startup.setReady(true);
    m_account.reset();
    m_payments.reset();
}
