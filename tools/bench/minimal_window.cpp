// The reference for the start-up benchmark: the smallest Qt Quick Controls window in the
// client's style (one page, one button, the client's window size). Prints the wall-clock
// time of its first frame ("first-frame MS") and ends.
#include <QDateTime>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <cstdio>

int main(int argc, char* argv[])
{
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    width: 960
    height: 720
    visible: true
    Page {
        anchors.fill: parent
        Button {
            anchors.centerIn: parent
            text: "Кнопка"
        }
    }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&app]() {
        std::printf("first-frame %lld\n", (long long)QDateTime::currentMSecsSinceEpoch());
        std::fflush(stdout);
        QTimer::singleShot(100, &app, &QCoreApplication::quit);
    }, Qt::SingleShotConnection);
    return app.exec();
}
