import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Sets or changes the password; stays open with the typed values when the change fails.
Dialog {
    font.capitalization: Theme.buttonCapitalization
    id: dialog
    objectName: "passwordDialog"
    required property SettingsForm form
    property bool hasPassword: true
    property alias currentField: current
    property alias nextField: next
    property alias againField: again
    property alias submitButton: submit
    property alias cancelButton: cancel
    property alias errorLine: error

    function submitForm() {
        dialog.form.submitPassword(dialog.hasPassword, current.text, next.text, again.text)
    }
    function errorOf(key) {
        const errors = dialog.form.passwordFieldErrors
        return errors && errors[key] ? errors[key] : ""
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: 360
    modal: true
    closePolicy: Popup.CloseOnEscape
    title: dialog.hasPassword ? "Сменить пароль" : "Задать пароль"
    onOpened: (dialog.hasPassword ? current : next).forceActiveFocus()
    onClosed: {
        current.text = ""
        next.text = ""
        again.text = ""
        dialog.form.clearPasswordForm()
    }

    ColumnLayout {
        width: parent.width
        spacing: Theme.spaceS
        TextField {
            id: current
            objectName: "passwordCurrent"
            Layout.fillWidth: true
            visible: dialog.hasPassword
            placeholderText: "Текущий пароль"
            echoMode: TextInput.Password
        }
        ErrorLine { objectName: "passwordCurrentError"; text: dialog.hasPassword ? dialog.errorOf("current") : ""; font.pixelSize: Theme.fontCaption }
        TextField {
            id: next
            objectName: "passwordNew"
            Layout.fillWidth: true
            placeholderText: "Новый пароль"
            echoMode: TextInput.Password
        }
        ErrorLine { objectName: "passwordNewError"; text: dialog.errorOf("next"); font.pixelSize: Theme.fontCaption }
        TextField {
            id: again
            objectName: "passwordAgain"
            Layout.fillWidth: true
            placeholderText: "Новый пароль ещё раз"
            echoMode: TextInput.Password
            onAccepted: if (!dialog.form.passwordCall.busy) dialog.submitForm()
        }
        ErrorLine { objectName: "passwordAgainError"; text: dialog.errorOf("again"); font.pixelSize: Theme.fontCaption }
        ErrorLine { id: error; objectName: "passwordError"; text: dialog.form.passwordError }
    }

    footer: DialogButtonBox {
        TextButton {
            id: cancel
            objectName: "passwordCancel"
            text: "Отмена"
            enabled: !dialog.form.passwordCall.busy
            onClicked: dialog.close()
        }
        FilledButton {
            id: submit
            objectName: "passwordSubmit"
            enabled: !dialog.form.passwordCall.busy
            text: dialog.hasPassword ? "Сменить" : "Задать"
            onClicked: dialog.submitForm()
            BusyIndicator {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                visible: dialog.form.passwordCall.busy
                running: visible
            }
        }
    }
}
