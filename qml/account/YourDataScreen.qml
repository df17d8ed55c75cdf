import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// What the service knows about the person, what it does not collect, and the way to the
// account-deletion form of the web account.
Page {
    id: screen
    objectName: "yourDataScreen"

    readonly property var user: Account.user
    readonly property bool signedIn: user.username !== undefined

    header: AppBar { title: "Ваши данные" }

    component Row2: RowLayout {
        property alias label: labelText.text
        default property alias value: valueSlot.data
        Layout.fillWidth: true
        spacing: Theme.spaceS
        Label { id: labelText; Layout.preferredWidth: 140; color: Theme.muted }
        RowLayout { id: valueSlot; Layout.fillWidth: true; spacing: Theme.spaceS }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(560, flick.width - 32)
            x: (flick.width - width) / 2
            y: 16
            spacing: Theme.spaceM

            Label { text: "Что мы знаем о вас"; font.pixelSize: Theme.fontBody; font.bold: true }
            Row2 {
                objectName: "usernameRow"
                visible: screen.signedIn
                label: "Имя пользователя"
                Label { objectName: "usernameValue"; text: screen.user.username || ""; font.weight: Font.Medium }
            }
            Row2 {
                objectName: "firstNameRow"
                visible: screen.signedIn && (screen.user.firstName || "").length > 0
                label: "Имя"
                Label { text: screen.user.firstName || ""; font.weight: Font.Medium }
            }
            Row2 {
                objectName: "emailRow"
                visible: screen.signedIn && (screen.user.email || "").length > 0
                label: "Email"
                Label { text: screen.user.email || ""; font.weight: Font.Medium }
                Icon {
                    objectName: "emailMark"
                    name: screen.user.emailVerified ? "check_circle" : "warning_amber"
                    size: Theme.iconM
                    color: screen.user.emailVerified ? Theme.success : Theme.warning
                }
            }
            Row2 {
                objectName: "planRow"
                visible: screen.signedIn && screen.user.plan !== undefined
                label: "Тариф"
                Label { text: screen.user.plan || ""; font.weight: Font.Medium }
            }
            Row2 {
                objectName: "expiresRow"
                visible: screen.signedIn && screen.user.expires !== undefined
                label: "Подписка до"
                Label { objectName: "expiresValue"; text: Account.dateText(screen.user.expires || ""); font.weight: Font.Medium }
            }

            Label { topPadding: Theme.spaceM; text: "Что мы НЕ собираем"; font.pixelSize: Theme.fontBody; font.bold: true }
            Repeater {
                model: ["Содержимое вашего трафика (DPI, payload — никогда).",
                        "Историю посещённых сайтов или приложений.",
                        "Записи DNS-запросов на постоянной основе.",
                        "Реквизиты банковских карт."]
                delegate: Label {
                    required property string modelData
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    text: "•  " + modelData
                }
            }

            Label { topPadding: Theme.spaceM; text: "Удаление аккаунта"; font.pixelSize: Theme.fontBody; font.bold: true }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: Theme.muted
                text: "Вы можете удалить аккаунт и все связанные данные. Удаление необратимо: подписка не возвращается, история не восстанавливается."
            }
            OutlinedButton {
                id: deleteButton
                objectName: "deleteAccountButton"
                Layout.fillWidth: true
                iconName: "delete"
                text: "Удалить аккаунт"
                ink: Theme.error
                onClicked: Account.openWebViaHandoff("/account/delete")
            }
        }
    }
}
