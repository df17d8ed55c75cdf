// Composition root: builds every service once and opens the window.
#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include "automation_hook.h"

#include "app_services.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Trevalune"));
    QApplication::setOrganizationName(QStringLiteral("Trevalune"));
    QQuickStyle::setStyle(QStringLiteral("Material"));

    AppServices services;
    services.start();

    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("app"), &services);
    engine.load(QUrl(QStringLiteral("qrc:/Main.qml")));
    if (engine.rootObjects().isEmpty()) return 1;

    // --screenshot FILE: render the first frame to FILE and quit (used by tests and CI).
    const QStringList args = app.arguments();
    const int shot = args.indexOf(QStringLiteral("--screenshot"));
    if (shot >= 0 && shot + 1 < args.size()) {
        auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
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
