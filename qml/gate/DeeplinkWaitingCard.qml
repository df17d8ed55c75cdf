import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// Shown while a Telegram sign-in waits for the person to confirm it in the chat.
Rectangle {
    id: card
    objectName: "deeplinkWaitingCard"
    signal cancelled()

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 28
    radius: 12
    color: Qt.rgba(Material.background.r, Material.background.g, Material.background.b, 0.5)
    border.color: Material.dividerColor

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 14
        spacing: 8
        RowLayout {
            spacing: 10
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
                font.pixelSize: 15
                font.weight: Font.DemiBold
            }
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: card.Material.hintTextColor
            font.pixelSize: 13
            text: "Откройте Telegram, нажмите «Подтвердить вход» в чате с ботом. Окно приложения может открыться заново — это нормально, старое можно закрыть."
        }
        Button {
            font.capitalization: Font.MixedCase
            objectName: "deeplinkCancel"
            Layout.alignment: Qt.AlignRight
            flat: true
            text: "Отмена"
            onClicked: card.cancelled()
        }
    }
}
