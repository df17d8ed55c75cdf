#include "qml_update_live.h"

#include <QDebug>
#include <QPointer>

#include "core/async.h"
#include "navigator.h"
#include "core/clock.h"
#include "privacy/recovery_tracker.h"
#include "storage/storage_service.h"
#include "update/update_service.h"
#include "windows/windows_system_proxy.h"

namespace {
void updateDebugLine(const QString& line) { qDebug().noquote() << line; }

Json recoveryProps(RecoveryPath path, RecoveryOutcome outcome, const QString& detail)
{
    RecoveryEvent event;
    event.path = path;
    event.outcome = outcome;
    event.detail = detail;
    return event.props();
}
}

LiveUpdate::LiveUpdate(UpdateService& update, StorageService& storage, TrackEvent track, Clock& clock, QObject* parent)
    : UpdateFacade(parent), m_update(update), m_storage(storage), m_track(std::move(track)), m_clock(clock)
{
    makeDownloader = [&clock] { return std::make_unique<InstallerDownloadService>(clock); };
    readInstall = [] { return readAllUsersInstall(); };
    launchingUserSid = [] { return UserSessionResolver::launchingUserSid(); };
    m_update.addListener([this] { follow(); }, this);
    follow();
}

LiveUpdate::~LiveUpdate() = default;

QString LiveUpdate::webBase() const { return siteBase ? siteBase() : UpdateFacade::webBase(); }

void LiveUpdate::follow()
{
    Offer offer;
    if (const auto& result = m_update.lastResult()) {
        offer.hasResult = true;
        offer.showBanner = m_update.shouldShowBanner();
        offer.latest = result->latest;
        offer.changelog = result->changelogRu;
        offer.hasInstaller = result->hasInstaller();
        offer.canDownload = !result->windowsUrl.isEmpty();
        offer.needsAdmin = InstallerDownloadService::installNeedsAdmin();
    }
    setOffer(offer);
}

void LiveUpdate::dismiss() { startDetached(m_update.dismissCurrent(), QStringLiteral("обновление: позже")); }

void LiveUpdate::startUpdate()
{
    if (phase() != Phase::Idle || !m_update.lastResult() || !m_update.lastResult()->hasInstaller()) return;
    startDetached(silentUpdate(), QStringLiteral("обновление"));
}

QCoro::Task<> LiveUpdate::silentUpdate()
{
    setPhase(Phase::Downloading);
    setStatus({});
    const UpdateCheckResult result = *m_update.lastResult();
    if (!m_downloader) m_downloader = makeDownloader();
    QPointer<LiveUpdate> self(this);
    std::function<void(const DownloadStatus&)> onStatus = [self](const DownloadStatus& s) {
        if (self) self->setStatus(s);
    };
    const InstallOptions options;
    const std::optional<InstallerError> error =
        co_await downloadAndLaunchInstaller(*m_downloader, onStatus, result, m_storage, m_track, options, m_clock);
    if (!self) co_return;
    if (!error) {
        setPhase(Phase::Installing);
        if (shutdown) co_await shutdown();
        co_return;
    }
    setPhase(Phase::Idle);
    showSnack(error->message, 8000, true);
}

void LiveUpdate::reinstallForAllUsers()
{
    if (m_reinstallRunning) return;
    startDetached(reinstall(), QStringLiteral("переустановка для всех"));
}

std::optional<QString> LiveUpdate::oldUserSid()
{
    try {
        const std::optional<QString> sid = launchingUserSid ? launchingUserSid() : std::nullopt;
        if (!sid) {
            updateDebugLine(QStringLiteral("install_flow: учётная запись не определилась, установщик ищет прежнюю копию в своей ветке"));
            return std::nullopt;
        }
        if (!isUserSid(*sid)) {
            updateDebugLine(QStringLiteral("install_flow: SID не обычной учётной записи, не передаём"));
            return std::nullopt;
        }
        return sid;
    } catch (const std::exception& e) {
        updateDebugLine(QStringLiteral("install_flow: SID не определился: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
}

QCoro::Task<> LiveUpdate::reinstall()
{
    if (m_reinstallRunning) co_return;
    m_reinstallRunning = true;
    QPointer<LiveUpdate> self(this);
    if (!m_update.lastResult()) {
        try {
            co_await m_update.pollNow();
        } catch (...) {
            swallowed(QStringLiteral("переустановка: манифест"), std::current_exception());
        }
        if (!self) co_return;
    }
    const ReinstallPlan plan = decideReinstallPlan(m_update.lastResult());
    if (plan != ReinstallPlan::go) {
        m_reinstallRunning = false;
        if (m_track)
            m_track(QStringLiteral("recovery_path"), recoveryProps(RecoveryPath::adminRestart, RecoveryOutcome::failed,
                                                                   QStringLiteral("reinstall_all_") + reinstallPlanName(plan)));
        showSnack(QStringLiteral("Не получилось начать установку. Скачайте установщик с сайта и выберите «Для всех пользователей»."),
                   10000, true);
        co_return;
    }
    const UpdateCheckResult result = *m_update.lastResult();
    const AllUsersInstallSnapshot before = readInstall();
    struct Run {
        DownloadStatus status;
        bool launched = false;
        bool finishedInWindow = false;
    };
    auto run = std::make_shared<Run>();
    setReinstall(true, {}, false);
    if (Navigator* nav = Navigator::instance(); nav && nav->hasContext()) nav->open(Route::ReinstallProgressDialog);
    std::unique_ptr<InstallerDownloadService> service = makeDownloader();

    InstallOptions options;
    options.expectProgramFiles = true;
    options.extraArgs = reinstallForAllArgs(oldUserSid());
    options.watchExit = true;
    options.onLaunched = [self, run] {
        run->launched = true;
        if (self) self->setReinstall(true, run->status, true);
    };
    options.onFinishedInWindow = [run] { run->finishedInWindow = true; };
    std::function<void(const DownloadStatus&)> onStatus = [self, run](const DownloadStatus& s) {
        run->status = s;
        if (self) self->setReinstall(true, s, run->launched);
    };
    const std::optional<InstallerError> error =
        co_await downloadAndLaunchInstaller(*service, onStatus, result, m_storage, m_track, options, m_clock);
    if (!self) co_return;
    m_reinstallRunning = false;

    if (error && error->kind != InstallerErrorKind::exitedEarly) {
        setReinstall(false, {}, false);
        showSnack(error->message, 8000, true);
        co_return;
    }
    if (!error && !run->finishedInWindow) {
        if (m_track)
            m_track(QStringLiteral("recovery_path"), recoveryProps(RecoveryPath::adminRestart, RecoveryOutcome::launched,
                                                                   QStringLiteral("reinstall_all_launched")));
        if (shutdown) co_await shutdown();
        co_return;
    }
    const int code = error ? error->exitCode.value_or(-1) : 0;
    const AllUsersInstallSnapshot after = readInstall();
    const AllUsersInstallCheck check = decideAllUsersInstall(after, before, result.latest);
    const ReinstallEarlyExitView view = decideEarlyExitView(code, check);
    setReinstall(false, {}, false);
    switch (view) {
    case ReinstallEarlyExitView::installed:
        try {
            co_await clearRecoveryMarker(m_storage);
        } catch (...) {
            swallowed(QStringLiteral("переустановка: снять отметку"), std::current_exception());
        }
        if (m_track)
            m_track(QStringLiteral("recovery_path"), recoveryProps(RecoveryPath::adminRestart, RecoveryOutcome::completed,
                                                                   QStringLiteral("reinstall_all_finished_in_window")));
        if (self)
            showSnack(QStringLiteral("Установлено для всех. Закройте это окно (значок у часов → «Выйти») и откройте Тревалун "
                                      "из меню «Пуск»."),
                       15000, false);
        break;
    case ReinstallEarlyExitView::unverified:
        updateDebugLine(QStringLiteral("install_flow: код 0, проверка «для всех»: ") + toString(check));
        if (m_track)
            m_track(QStringLiteral("recovery_path"), recoveryProps(RecoveryPath::adminRestart, RecoveryOutcome::launched,
                                                                   QStringLiteral("reinstall_all_finished_unverified")));
        showSnack(QStringLiteral("Не удалось проверить установку. Если Тревалун есть в меню «Пуск» — откройте его оттуда; если "
                                  "нет — нажмите «Переустановить для всех» снова или скачайте установщик с сайта."),
                   15000, true);
        break;
    case ReinstallEarlyExitView::noPermission:
        showSnack(QStringLiteral("Без разрешения Windows установить для всех не получится. Приложение и подключение работают как "
                                  "прежде."),
                   10000, true);
        break;
    case ReinstallEarlyExitView::notFinished:
        showSnack(QStringLiteral("Установка не завершилась. Приложение и подключение работают как прежде — нажмите "
                                  "«Переустановить для всех» снова или скачайте установщик с сайта."),
                   10000, true);
        break;
    }
}
