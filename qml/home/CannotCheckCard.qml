import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The subscription cannot be told now: a second try on request. A refresh that settles it
// replaces this card by the fitting one.
HomeCard {
    id: card
    objectName: "cannotCheckCard"

    CardCall {
        id: call
    }

    Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: "Не получается проверить подписку"
        font.pixelSize: Theme.fontBodyLarge
        font.bold: true
    }
    Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: "Связь с нами сейчас затруднена. Попробуйте чуть позже — если подписка действует, всё продолжит работать."
    }
    FilledButton {
        objectName: "checkAgainButton"
        Layout.fillWidth: true
        text: "Проверить ещё раз"
        busy: call.busy
        enabled: !call.busy
        onClicked: call.refresh()
    }
}
