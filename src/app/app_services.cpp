#include "app_services.h"

#include "live_services.h"
#include "qml_services.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

#include "platform/sealed_file_store.h"
#include "backend/app_config_service.h"
#include "account/auth_service.h"
#include "backend/backend_host.h"
#include "connection/connection_history_service.h"
#include "connection/connectivity_policy.h"
#include "backend/device_headers.h"
#include "backend/device_id.h"
#include "connection/failure_reasons.h"
#include "profiles/profiles_service.h"
#include "storage/settings_service.h"
#include "storage/singbox_paths.h"
#include "engines/singbox_runner.h"
#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "engines/vpn_platform.h"
#include "connection/vpn_service.h"
#include "storage/xray_paths.h"
#include "engines/xray_runner.h"
#include "platform/connectivity.h"
#include "core/async.h"

AppServices::AppServices(QObject* parent) : QObject(parent)
{
    const QString dataDir = SingboxPaths::userDataDir();
    QDir().mkpath(dataDir);
    m_store = std::make_unique<SealedFileStore>(QDir(dataDir).filePath(QStringLiteral("secure_store.json")),
                                                makePlatformKeyProvider(QDir(dataDir).filePath(QStringLiteral("secure_store.key"))));
    m_storage = std::make_unique<StorageService>(*m_store);
    m_settings = std::make_unique<SettingsService>(*m_storage);
    m_host = std::make_unique<BackendHost>(*m_storage);
    m_auth = std::make_unique<AuthService>(*m_storage, *m_host);
    m_appConfig = std::make_unique<AppConfigService>(*m_storage);
    m_profiles = std::make_unique<ProfilesService>(*m_host, *m_storage, QStringLiteral("ru"));
    m_policy = std::make_unique<ConnectivityPolicyService>(*m_host);
    m_history = std::make_unique<ConnectionHistoryService>(*m_storage);

    SingboxRunner* singboxRunner = nullptr;
    if (const auto singbox = SingboxPaths::findSingboxExe()) {
        auto runner = std::make_unique<SingboxRunner>(*singbox);
        singboxRunner = runner.get();
        m_engine = std::move(runner);
    } else {
        m_engine = std::make_unique<MockVpnPlatform>();
    }
    if (const auto xray = XrayPaths::findXrayExe()) m_xray = std::make_unique<XrayRunner>(*xray);

    // The connection kinds follow the monitor's change stream.
    auto* monitor = new platform::ConnectivityMonitor(Clock::system(), {}, this);
    monitor->start();
    VpnServiceDeps deps{.auth = *m_auth, .host = *m_host, .storage = *m_storage, .mainEngine = *m_engine};
    deps.xray = m_xray.get();
    deps.history = m_history.get();
    deps.settings = m_settings.get();
    deps.appConfig = m_appConfig.get();
    deps.connectivityPolicy = m_policy.get();
    deps.profiles = m_profiles.get();
    deps.networkKind = [monitor] { return networkKindOf(monitor->kinds()); };
    deps.networkAvailable = [monitor] { return networkAvailableOf(monitor->kinds()); };
    m_vpn = std::make_unique<VpnService>(std::move(deps));
    if (singboxRunner)
        connect(singboxRunner, &SingboxRunner::observation, m_vpn.get(), &VpnService::onSingboxObservation);
    connect(monitor, &platform::ConnectivityMonitor::kindsChanged, m_vpn.get(),
            [this](const QStringList& kinds) { m_vpn->onConnectivityChanged(kinds); });

    m_auth->addListener([this] { m_vpn->onAuthChanged(); });
    m_profiles->addListener([this] { m_vpn->maybeAdoptServerDefault(); });

    m_startup = std::make_unique<StartupFacade>(nullptr);
    m_authView = std::make_unique<LiveAuth>(*m_auth, *m_vpn);
    m_vpnView = std::make_unique<LiveVpn>(*m_vpn);
    m_settingsView = std::make_unique<LiveSettings>(*m_settings);
}

void AppServices::exposeToQml()
{
    StartupFacade::provide(m_startup.get());
    AuthFacade::provide(m_authView.get());
    VpnFacade::provide(m_vpnView.get());
    SettingsFacade::provide(m_settingsView.get());
}

AppServices::~AppServices() = default;

void AppServices::start()
{
    auto boot = [](AppServices* self) -> QCoro::Task<> {
        try {
            const QStringList setAside = co_await self->m_store->setAsideIfDamaged();
            if (!setAside.isEmpty()) {
                qWarning().noquote() << "secure store damaged, set aside as" << setAside.join(QStringLiteral(", "));
                self->m_startup->setStoreNotice(QStringLiteral("Сохранённые данные были повреждены, поэтому вход сброшен. "
                                                               "Войдите снова. Повреждённый файл сохранён рядом: ")
                                                + QFileInfo(setAside.first()).fileName());
            }
        } catch (...) {
            swallowed(QStringLiteral("старт: проверка хранилища"), std::current_exception());
        }
        co_await DeviceId::ensure(*self->m_storage);
        co_await DeviceHeaders::ensure();
        co_await self->m_settings->bootstrap();
        co_await self->m_auth->bootstrap();
        startDetached(self->m_appConfig->bootstrap(), QStringLiteral("старт: настройки приложения"));
        startDetached(self->m_profiles->bootstrap(), QStringLiteral("старт: профили"));
        self->m_policy->bootstrap();
        startDetached(self->m_vpn->flushQueuedReports(), QStringLiteral("старт: очередь отчётов"));
        co_await self->m_history->bootstrap();
        co_await self->m_vpn->bootstrap();
        self->m_startup->setReady(true);
    };
    startDetached(boot(this), QStringLiteral("старт приложения"));
}

void AppServices::startAfterFirstFrame(QQuickWindow* window, bool printFirstFrame)
{
    if (!window) {
        start();
        return;
    }
    connect(window, &QQuickWindow::frameSwapped, this, [this, printFirstFrame]() {
        if (printFirstFrame) {
            std::fputs("first-frame\n", stdout);
            std::fflush(stdout);
        }
        // After the frame is on screen, not inside its swap.
        QTimer::singleShot(0, this, &AppServices::start);
    }, Qt::SingleShotConnection);
}
