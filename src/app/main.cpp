// Composition root: decides what this process is (a worker of the elevated start, a second
// instance that hands its request over, or the client), then builds every service once and
// opens the window.
#include <QApplication>
#include <QDebug>
#include <QEventLoop>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>
#include <exception>
#include <optional>

#include "automation_hook.h"

#include "app_services.h"
#include "instance_start.h"
#include "core/dev_override.h"
#include "elevation/elevated_task.h"
#include "file_dialog.h"
#include "qml_module.h"
#include "tray_service.h"
#include "core/async.h"
#include "windows/windows_admin.h"

Q_IMPORT_QML_PLUGIN(TrevalunePlugin)

namespace {
// Runs the event loop until the task is done; its error reaches the caller.
template <class T> T awaitBlocking(QCoro::Task<T> task)
{
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    QEventLoop loop;
    auto run = [&]() -> QCoro::Task<> {
        try {
            out = co_await std::move(task);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = run();
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

void awaitBlocking(QCoro::Task<> task)
{
    auto wrapped = [](QCoro::Task<> inner) -> QCoro::Task<bool> {
        co_await std::move(inner);
        co_return true;
    };
    awaitBlocking(wrapped(std::move(task)));
}
}

int main(int argc, char* argv[])
{
    // the window toolkit
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trevalune"));
    QApplication::setOrganizationName(QStringLiteral("Trevalune"));
    QmlModule::useStyle();
    // The toolkit's own dialogs speak Russian like the window.
    if (!installToolkitTranslations(app)) qInfo().noquote() << "translations: qtbase_ru.qm not found";
    const QStringList args = app.arguments();

    // worker switches of the elevated start: the first that matches runs and ends the process
    if (const std::optional<int> code = awaitBlocking(ElevatedTask::runWorkerSwitches(args.mid(1)))) return *code;

    // the deep link and the lock: a later start hands its request over and ends
    SingleInstanceLock instanceLock;
    const InstanceStart instance = InstanceStart::runBlocking(instanceLock, args);
    if (instance.exitCode) return *instance.exitCode;
    // Later starts are answered from here on; their URIs wait for the services.
    EarlyUris earlyUris(instanceLock);
    const bool afterElevation = args.contains(QStringLiteral("--after-elevation"));

    // the elevated relaunch through the scheduled task (or the port handed to its copy)
    if (instance.acquired && !afterElevation
        && InstanceStart::handOverBlocking(instanceLock, instance, earlyUris, WindowsAdmin::isElevated()))
        return 0;
    StartValues values{.arguments = args,
                       .afterElevation = afterElevation,
                       .uri = instance.uri,
                       .lockAcquired = instanceLock.isHeld(),
                       .lockWaitMs = instance.lockWaitMs};

    const bool devBuild = DevOverride::active();
    if (devBuild)
        qWarning().noquote() << "development overrides active (" + DevOverride::activeVariables().join(QStringLiteral(", "))
                                    + "): backend, certificates and signing keys come from the environment";

    // every service once, wired; later instances' URIs reach them from now on
    AppServices services(values);
    services.exposeToQml();
    services.quitOnEndRequests();
    earlyUris.deliverTo([&services](const QUrl& uri) { services.onForwardedUri(uri); });

    // the window
    QQmlApplicationEngine engine;
    QmlModule::prepare(engine);
    services.installErrorHooks(engine);
    engine.load(QmlModule::rootUrl());
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());

    // the stored state loads once the window is on screen; --print-first-frame says when (benchmarks)
    services.startAfterFirstFrame(window, args.contains(QStringLiteral("--print-first-frame")));
    if (devBuild && window) window->setTitle(window->title() + QStringLiteral(" — сборка для разработки"));

    // The notification-area icon and the close policy (dead icons of killed runs go first).
    if (window) startDetached(services.startTray(window), QStringLiteral("трей"));

    // --screenshot FILE: render the first frame to FILE and quit (used by tests and CI).
    const int shot = args.indexOf(QStringLiteral("--screenshot"));
    if (shot >= 0 && shot + 1 < args.size()) {
        const QString file = args.at(shot + 1);
        QTimer::singleShot(1500, window, [window, file]() {
            const bool ok = window->grabWindow().save(file);
            QCoreApplication::exit(ok ? 0 : 2);
        });
    }
    // --automation SOCKET: driven by an end-to-end test (development builds only).
    if (Automation::asked(args) && !Automation::start(window, args, {services.tray()})) return 2;
    const int code = app.exec();
    try {
        awaitBlocking(services.shutdown());
    } catch (const std::exception& e) {
        qWarning().noquote() << "main: shutdown failed: " + QString::fromUtf8(e.what());
    }
    return code;
}
