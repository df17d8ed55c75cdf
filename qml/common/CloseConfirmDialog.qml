import QtQuick
import QtQuick.Controls
import Trevalune

// Asked when the window closes and no notification-area icon works: true minimises the
// window to the task bar, false quits.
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
              ? "ВПН сейчас включён. Если свернуть, он продолжит работать, а окно останется на панели задач.\n\nЕсли выйти — ВПН отключится."
              : "Свернуть приложение на панель задач? Окно откроется снова по его кнопке на панели задач."
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "closeConfirmQuit"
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
