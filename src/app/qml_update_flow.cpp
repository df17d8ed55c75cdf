#include "qml_update_flow.h"

#include <QCoroSignal>
#include <QDebug>
#include <QRegularExpression>
#include <memory>

#include "core/async.h"
#include "core/clock.h"
#include "privacy/recovery_tracker.h"
#include "storage/storage_service.h"

namespace {
void updateFlowDebugLine(const QString& line) { qDebug().noquote() << line; }

// Settles once: when the task ends or the time is up, whichever comes first.
class Settle : public QObject {
    Q_OBJECT
signals:
    void settled();
};

struct Within {
    bool done = false;
    std::exception_ptr error;
};
}

QCoro::Task<bool> awaitWithin(QCoro::Task<> task, qint64 ms, Clock& clock)
{
    auto state = std::make_shared<Within>();
    auto settle = std::make_shared<Settle>();
    bool timedOut = false;
    auto timer = clock.createTimer([&timedOut, settle] {
        timedOut = true;
        emit settle->settled();
    }, true);
    timer->start(ms);
    auto run = [](QCoro::Task<> t, std::shared_ptr<Within> s, std::shared_ptr<Settle> l) -> QCoro::Task<> {
        try {
            co_await std::move(t);
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        emit l->settled();
    };
    startDetached(run(std::move(task), state, settle), QStringLiteral("ожидание с пределом"));
    if (!state->done && !timedOut) co_await qCoro(settle.get(), &Settle::settled);
    timer->stop();
    if (state->done && state->error) std::rethrow_exception(state->error);
    co_return state->done;
}

QString installerErrorDetail(const InstallerError& error)
{
    if (error.kind == InstallerErrorKind::exitedEarly && error.exitCode)
        return QStringLiteral("exitedEarly_") + QString::number(*error.exitCode);
    return installerErrorKindName(error.kind);
}

QString reinstallPlanName(ReinstallPlan plan)
{
    switch (plan) {
    case ReinstallPlan::go: return QStringLiteral("go");
    case ReinstallPlan::noManifest: return QStringLiteral("no_manifest");
    case ReinstallPlan::noInstaller: return QStringLiteral("no_installer");
    case ReinstallPlan::manifestOlder: return QStringLiteral("manifest_older");
    }
    return {};
}

ReinstallPlan decideReinstallPlan(const std::optional<UpdateCheckResult>& result)
{
    if (!result) return ReinstallPlan::noManifest;
    if (!result->hasInstaller()) return ReinstallPlan::noInstaller;
    if (UpdateCheckResult::versionGreater(result->currentVersion, result->latest)) return ReinstallPlan::manifestOlder;
    return ReinstallPlan::go;
}

bool isUserSid(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("^S-1-(?:5-21|12-1)-[0-9]{1,10}-[0-9]{1,10}-[0-9]{1,10}-[0-9]{1,10}$"));
    return pattern.match(text).hasMatch();
}

QStringList reinstallForAllArgs(const std::optional<QString>& sid)
{
    QStringList args{QStringLiteral("/ALLUSERS"), QStringLiteral("/ELEVATEDSTART=1"), QStringLiteral("/REMOVEOLD=1")};
    if (sid && isUserSid(*sid)) args << QStringLiteral("/OLDUSERSID=") + *sid;
    return args;
}

ReinstallEarlyExitView decideEarlyExitView(int exitCode, AllUsersInstallCheck check)
{
    if (exitCode == 0)
        return check == AllUsersInstallCheck::installed ? ReinstallEarlyExitView::installed : ReinstallEarlyExitView::unverified;
    return check == AllUsersInstallCheck::notInstalled ? ReinstallEarlyExitView::noPermission : ReinstallEarlyExitView::notFinished;
}

QCoro::Task<std::optional<InstallerError>> downloadAndLaunchInstaller(InstallerDownloadService& service,
                                                                      std::function<void(const DownloadStatus&)> onStatus,
                                                                      UpdateCheckResult result, StorageService& storage,
                                                                      TrackEvent track, InstallOptions options, Clock& clock)
{
    std::optional<QString> lastHost;
    try {
        lastHost = co_await storage.readLastWorkingInstallerHost();
    } catch (...) {
        swallowed(QStringLiteral("обновление: прежний адрес загрузки"), std::current_exception());
    }

    RecoveryMarker marker;
    marker.path = RecoveryPath::updateInstall;
    marker.startedAt = clock.nowUtc();
    marker.target = result.latest;
    marker.expectProgramFiles = options.expectProgramFiles;
    try {
        co_await storeRecoveryMarker(storage, marker);
    } catch (...) {
        swallowed(QStringLiteral("обновление: отметка восстановления"), std::current_exception());
    }

    InstallerRunOptions run;
    run.installerUrl = result.installerUrl.value_or(QString());
    run.expectedSha256 = result.installerSha256.value_or(QString());
    run.mirrors = result.installerMirrors;
    run.lastWorkingHost = lastHost;
    run.watchExit = options.watchExit;
    run.extraArgs = options.extraArgs;
    run.onStatus = std::move(onStatus);
    run.onLaunched = options.onLaunched;
    run.onFinishedInWindow = options.onFinishedInWindow;
    StorageService* store = &storage;
    run.onWorkingHost = [store](const QString& host) {
        startDetached(store->writeLastWorkingInstallerHost(host), QStringLiteral("обновление: рабочий адрес загрузки"));
    };
    std::optional<InstallerError> error;
    try {
        error = co_await service.run(std::move(run));
    } catch (...) {
        swallowed(QStringLiteral("обновление: установщик"), std::current_exception());
        error = InstallerError::of(InstallerErrorKind::unexpected);
    }
    if (error) {
        try {
            co_await clearRecoveryMarker(storage);
        } catch (...) {
            swallowed(QStringLiteral("обновление: снять отметку"), std::current_exception());
        }
        RecoveryEvent event;
        event.path = RecoveryPath::updateInstall;
        event.outcome = RecoveryOutcome::failed;
        event.detail = installerErrorDetail(*error);
        if (track) track(QStringLiteral("recovery_path"), event.props());
    }
    co_return error;
}

QCoro::Task<> shutdownForInstaller(InstallShutdown steps, Clock& clock)
{
    try {
        if (steps.connectionIdle && !steps.connectionIdle() && steps.disconnect) {
            const bool inTime = co_await awaitWithin(steps.disconnect(), kInstallDisconnectLimitMs, clock);
            if (!inTime) updateFlowDebugLine(QStringLiteral("install_flow: pre-install disconnect failed: TimeoutException after 15 s"));
        }
    } catch (...) {
        updateFlowDebugLine(QStringLiteral("install_flow: pre-install disconnect failed: ") + errorText(std::current_exception()));
    }
    co_await clock.sleep(kInstallPauseMs);
    try {
        if (steps.removeTrayIcon) co_await steps.removeTrayIcon();
        if (steps.destroyWindow) steps.destroyWindow();
    } catch (...) {
        updateFlowDebugLine(QStringLiteral("install_flow: self-shutdown failed: ") + errorText(std::current_exception()));
    }
}

#include "qml_update_flow.moc"
