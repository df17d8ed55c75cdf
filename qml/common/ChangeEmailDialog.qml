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
        spacing: 8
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
            color: "#C11A2A"
            text: dialog.errorText
        }
    }

    footer: DialogButtonBox {
        Button {
            font.capitalization: Font.MixedCase
            objectName: "emailCancel"
            flat: true
            text: "Отмена"
            enabled: !dialog.busy
            onClicked: dialog.finish(undefined)
        }
        FilledButton {
            font.capitalization: Font.MixedCase
            objectName: "emailSave"
            text: "Сохранить"
            busy: dialog.busy
            enabled: !dialog.busy
            onClicked: dialog.submit()
        }
    }
}
