#include "fake_settings.h"

#include <QCoroSignal>

#include "core/async.h"
#include "fake_services.h"

void FakeSettingsBridge::reset()
{
    ++m_generation;
    m_calls.clear();
    m_failing.clear();
    m_passwordRefusal.clear();
    m_hold = false;
    m_programs.clear();
    m_holdPrograms = false;
    m_pickedFile.clear();
    m_taskExists = false;
    m_trusted = true;
    m_canElevate = false;
    m_elevationResult.clear();
    setUserMap({});
    setSupportUnread(0);
    setVersionText({});
    setLocalProxyPort(0);
    setTlsFragmentOffValue(false);
    emit callsChanged();
    release();
    releasePrograms();
}

void FakeSettingsBridge::release()
{
    if (m_waiting == 0) return;
    m_waiting = 0;
    emit released();
}

void FakeSettingsBridge::releasePrograms()
{
    if (!m_programsWaiting) return;
    m_programsWaiting = false;
    emit programsReleased();
}

void FakeSettingsBridge::record(const QString& call)
{
    m_calls.append(call);
    emit callsChanged();
}

QCoro::Task<> FakeSettingsBridge::enter(QString name, QString args)
{
    record(args.isNull() ? name : name + QLatin1Char('(') + args + QLatin1Char(')'));
    const int generation = m_generation;
    if (m_hold) {
        ++m_waiting;
        co_await qCoro(this, &FakeSettingsBridge::released);
    } else {
        co_await nextTurn();
    }
    // A call begun before a reset belongs to the test that ended.
    if (generation != m_generation) throw std::runtime_error("reset");
    if (m_failing.contains(name)) throw std::runtime_error(name.toStdString() + " failed");
}

QCoro::Task<> FakeSettingsBridge::changePassword(QString newPassword, QString oldPassword)
{
    co_await enter(QStringLiteral("changePassword"), newPassword + QLatin1Char('|') + oldPassword);
    if (!m_passwordRefusal.isEmpty())
        throw AuthException(m_passwordRefusal.value(QStringLiteral("code")).toString(),
                            m_passwordRefusal.value(QStringLiteral("message")).toString());
    QVariantMap user = this->user();
    user.insert(QStringLiteral("hasPassword"), true);
    setUserMap(user);
}

QCoro::Task<> FakeSettingsBridge::sendAnalyticsConsent(bool accepted)
{
    co_await enter(QStringLiteral("sendAnalyticsConsent"), accepted ? QStringLiteral("true") : QStringLiteral("false"));
    QVariantMap user = this->user();
    user.insert(QStringLiteral("analyticsConsent"), accepted);
    setUserMap(user);
}

void FakeSettingsBridge::track(const QString& type, const Json& props)
{
    record(QStringLiteral("track(") + type + QLatin1Char('|') + jsonText(props) + QLatin1Char(')'));
}

QCoro::Task<> FakeSettingsBridge::disconnectVpn()
{
    co_await enter(QStringLiteral("disconnectVpn"));
    // The fake Vpn shows the tunnel stopped, as the service would.
    if (auto* vpn = qobject_cast<FakeVpn*>(VpnFacade::instance())) vpn->enter(VpnFacade::Disconnected);
}

QCoro::Task<> FakeSettingsBridge::signOutAccount() { co_await enter(QStringLiteral("signOutAccount")); }

QCoro::Task<> FakeSettingsBridge::setProxyMode(bool on)
{
    co_await enter(QStringLiteral("setProxyMode"), on ? QStringLiteral("true") : QStringLiteral("false"));
    if (auto* vpn = qobject_cast<FakeVpn*>(VpnFacade::instance())) vpn->setProxyModeState(on);
}

QCoro::Task<> FakeSettingsBridge::setTlsFragmentOff(bool on)
{
    co_await enter(QStringLiteral("setTlsFragmentOff"), on ? QStringLiteral("true") : QStringLiteral("false"));
    setTlsFragmentOffValue(on);
}

QCoro::Task<ElevationFacts> FakeSettingsBridge::elevationFacts()
{
    co_await nextTurn();
    ElevationFacts facts;
    facts.taskExists = m_taskExists;
    facts.trustedLocation = m_trusted;
    facts.canElevate = m_canElevate;
    co_return facts;
}

ElevatedTaskSetup FakeSettingsBridge::elevationAnswer(bool on) const
{
    ElevatedTaskSetup setup;
    const QString status = m_elevationResult.value(QStringLiteral("status"), on ? QStringLiteral("registered") : QStringLiteral("removed")).toString();
    setup.status = status == QLatin1String("registered") ? ElevatedTaskStatus::registered
                   : status == QLatin1String("removed")  ? ElevatedTaskStatus::removed
                   : status == QLatin1String("declined") ? ElevatedTaskStatus::declined
                                                         : ElevatedTaskStatus::failed;
    setup.detail = m_elevationResult.value(QStringLiteral("detail"), QStringLiteral("ok")).toString();
    return setup;
}

QCoro::Task<ElevatedTaskSetup> FakeSettingsBridge::setupElevation()
{
    co_await enter(QStringLiteral("setupElevation"));
    const ElevatedTaskSetup setup = elevationAnswer(true);
    if (setup.status == ElevatedTaskStatus::registered) m_taskExists = true;
    co_return setup;
}

QCoro::Task<ElevatedTaskSetup> FakeSettingsBridge::removeElevation()
{
    co_await enter(QStringLiteral("removeElevation"));
    const ElevatedTaskSetup setup = elevationAnswer(false);
    if (setup.status == ElevatedTaskStatus::removed) m_taskExists = false;
    co_return setup;
}

QCoro::Task<> FakeSettingsBridge::reinstallForAllUsers() { co_await enter(QStringLiteral("reinstallForAllUsers")); }

QCoro::Task<QList<RunningProcess>> FakeSettingsBridge::runningPrograms()
{
    record(QStringLiteral("runningPrograms"));
    if (m_holdPrograms) {
        const int generation = m_generation;
        m_programsWaiting = true;
        co_await qCoro(this, &FakeSettingsBridge::programsReleased);
        if (generation != m_generation) co_return {};
    } else {
        co_await nextTurn();
    }
    QList<RunningProcess> out;
    for (const QVariant& v : std::as_const(m_programs)) {
        const QVariantMap m = v.toMap();
        out.append({m.value(QStringLiteral("name")).toString(), m.value(QStringLiteral("hasWindow")).toBool()});
    }
    co_return out;
}

QCoro::Task<std::optional<QString>> FakeSettingsBridge::pickProgramFile()
{
    co_await enter(QStringLiteral("pickProgramFile"));
    if (m_pickedFile.isEmpty()) co_return std::nullopt;
    co_return m_pickedFile;
}
