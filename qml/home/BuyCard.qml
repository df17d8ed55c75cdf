import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// No subscription and no trial left: the way to buy one.
HomeCard {
    id: card
    objectName: "buyCard"

    Label {
        Layout.fillWidth: true
        text: "Подписка не активна"
        font.pixelSize: Theme.fontBodyLarge
        font.bold: true
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: "Чтобы пользоваться ВПН, оформите подписку."
    }
    FilledButton {
        objectName: "manageSubscriptionButton"
        Layout.fillWidth: true
        text: "Управление подпиской"
        onClicked: Payments.openPayment()
    }
}
