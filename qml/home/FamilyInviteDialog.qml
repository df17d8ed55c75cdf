import QtQuick
import QtQuick.Controls
import Trevalune

// The invitation kept from before the sign-in: join the family subscription or not. A tap
// outside counts as no.
AppDialog {
    id: dialog
    objectName: "familyInviteDialog"

    title: "Вас пригласили в семейную подписку"
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside

    Label {
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: "Присоединить этот аккаунт к семейной подписке?"
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "familyInviteDecline"
            font.capitalization: Theme.buttonCapitalization
            text: "Отказаться"
            onClicked: dialog.finish("no")
        }
        FilledButton {
            objectName: "familyInviteJoin"
            text: "Присоединиться"
            onClicked: dialog.finish("yes")
        }
    }
}
