import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// Changes the account's address; closes with the new address once the service took it.
AppDialog {
    id: dialog
    objectName: "changeEmailDialog"

    property string currentAddress: ""
    property string errorText: ""
    readonly property bool busy: emailCall.busy

    function submit() {
        const address = emailField.text.trim()
        if (busy)
            return
        if (!Gate.looksLikeEmail(address)) {
            errorText = "Проверьте адрес — похоже, в нём опечатка."
            return
        }
        errorText = ""
        emailCall.changeEmail(address)
    }

    title: "Изменить адрес почты"
    width: Math.min(420, parent ? parent.width - 48 : 420)
    onOpened: emailField.forceActiveFocus()

    GateCall {
        id: emailCall
        onFinished: result => {
            if (result.outcome === "ok") {
                dialog.finish(result.data.address || dialog.pendingAddress())
                return
            }
            dialog.errorText = result.outcome === "auth" ? result.text : "Нет связи. Попробуйте ещё раз через минуту."
        }
    }

    function pendingAddress() {
        return emailField.text.trim()
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.spaceS
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Укажите адрес, которым пользуетесь — мы отправим на него письмо для подтверждения."
        }
        TextField {
            id: emailField
            objectName: "emailField"
            Layout.fillWidth: true
            placeholderText: "Адрес почты"
            text: dialog.currentAddress
            inputMethodHints: Qt.ImhEmailCharactersOnly
            enabled: !dialog.busy
            onAccepted: dialog.submit()
        }
        Label {
            objectName: "emailError"
            Layout.fillWidth: true
            visible: dialog.errorText.length > 0
            wrapMode: Text.WordWrap
            color: Theme.error
            text: dialog.errorText
        }
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "emailCancel"
            text: "Отмена"
            enabled: !dialog.busy
            onClicked: dialog.finish(undefined)
        }
        FilledButton {
            objectName: "emailSave"
            text: "Сохранить"
            busy: dialog.busy
            enabled: !dialog.busy
            onClicked: dialog.submit()
        }
    }
}
