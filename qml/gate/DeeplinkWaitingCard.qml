import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Shown while a Telegram sign-in waits for the person to confirm it in the chat.
Rectangle {
    id: card
    objectName: "deeplinkWaitingCard"
    signal cancelled()

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 28
    radius: Theme.radiusM
    color: Theme.surfaceQuiet
    border.color: Theme.divider

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: Theme.spaceL
        spacing: Theme.spaceS
        RowLayout {
            spacing: Theme.spaceM
            BusyIndicator {
                running: true
                Layout.preferredWidth: 20
                Layout.preferredHeight: 20
                padding: 0
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: "Ждём подтверждение в Telegram…"
                font.pixelSize: Theme.fontBody
                font.weight: Font.DemiBold
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.pixelSize: Theme.fontLabel
            text: "Откройте Telegram, нажмите «Подтвердить вход» в чате с ботом. Окно приложения может открыться заново — это нормально, старое можно закрыть."
        }
        TextButton {
            objectName: "deeplinkCancel"
            Layout.alignment: Qt.AlignRight
            text: "Отмена"
            onClicked: card.cancelled()
        }
    }
}
