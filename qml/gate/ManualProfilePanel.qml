import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The imported profiles as cards: a tap connects, the sheet renames or removes, the
// add button imports pasted settings, a link or a subscription address. No account needed.
ColumnLayout {
    id: panel
    spacing: 10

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
        radius: 12
        color: "transparent"
        border.color: panel.Material.dividerColor
        ColumnLayout {
            id: emptyColumn
            anchors.fill: parent
            anchors.margins: 16
            spacing: 6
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
            radius: 12
            border.width: active ? 2 : 0
            border.color: "#4CD964"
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
                anchors.leftMargin: 16
                spacing: 2
                Label {
                    objectName: "manualCardName" + card.index
                    Layout.fillWidth: true
                    text: card.modelData.name
                    color: "white"
                    font.bold: true
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "manualCardOn" + card.index
                    visible: card.active
                    text: "ВКЛ"
                    color: "#B9F6CA"
                    font.capitalization: Font.AllUppercase
                }
            }
            ToolButton {
                id: more
                objectName: "manualCardMore" + card.index
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                text: "⋮"
                Material.foreground: "white"
                onClicked: card.sheetRequested(card.modelData)
            }
        }
    }

    Button {

        font.capitalization: Font.MixedCase
        objectName: "manualAdd"
        Layout.fillWidth: true
        Layout.preferredHeight: 48
        text: "+  Добавить профиль"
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
            anchors.topMargin: 8
            spacing: 0
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.bottomMargin: 8
                width: 36
                height: 4
                radius: 2
                color: sheet.Material.hintTextColor
            }
            ItemDelegate {
                objectName: "sheetConnect"
                Layout.fillWidth: true
                text: "▶  Подключиться"
                onClicked: {
                    sheet.close()
                    ImportedProfiles.connectProfile(panel.sheetProfile.id)
                }
            }
            ItemDelegate {
                objectName: "sheetRename"
                Layout.fillWidth: true
                text: "✎  Переименовать"
                onClicked: {
                    sheet.close()
                    renameField.text = panel.sheetProfile.name
                    renameDialog.open()
                }
            }
            ItemDelegate {
                objectName: "sheetRemove"
                Layout.fillWidth: true
                text: "🗑  Удалить"
                Material.foreground: "#C11A2A"
                onClicked: {
                    sheet.close()
                    removeDialog.open()
                }
            }
        }
    }

    Dialog {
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
            Button {
                font.capitalization: Font.MixedCase
                objectName: "renameCancel"
                flat: true
                text: "Отмена"
                onClicked: renameDialog.close()
            }
            Button {
                font.capitalization: Font.MixedCase
                objectName: "renameSave"
                flat: true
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
            Button {
                font.capitalization: Font.MixedCase
                objectName: "removeCancel"
                flat: true
                text: "Отмена"
                onClicked: removeDialog.close()
            }
            Button {
                font.capitalization: Font.MixedCase
                objectName: "removeConfirm"
                flat: true
                text: "Удалить"
                Material.foreground: "#C11A2A"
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
