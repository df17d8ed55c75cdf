#pragma once
// The install flow behind the update banner and the reinstall for all users: the recovery
// marker around a download, the verified download and start, the way out of the
// installer's path (disconnect, a pause, the tray icon, the window), and the decisions and
// texts of the machine-wide reinstall.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "core/json.h"
#include "update/all_users_install.h"
#include "update/installer_download_service.h"
#include "update/update_check_result.h"

class Clock;
class StorageService;

// Waits for the task at most ms on the clock: true when it completed in time. Its error
// reaches the caller; a task still running at the limit is left to finish on its own.
QCoro::Task<bool> awaitWithin(QCoro::Task<> task, qint64 ms, Clock& clock);

// The kind's name, or "exitedEarly_<code>" for an early end with a known code.
QString installerErrorDetail(const InstallerError& error);

enum class ReinstallPlan { go, noManifest, noInstaller, manifestOlder };
// "go", "no_manifest", "no_installer", "manifest_older"
QString reinstallPlanName(ReinstallPlan plan);
ReinstallPlan decideReinstallPlan(const std::optional<UpdateCheckResult>& result);

// "S-1-5-21-" or "S-1-12-1-" and then exactly four groups of 1 to 10 digits.
bool isUserSid(const QString& text);
// "/ALLUSERS", "/ELEVATEDSTART=1", "/REMOVEOLD=1", and "/OLDUSERSID=<sid>" for an ordinary account.
QStringList reinstallForAllArgs(const std::optional<QString>& sid);

enum class ReinstallEarlyExitView { installed, noPermission, unverified, notFinished };
// An installer that ended within the watch: its code and the machine-wide check.
ReinstallEarlyExitView decideEarlyExitView(int exitCode, AllUsersInstallCheck check);

using TrackEvent = std::function<void(const QString& event, const Json& props)>;

struct InstallOptions {
    bool expectProgramFiles = false;
    QStringList extraArgs;
    std::function<void()> onFinishedInWindow;
    std::function<void()> onLaunched;
    bool watchExit = false;
};

// The recovery marker, the download with its checks and the start; null when the installer
// started. The result must offer an installer. Never throws.
QCoro::Task<std::optional<InstallerError>> downloadAndLaunchInstaller(InstallerDownloadService& service,
                                                                      std::function<void(const DownloadStatus&)> onStatus,
                                                                      UpdateCheckResult result, StorageService& storage,
                                                                      TrackEvent track, InstallOptions options, Clock& clock);

// What getting out of the installer's way touches, in this order.
struct InstallShutdown {
    std::function<bool()> connectionIdle;         // the connection is disconnected
    std::function<QCoro::Task<>()> disconnect;
    std::function<QCoro::Task<>()> removeTrayIcon;
    std::function<void()> destroyWindow;          // close prevention off, then the window goes
};
// A disconnect of at most 15 s, 1.5 s, the tray icon, the window. Never throws.
QCoro::Task<> shutdownForInstaller(InstallShutdown steps, Clock& clock);
inline constexpr qint64 kInstallDisconnectLimitMs = 15000;
inline constexpr qint64 kInstallPauseMs = 1500;
