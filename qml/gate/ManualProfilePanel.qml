import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The imported profiles as cards: a tap connects, the sheet renames or removes, the
// add button imports pasted settings, a link or a subscription address. No account needed.
ColumnLayout {
    id: panel
    spacing: Theme.spaceM

    property var sheetProfile: ({})

    function openImport() {
        importDialog.text = Gate.importPrefill(Gate.clipboardText())
        importDialog.open()
    }

    Rectangle {
        objectName: "manualEmpty"
        visible: ImportedProfiles.profiles.length === 0
        Layout.fillWidth: true
        implicitHeight: emptyColumn.implicitHeight + 32
        radius: Theme.radiusM
        color: Theme.transparent
        border.color: Theme.divider
        ColumnLayout {
            id: emptyColumn
            anchors.fill: parent
            anchors.margins: Theme.spaceL
            spacing: Theme.spaceS
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.bold: true
                text: "У вас пока нет своих профилей."
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                text: "Добавьте сюда настройки или ссылку, которые вам прислали, и подключайтесь без входа в аккаунт. Всё хранится на вашем устройстве."
            }
        }
    }

    function openSheet(profile) {
        sheetProfile = profile
        sheet.open()
    }

    Repeater {
        objectName: "manualCards"
        model: ImportedProfiles.profiles
        onItemAdded: (index, item) => item.sheetRequested.connect(panel.openSheet)
        delegate: Rectangle {
            id: card
            required property var modelData
            required property int index
            signal sheetRequested(var profile)
            readonly property bool active: ImportedProfiles.activeId === modelData.id
            objectName: "manualCard" + index
            Layout.fillWidth: true
            implicitHeight: 64
            radius: Theme.radiusM
            border.width: active ? 2 : 0
            border.color: Theme.profileActiveEdge
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop {
                    position: 0
                    color: card.modelData.start
                }
                GradientStop {
                    position: 1
                    color: card.modelData.end
                }
            }
            MouseArea {
                objectName: "manualCardTap" + card.index
                anchors.fill: parent
                onClicked: ImportedProfiles.connectProfile(card.modelData.id)
                onPressAndHold: card.sheetRequested(card.modelData)
            }
            ColumnLayout {
                anchors.left: parent.left
                anchors.right: more.left
                anchors.verticalCenter: parent.verticalCenter
                anchors.leftMargin: Theme.spaceL
                spacing: Theme.spaceXxs
                Label {
                    objectName: "manualCardName" + card.index
                    Layout.fillWidth: true
                    text: card.modelData.name
                    color: Theme.textOnProfileCard
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "manualCardOn" + card.index
                    visible: card.active
                    text: "ВКЛ"
                    color: Theme.textOnProfileCardActive
                    font.capitalization: Font.AllUppercase
                }
            }
            IconButton {
                id: more
                objectName: "manualCardMore" + card.index
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                iconName: "more_vert"
                ink: Theme.textOnProfileCard
                onClicked: card.sheetRequested(card.modelData)
            }
        }
    }

    OutlinedButton {
        objectName: "manualAdd"
        Layout.fillWidth: true
        iconName: "add"
        text: "Добавить профиль"
        onClicked: panel.openImport()
    }

    Drawer {
        id: sheet
        objectName: "manualSheet"
        parent: Overlay.overlay
        edge: Qt.BottomEdge
        width: parent ? parent.width : 400
        height: sheetColumn.implicitHeight + 24
        ColumnLayout {
            id: sheetColumn
            anchors.fill: parent
            anchors.topMargin: Theme.spaceS
            spacing: 0
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: Theme.spaceS
                width: 36
                height: 4
                radius: Theme.radiusXs
                color: Theme.muted
            }
            ListRow {
                objectName: "sheetConnect"
                iconName: "play_arrow"
                title: "Подключиться"
                onClicked: {
                    sheet.close()
                    ImportedProfiles.connectProfile(panel.sheetProfile.id)
                }
            }
            ListRow {
                objectName: "sheetRename"
                iconName: "edit"
                title: "Переименовать"
                onClicked: {
                    sheet.close()
                    renameField.text = panel.sheetProfile.name
                    renameDialog.open()
                }
            }
            ListRow {
                objectName: "sheetRemove"
                iconName: "delete"
                iconColor: Theme.error
                title: "Удалить"
                titleColor: Theme.error
                onClicked: {
                    sheet.close()
                    removeDialog.open()
                }
            }
        }
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: renameDialog
        objectName: "renameDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, parent ? parent.width - 48 : 420)
        modal: true
        title: "Новое название"
        onOpened: renameField.forceActiveFocus()
        TextField {
            id: renameField
            objectName: "renameField"
            width: renameDialog.availableWidth
        }
        footer: DialogButtonBox {
            TextButton {
                objectName: "renameCancel"
                text: "Отмена"
                onClicked: renameDialog.close()
            }
            TextButton {
                objectName: "renameSave"
                text: "Сохранить"
                onClicked: {
                    renameDialog.close()
                    const name = renameField.text.trim()
                    if (name.length > 0)
                        ImportedProfiles.rename(panel.sheetProfile.id, name)
                }
            }
        }
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: removeDialog
        objectName: "removeDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, parent ? parent.width - 48 : 420)
        modal: true
        title: "Удалить профиль?"
        Label {
            width: removeDialog.width - removeDialog.leftPadding - removeDialog.rightPadding
            wrapMode: Text.WordWrap
            text: "«" + (panel.sheetProfile.name || "") + "» будет удалён без возможности восстановления."
        }
        footer: DialogButtonBox {
            TextButton {
                objectName: "removeCancel"
                text: "Отмена"
                onClicked: removeDialog.close()
            }
            TextButton {
                objectName: "removeConfirm"
                text: "Удалить"
                ink: Theme.error
                onClicked: {
                    removeDialog.close()
                    ImportedProfiles.remove(panel.sheetProfile.id)
                }
            }
        }
    }

    ImportProfileDialog {
        id: importDialog
    }
}
