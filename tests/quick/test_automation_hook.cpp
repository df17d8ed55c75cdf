// The end-to-end tests' automation link, on a window of its own: a click lands where the
// next frame shows its item.
#include <QLocalServer>
#include <QLocalSocket>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>
#include <memory>

#include "automation_hook.h"

namespace {

// Two rows of a column, the second hidden until asked for: until the column lays it out,
// a row that has just appeared sits at the column's origin, over the first.
const char* const kWindow = R"(
import QtQuick
import QtQuick.Layouts
Window {
    ColumnLayout {
        width: 300
        spacing: 0
        MouseArea {
            objectName: "first"
            property int clicks: 0
            Layout.fillWidth: true
            Layout.preferredHeight: 60
            onClicked: clicks++
        }
        MouseArea {
            objectName: "late"
            property int clicks: 0
            visible: false
            implicitWidth: 300
            implicitHeight: 60
            Layout.fillWidth: true
            onClicked: clicks++
        }
    }
}
)";

}

class AutomationHookTest : public QObject {
    Q_OBJECT

private slots:
    void aClickJustAfterALayoutChangeLandsOnItsItem()
    {
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(kWindow, QUrl());
        std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow*>(component.create()));
        QVERIFY2(window, qPrintable(component.errorString()));

        QLocalServer server;
        QVERIFY(server.listen(QStringLiteral("automation-hook-test-%1").arg(QCoreApplication::applicationPid())));
        QVERIFY(Automation::start(window.get(), {QStringLiteral("--automation"), server.fullServerName()}));
        QVERIFY(server.waitForNewConnection(30000));
        QLocalSocket* link = server.nextPendingConnection();

        // The window is never shown, so no frame lays the column out between the two: the
        // click meets the scene as a frame ago on a busy machine.
        link->write(R"({"op":"set","object":"late","property":"visible","value":true})" "\n"
                    R"({"op":"click","object":"first"})" "\n");
        link->flush();
        QByteArray replies;
        QVERIFY(QTest::qWaitFor([&] {
            replies += link->readAll();
            return replies.count('\n') == 2;
        }, 30000));
        QCOMPARE(replies, QByteArray("{\"ok\":true}\n{\"ok\":true}\n"));

        auto* first = window->findChild<QQuickItem*>(QStringLiteral("first"));
        auto* late = window->findChild<QQuickItem*>(QStringLiteral("late"));
        QVERIFY(first && late);
        QCOMPARE(first->property("clicks").toInt(), 1);
        QCOMPARE(late->property("clicks").toInt(), 0);
    }
};

QTEST_MAIN(AutomationHookTest)
#include "test_automation_hook.moc"
