// Composition root: builds every service once and opens the window.
#include <QApplication>
#include <QDebug>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QPointer>
#include <QTimer>
#include <QtQml/QQmlExtensionPlugin>

#include "automation_hook.h"

#include "app_services.h"
#include "instance_start.h"
#include "core/dev_override.h"
#include "qml_module.h"

Q_IMPORT_QML_PLUGIN(TrevalunePlugin)

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trevalune"));
    QApplication::setOrganizationName(QStringLiteral("Trevalune"));
    QmlModule::useStyle();

    // One client per session: a later start hands its request to the running one and ends.
    SingleInstanceLock instanceLock;
    const InstanceStart instance = InstanceStart::runBlocking(instanceLock, app.arguments());
    if (instance.exitCode) return *instance.exitCode;
    QPointer<QWindow> mainWindow;
    InstanceStart::listenForwarded(instanceLock, [&mainWindow] { return mainWindow.data(); });

    const bool devBuild = DevOverride::active();
    if (devBuild)
        qWarning().noquote() << "development overrides active (" + DevOverride::activeVariables().join(QStringLiteral(", "))
                                    + "): backend, certificates and signing keys come from the environment";

    AppServices services;
    services.exposeToQml();

    QQmlApplicationEngine engine;
    QmlModule::prepare(engine);
    engine.load(QmlModule::rootUrl());
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    mainWindow = window;

    // The stored state loads once the window is on screen; --print-first-frame says when (benchmarks).
    const QStringList args = app.arguments();
    services.startAfterFirstFrame(window, args.contains(QStringLiteral("--print-first-frame")));
    if (devBuild && window) window->setTitle(window->title() + QStringLiteral(" — сборка для разработки"));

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
    if (Automation::asked(args) && !Automation::start(qobject_cast<QQuickWindow*>(engine.rootObjects().first()), args))
        return 2;
    return app.exec();
}
