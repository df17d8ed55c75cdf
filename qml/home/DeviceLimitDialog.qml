import QtQuick
import QtQuick.Controls
import Trevalune

// The account has reached its device limit: close, retry, or open the web account's
// devices. A tap outside closes it without an answer.
AppDialog {
    id: dialog
    objectName: "deviceLimitDialog"
    property string message: ""

    title: "Лимит устройств"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Label {
        objectName: "deviceLimitText"
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: dialog.message
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "deviceLimitClose"
            font.capitalization: Theme.buttonCapitalization
            text: "Закрыть"
            onClicked: dialog.finish("close")
        }
        TextButton {
            objectName: "deviceLimitRetry"
            font.capitalization: Theme.buttonCapitalization
            text: "Повторить"
            onClicked: dialog.finish("retry")
        }
        FilledButton {
            objectName: "deviceLimitOpenAccount"
            text: "Открыть личный кабинет"
            onClicked: dialog.finish("open_account")
        }
    }
}
