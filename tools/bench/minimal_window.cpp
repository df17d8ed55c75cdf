// The reference for the start-up benchmark: the smallest Qt Quick Controls window in the
// client's style (one page, one button, the client's window size). Prints the wall-clock
// time of its first frame ("first-frame MS") and ends.
// With --clock it stays open and shows a clock of hours, minutes and seconds under the
// button, as the connected client shows its uptime: the reference for idle CPU, the cost of
// one frame a second.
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
    const bool clock = app.arguments().contains(QStringLiteral("--clock"));
    QQuickStyle::setStyle(QStringLiteral("Material"));
    QQmlApplicationEngine engine;
    engine.setInitialProperties({{QStringLiteral("clock"), clock}});
    engine.loadData(R"(
import QtQuick
import QtQuick.Controls
ApplicationWindow {
    id: window
    property bool clock: false
    property int seconds: 0
    width: 960
    height: 720
    visible: true
    Page {
        anchors.fill: parent
        Button {
            id: button
            anchors.centerIn: parent
            text: "Кнопка"
        }
        Label {
            visible: window.clock
            anchors.top: button.bottom
            anchors.horizontalCenter: button.horizontalCenter
            text: {
                const pad = n => n < 10 ? "0" + n : String(n)
                return pad(Math.floor(window.seconds / 3600)) + ":" + pad(Math.floor(window.seconds / 60) % 60) + ":"
                    + pad(window.seconds % 60)
            }
        }
    }
    Timer {
        running: window.clock
        interval: 1000
        repeat: true
        onTriggered: window.seconds++
    }
}
)");
    if (engine.rootObjects().isEmpty()) return 1;
    auto* window = qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) return 1;
    if (clock) return app.exec();
    QObject::connect(window, &QQuickWindow::frameSwapped, &app, [&app]() {
        std::printf("first-frame %lld\n", (long long)QDateTime::currentMSecsSinceEpoch());
        std::fflush(stdout);
        QTimer::singleShot(100, &app, &QCoreApplication::quit);
    }, Qt::SingleShotConnection);
    return app.exec();
}
