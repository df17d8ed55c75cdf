import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// While the stored session is read; after a failed refresh it offers a fresh sign-in.
Page {
    id: screen
    objectName: "bootSplash"

    ColumnLayout {
        anchors.centerIn: parent
        width: Math.min(440, screen.width - 48)
        spacing: Theme.spaceM

        // Only once the wait is long enough to notice: a start that reads the stored session at
        // once goes on without a flash of the indicator, and without animating while it starts.
        BusyIndicator {
            objectName: "splashBusy"
            Layout.alignment: Qt.AlignHCenter
            running: false
            Timer {
                interval: 400
                running: true
                onTriggered: parent.running = true
            }
        }
        ColumnLayout {
            objectName: "splashTrouble"
            visible: Gate.startupRefreshFailures > 0
            Layout.fillWidth: true
            spacing: Theme.spaceS
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.weight: Font.DemiBold
                text: "Не получается связаться с нашим сервером."
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                color: Theme.muted
                text: "Вы остаётесь в аккаунте — приложение пробует ещё раз. Если ждать не хочется, можно войти заново."
            }
            TextButton {
                objectName: "splashSignOut"
                Layout.alignment: Qt.AlignHCenter
                text: "Войти заново"
                onClicked: Auth.signOut()
            }
        }
    }
}
