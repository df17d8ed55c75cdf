/*
 * Connects the settings screen to the running services in both directions. Requests are passed on
 * to the service concerned, and exceptions from awaited ones travel back to the caller. State
 * comes the other way: a change in the auth, VPN or support service calls follow(), which copies
 * the current values into the bridge's properties.
 */
#include "qml_settings_live.h"

#include <QPointer>

#include "account/account_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "file_dialog.h"
#include "platform/platform.h"
#include "support/support_chat_service.h"
#include "telemetry/telemetry_service.h"

// The services are held by reference and must outlive this object.
LiveSettingsBridge::LiveSettingsBridge(AuthService& auth, AccountService& account, VpnService& vpn,
                                       TelemetryService& telemetry, SupportChatService& support, QObject* parent)
    : SettingsBridge(parent), m_auth(auth), m_account(account), m_vpn(vpn), m_telemetry(telemetry), m_support(support)
{
    // Kept in a replaceable function, so another way of choosing a file can be put in after
    // construction.
    openProgramFile = [] { return chooseOneFile(QStringLiteral("Выберите программу"), QStringLiteral("Программы (*.exe)")); };
    m_auth.addListener([this] { follow(); }, this);
    m_vpn.addListener([this] { follow(); }, this);
    m_support.addListener([this] { follow(); }, this);
    const platform::PackageInfo package = platform::packageInfo();
    // Version "1.4.0" with build "27" gives "1.4.0+27"; without a build number the plus is left
    // out, and without a version no text is set.
    if (!package.version.isEmpty())
        setVersionText(package.buildNumber.isEmpty() ? package.version : package.version + QLatin1Char('+') + package.buildNumber);
    // Fills the properties at once instead of waiting for the first change in a service.
    follow();
}

// Reads all three services whichever one called, so the listeners need not say what changed.
void LiveSettingsBridge::follow()
{
    setUser(m_auth.user());
    setSupportUnread(static_cast<int>(m_support.unreadTotal()));
    const ConnectionState v = m_vpn.state();
    // No port is passed on as 0.
    setLocalProxyPort(v.localProxyPort.value_or(0));
    setTlsFragmentOffValue(v.tlsFragmentOff);
}

QCoro::Task<> LiveSettingsBridge::changePassword(QString newPassword, QString oldPassword)
{
    co_await m_account.changePassword(newPassword, oldPassword);
}

QCoro::Task<> LiveSettingsBridge::sendAnalyticsConsent(bool accepted) { co_await m_account.setAnalyticsConsent(accepted); }
void LiveSettingsBridge::clearTelemetryQueue() { m_telemetry.clearQueue(); }
void LiveSettingsBridge::track(const QString& type, const Json& props) { m_telemetry.track(type, props); }
QCoro::Task<> LiveSettingsBridge::disconnectVpn() { co_await m_vpn.disconnect(); }
QCoro::Task<> LiveSettingsBridge::signOutAccount() { co_await m_auth.signOut(); }
QCoro::Task<> LiveSettingsBridge::setProxyMode(bool on) { co_await m_vpn.setProxyMode(on); }
QCoro::Task<> LiveSettingsBridge::setTlsFragmentOff(bool on) { co_await m_vpn.setTlsFragmentOff(on); }
// Returns without waiting; the caller does not learn how the reconnect ended.
void LiveSettingsBridge::reconnectVpn() { startDetached(m_vpn.reconnect(), QStringLiteral("переподключение")); }

QCoro::Task<ElevationFacts> LiveSettingsBridge::elevationFacts()
{
    ElevationFacts facts;
    facts.taskExists = co_await ElevatedTask::exists();
    // Only an existing task is synced, and that finishes before the remaining facts are gathered.
    if (facts.taskExists) co_await ElevatedTask::syncRegistered();
    facts.trustedLocation = ElevatedTask::isTrustedLocation();
    facts.canElevate = co_await ElevatedTask::canElevate();
    co_return facts;
}

QCoro::Task<ElevatedTaskSetup> LiveSettingsBridge::setupElevation() { co_return co_await ElevatedTask::setupWithPrompt(); }
QCoro::Task<ElevatedTaskSetup> LiveSettingsBridge::removeElevation() { co_return co_await ElevatedTask::removeWithPrompt(); }

QCoro::Task<> LiveSettingsBridge::reinstallForAllUsers()
{
    if (reinstall) co_await reinstall();
}

QCoro::Task<QList<RunningProcess>> LiveSettingsBridge::runningPrograms() { co_return co_await RunningProcesses::list(); }

QCoro::Task<std::optional<QString>> LiveSettingsBridge::pickProgramFile()
{
    // Calling an empty std::function would throw, so a missing dialog is answered like no choice.
    if (!openProgramFile) co_return std::nullopt;
    co_return co_await openProgramFile();
}
