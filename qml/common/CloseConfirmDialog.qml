import QtQuick
import QtQuick.Controls
import Trevalune

// Asked when the window closes and no notification-area icon works: true hides the
// window, false quits.
AppDialog {
    id: dialog
    objectName: "closeConfirmDialog"

    property bool vpnActive: false

    title: "Свернуть или выйти?"

    Label {
        objectName: "closeConfirmText"
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: dialog.vpnActive
              ? "ВПН сейчас включён. Если свернуть, он продолжит работать, а окно вернётся по ярлыку на рабочем столе.\n\nЕсли выйти — ВПН отключится."
              : "Свернуть приложение в фон? Окно вернётся по ярлыку на рабочем столе."
    }

    footer: DialogButtonBox {
        Button {
            objectName: "closeConfirmQuit"
            flat: true
            text: dialog.vpnActive ? "Выйти и отключить" : "Выйти"
            onClicked: dialog.finish(false)
        }
        FilledButton {
            objectName: "closeConfirmHide"
            text: "Свернуть"
            onClicked: dialog.finish(true)
        }
    }
}
