/*
 * Backs the home screen with the live services: a notification from one of them rebuilds the whole
 * HomeState, and user actions go the other way as thin forwards. The larger part is the restart
 * with administrator rights, whose order of steps is kept apart from the system calls, which
 * arrive as hooks. It stores a recovery marker, tries the elevated task, and falls back to a shell
 * restart. The marker stays when an elevated copy takes over and is cleared on the slow and failed
 * endings. Results travel back as a snack text and as telemetry events.
 */
#include "qml_home_live.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include "account/auth_service.h"
#include "connection/connection_history_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/swallowed.h"
#include "profiles/profiles_service.h"
#include "storage/singbox_paths.h"
#include "storage/storage_service.h"
#include "telemetry/telemetry_service.h"
#include "windows/windows_admin.h"

namespace {

// Task setup events are built here too and share the adminRestart path, so the detail prefix
// ("shell_" or "task_setup_") is what tells them apart.
RecoveryEvent adminEvent(RecoveryOutcome outcome, const QString& detail)
{
    RecoveryEvent e;
    e.path = RecoveryPath::adminRestart;
    e.outcome = outcome;
    e.detail = detail;
    return e;
}

}

// The hooks are taken by value so that the coroutine owns them across its waits. A handed-over
// ending means that another copy has been started; closing this one is left to the caller.
QCoro::Task<AdminRestartOutcome> restartElevated(AdminRestartHooks hooks)
{
    // Stored before any launch, so that a copy started below can already find it.
    co_await hooks.storeMarker();
    InstanceLockPort* lock = hooks.lock();
    bool taskRoute = false;
    // The task route needs the instance lock to pass on, so without one it is skipped. Whether
    // elevation is possible is asked only once the task is known to exist.
    if (lock) {
        const bool exists = co_await hooks.taskExists();
        if (exists) taskRoute = co_await hooks.canElevate();
    }
    std::optional<TaskRelaunch> relaunch;
    if (taskRoute) {
        relaunch = co_await hooks.relaunch(*lock);
        // Drained before the result is looked at, so the events are sent whichever way the
        // relaunch ended.
        for (const RecoveryEvent& e : hooks.drainEvents()) hooks.track(e);
    }
    // Ends here rather than going on to the shell restart, since the copy already asked for may
    // still appear. If the task route was not taken, the optional is empty and matches neither
    // comparison, which leads to the shell restart.
    if (relaunch == TaskRelaunch::unconfirmed) {
        co_await hooks.clearMarker();
        co_return AdminRestartOutcome{AdminRestartEnd::slow,
                                      QStringLiteral("Запуск с правами занимает дольше обычного. Если окно не появится, нажмите ещё раз.")};
    }
    if (relaunch == TaskRelaunch::relaunched) co_return AdminRestartOutcome{AdminRestartEnd::handedOver, {}};
    const long long code = hooks.shellRestart();
    // Codes above 32 count as started. Code 5 is reported as declined with detail "shell_5";
    // another low code, say 2, as failed with "shell_2".
    if (code > 32) co_return AdminRestartOutcome{AdminRestartEnd::handedOver, {}};
    co_await hooks.clearMarker();
    hooks.track(adminEvent(code == 5 ? RecoveryOutcome::declined : RecoveryOutcome::failed, QStringLiteral("shell_") + QString::number(code)));
    co_return AdminRestartOutcome{AdminRestartEnd::failed,
                                  QStringLiteral("Не удалось перезапустить с правами администратора. Закройте программу и "
                                                 "запустите её правой кнопкой → «Запуск от имени администратора».")};
}

// Starts from failed, so a status not named here is reported as a failure. Removing the task
// counts as completed, just like registering it.
RecoveryEvent taskSetupEvent(const ElevatedTaskSetup& setup)
{
    RecoveryOutcome outcome = RecoveryOutcome::failed;
    if (setup.status == ElevatedTaskStatus::registered || setup.status == ElevatedTaskStatus::removed) outcome = RecoveryOutcome::completed;
    else if (setup.status == ElevatedTaskStatus::declined) outcome = RecoveryOutcome::declined;
    return adminEvent(outcome, QStringLiteral("task_setup_") + setup.detail);
}

// An empty text means success, and enableAlways() relies on that to choose its result. The failed
// status leaves the switch for the shared text at the end.
QString taskSetupSnack(const ElevatedTaskSetup& setup)
{
    switch (setup.status) {
    case ElevatedTaskStatus::registered:
    case ElevatedTaskStatus::removed: return {};
    case ElevatedTaskStatus::declined: return QStringLiteral("Без разрешения Windows включить не получится.");
    case ElevatedTaskStatus::failed: break;
    }
    return QStringLiteral("Не удалось включить. Можно перезапустить кнопкой выше.");
}

LiveHome::LiveHome(VpnService& vpn, AuthService& auth, ProfilesService& profiles, ConnectionHistoryService& history,
                   StorageService& storage, TelemetryService& telemetry, Clock& clock, QObject* parent)
    : HomeFacade(parent), m_vpn(vpn), m_auth(auth), m_profiles(profiles), m_history(history), m_storage(storage),
      m_telemetry(telemetry), m_clock(clock), m_exit([] { QCoreApplication::exit(0); })
{
    m_vpn.addListener([this] { follow(); }, this);
    m_auth.addListener([this] { follow(); }, this);
    m_profiles.addListener([this] { follow(); }, this);
    m_history.addListener([this] { follow(); }, this);
    // The listeners bring later changes only; this call builds the first state.
    follow();
}

// Builds a fresh state from the services each time instead of patching the old one, so it does not
// matter which of them notified. The connection fields come from one local copy and therefore
// belong together.
void LiveHome::follow()
{
    HomeState s;
    const ConnectionState v = m_vpn.state();
    // Both flags are false in the other statuses, so "not connected" does not mean "error".
    s.connected = v.status == VpnStatus::connected;
    s.error = v.status == VpnStatus::error;
    s.profile = v.profile;
    s.serverOnlyMode = v.serverOnlyMode;
    s.manifest = m_profiles.profiles();
    s.user = m_auth.user();
    s.rollbackMode = v.smartRollbackMode;
    s.askedMode = v.askedMode;
    s.servedMode = v.servedMode;
    s.substitutionDismissed = v.substitutionNoticeDismissed;
    s.manualOutboundTag = v.manualOutboundTag;
    s.countryOutboundTag = v.countryOutboundTag;
    s.pickedCountry = v.pickedCountry;
    s.availableCountries = v.availableCountries;
    s.countriesLoading = v.countriesLoading;
    s.latencies = v.outboundLatencies;
    s.lastLatencyAt = v.lastLatencyAt;
    s.needsAdmin = v.needsAdmin;
    s.tlsFragmentUnsupported = v.tlsFragmentUnsupported;
    s.tlsFragmentOff = v.tlsFragmentOff;
    s.tlsSuggestionDismissed = v.tlsFragmentSuggestionDismissed;
    s.proxyFallbackSuggested = v.proxyFallbackSuggested;
    s.hours = m_history.hours();
    s.currentHour = m_history.currentHour();
    setState(s);
}

QDateTime LiveHome::now() const { return m_clock.nowUtc(); }

void LiveHome::refreshUser() { startDetached(m_auth.refreshUser(), QStringLiteral("выбор профиля: данные аккаунта")); }
void LiveHome::reportSkippedProfiles(const QStringList& labels) { m_vpn.reportSkippedProfiles(labels); }
void LiveHome::selectProfile(VpnProfile profile) { m_vpn.selectProfile(profile); }
void LiveHome::selectProfileByMode(const QString& mode) { m_vpn.selectProfileByMode(mode); }
void LiveHome::dismissSubstitution() { m_vpn.dismissProfileSubstitutionNotice(); }
void LiveHome::dismissTlsSuggestion() { m_vpn.dismissTlsFragmentSuggestion(); }
void LiveHome::dismissProxySuggestion() { m_vpn.dismissProxyFallbackSuggestion(); }

void LiveHome::openLogs()
{
    const QString folder = SingboxPaths::logsDir();
#ifdef Q_OS_WIN
    // The path is handed to explorer.exe with backslashes: C:/data/logs becomes C:\data\logs. The
    // replacement works on a copy, as it edits the string in place.
    if (!QProcess::startDetached(QStringLiteral("explorer.exe"), {QString(folder).replace(QLatin1Char('/'), QLatin1Char('\\'))}))
        swallowed(QStringLiteral("папка логов не открылась"), folder);
#else
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder))) swallowed(QStringLiteral("папка логов не открылась"), folder);
#endif
}

QCoro::Task<> LiveHome::refreshLatencies() { return m_vpn.refreshLatencies(); }
QCoro::Task<std::optional<ProxySelectorState>> LiveHome::fetchManualOutboundList() { return m_vpn.fetchManualOutboundList(); }
QCoro::Task<bool> LiveHome::selectManualOutbound(QString tag) { return m_vpn.selectManualOutbound(tag); }
QCoro::Task<bool> LiveHome::selectCountryOutbound(QString tag) { return m_vpn.selectCountryOutbound(tag); }
QCoro::Task<> LiveHome::pickCountry(QString tag) { return m_vpn.pickCountry(tag); }
QCoro::Task<> LiveHome::prefetchCountries() { return m_vpn.prefetchCountries(); }
// This and setProxyModeOn() go one way only: they pass a fixed true, and neither can undo the
// setting.
QCoro::Task<> LiveHome::setTlsFragmentOff() { return m_vpn.setTlsFragmentOff(true); }
QCoro::Task<> LiveHome::setProxyModeOn() { return m_vpn.setProxyMode(true); }
QCoro::Task<> LiveHome::connectVpn() { return m_vpn.connect(); }

// Gathers three facts about the elevated task and turns them into at most one offer. The waits may
// outlast this object, so it is checked before the offer is set.
QCoro::Task<> LiveHome::checkAdminOffer()
{
    QPointer<LiveHome> self(this);
    const bool exists = co_await ElevatedTask::exists();
    const bool trusted = ElevatedTask::isTrustedLocation();
    const bool canElevate = co_await ElevatedTask::canElevate();
    if (!self) co_return;
    const ElevatedStartUi ui = ElevatedTask::decideElevatedStartUi(trusted, exists, canElevate);
    // The toggle is offered only while no task exists, and the reinstall only if a function for it
    // was supplied. With the toggle chosen and the task present, both flags are false.
    setAdminOffer(ui == ElevatedStartUi::toggle && !exists, ui == ElevatedStartUi::reinstallOffer && reinstall != nullptr);
}

QCoro::Task<> LiveHome::reinstallForAllUsers()
{
    if (reinstall) co_await reinstall();
}

// The hooks capture the services rather than this object, so a restart under way keeps working if
// LiveHome goes; the services themselves must outlive it.
AdminRestartHooks LiveHome::adminHooks()
{
    AdminRestartHooks h;
    StorageService& storage = m_storage;
    Clock& clock = m_clock;
    TelemetryService& telemetry = m_telemetry;
    // This lambda is a coroutine whose captures live in the lambda object, so that object must
    // last until the wait ends; restartElevated() keeps it in its own frame.
    h.storeMarker = [&storage, &clock]() -> QCoro::Task<> {
        RecoveryMarker marker;
        marker.path = RecoveryPath::adminRestart;
        marker.startedAt = clock.nowUtc();
        co_await storeRecoveryMarker(storage, marker);
    };
    h.clearMarker = [&storage]() { return clearRecoveryMarker(storage); };
    // The lock pointer is copied when the hooks are made, so a lock set later is not seen by a
    // restart already running.
    h.lock = [lock = m_lock] { return lock; };
    h.taskExists = [] { return ElevatedTask::exists(); };
    h.canElevate = [] { return ElevatedTask::canElevate(); };
    h.relaunch = [](InstanceLockPort& lock) { return ElevatedTask::relaunchConfirmed(lock); };
    h.drainEvents = [] { return ElevatedTask::drainEvents(); };
    h.shellRestart = [] { return WindowsAdmin::restartAsAdminCode(); };
    h.track = [&telemetry](const RecoveryEvent& e) { telemetry.track(QStringLiteral("recovery_path"), e.props()); };
    return h;
}

// The slow and failed endings both return a failure carrying the snack text, and the program keeps
// running. After a hand-over the exit is put off by 150 ms so that the success can be returned
// first. The timer is tied to this object and does not fire if it is destroyed before then.
QCoro::Task<CallResult> LiveHome::restartAsAdmin()
{
    QPointer<LiveHome> self(this);
    const AdminRestartOutcome outcome = co_await restartElevated(adminHooks());
    if (outcome.end != AdminRestartEnd::handedOver) co_return CallResult::failure(QStringLiteral("error"), outcome.snack);
    // The elevated copy takes over; the marker stays for it to resolve.
    if (self) QTimer::singleShot(150, self.data(), [exit = m_exit] { exit(); });
    co_return CallResult::success();
}

QCoro::Task<CallResult> LiveHome::enableAlways()
{
    // Taken before the wait, so that nothing after it has to go through this object.
    TelemetryService& telemetry = m_telemetry;
    const ElevatedTaskSetup setup = co_await ElevatedTask::setupWithPrompt();
    // Tracked before the result is chosen, so declined and failed setups are reported as well.
    telemetry.track(QStringLiteral("recovery_path"), taskSetupEvent(setup).props());
    const QString snack = taskSetupSnack(setup);
    if (snack.isEmpty()) co_return CallResult::success({{QStringLiteral("restart"), true}});
    co_return CallResult::failure(QStringLiteral("error"), snack);
}
