import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// Asks for the invitation code or link someone sent and keeps it for after the sign-in:
// a family code in its canonical form, anything else as a friend's code.
Dialog {
    font.capitalization: Theme.buttonCapitalization
    id: dialog
    objectName: "inviteDialog"
    // What to tell the person about the kept code.
    signal stored(string message)

    function store(text) {
        const trimmed = text.trim()
        if (trimmed.length === 0)
            return
        const family = Gate.familyCodeOf(trimmed)
        if (family.length > 0) {
            Gate.writePendingFamilyCode(family)
            stored("Вас пригласили в семейную подписку. Войдите или зарегистрируйтесь — и примите приглашение.")
        } else {
            Gate.writePendingRefCode(trimmed)
            stored("Код друга сохранён. Войдите или зарегистрируйтесь — мы укажем его сами.")
        }
    }

    function ask() {
        field.text = ""
        open()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 48 : 420)
    modal: true
    title: "У меня есть приглашение"
    onOpened: field.forceActiveFocus()

    ColumnLayout {
        width: dialog.availableWidth
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Введите код или ссылку, которые Вам прислали"
        }
        TextField {
            id: field
            objectName: "inviteField"
            Layout.fillWidth: true
            placeholderText: "Код семейной подписки или код друга"
        }
    }
    footer: DialogButtonBox {
        TextButton {
            objectName: "inviteCancel"
            text: "Отмена"
            onClicked: dialog.close()
        }
        TextButton {
            objectName: "inviteContinue"
            text: "Продолжить"
            onClicked: {
                dialog.close()
                dialog.store(field.text)
            }
        }
    }
}
