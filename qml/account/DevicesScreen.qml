pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The devices linked to the account: unlink the others, rename this one.
Page {
    id: screen
    objectName: "devicesScreen"

    DeviceListModel {
        id: deviceModel
        // A reload that failed over a shown list keeps the rows and says so.
        onErrorTextChanged: if (errorText.length > 0 && loaded) snack.show(errorText, 4000)
    }
    DevicesCall { id: loadCall; devices: deviceModel }
    DevicesCall {
        id: nameCall
        devices: deviceModel
        onFinished: result => {
            if (result.data.name === undefined)
                return
            nameField.text = result.data.name
            renameDialog.open()
            nameField.forceActiveFocus()
        }
    }
    // One call per unlinked device, so each row has its own spinner.
    Component {
        id: unlinkComponent
        DevicesCall {
            id: unlinkCall
            devices: deviceModel
            onFinished: result => {
                snack.show(result.text, 4000)
                unlinkCall.destroy()
            }
        }
    }
    function unlink(id) {
        const call = unlinkComponent.createObject(screen) as DevicesCall
        if (!call.revoke(id))
            call.destroy()
    }
    Component.onCompleted: loadCall.load()

    header: AppBar { title: "Активные устройства" }

    BusyIndicator {
        objectName: "devicesLoading"
        anchors.centerIn: parent
        visible: deviceModel.loading
        running: visible
    }

    ColumnLayout {
        objectName: "devicesLoadFailed"
        anchors.centerIn: parent
        visible: !deviceModel.loading && !deviceModel.loaded && deviceModel.errorText.length > 0
        spacing: Theme.spaceM
        Label { Layout.alignment: Qt.AlignHCenter; text: deviceModel.errorText }
        OutlinedButton {
            objectName: "devicesRetryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Повторить"
            onClicked: loadCall.load()
        }
    }

    // The intro and the count stay above the list (a list header cannot be made in a bound
    // component on this toolkit version).
    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.topMargin: Theme.spaceL
        anchors.bottomMargin: Theme.spaceL
        visible: deviceModel.loaded
        spacing: 0
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Math.min(640, column.width - 32)
            spacing: Theme.spaceS
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: Theme.muted
                text: "Чтобы подключить второе устройство — установите приложение и войдите тем же логином. Больше ничего делать не нужно."
            }
            Label {
                objectName: "deviceCount"
                text: deviceModel.countLine
                font.pixelSize: Theme.fontBody
                font.weight: Font.Medium
                color: Theme.muted
                bottomPadding: Theme.spaceL
            }
        }
        ListView {
            id: list
            objectName: "deviceList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: Theme.spaceS
            model: deviceModel
            onDragEnded: if (contentY - originY < -60) loadCall.load()
            ScrollBar.vertical: ScrollBar {}

            delegate: Frame {
                id: card
                required property int index
                required property var deviceId
                required property string name
                required property string icon
                required property string lastSeen
                required property bool isCurrent
                required property bool revoking
                objectName: "device_" + index
                x: (list.width - width) / 2
                width: Math.min(640, list.width - 32)
                RowLayout {
                    anchors.fill: parent
                    spacing: Theme.spaceM
                    Icon { objectName: "deviceIcon_" + card.index; name: card.icon; size: Theme.iconL; color: Theme.muted }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spaceXxs
                        Label { objectName: "deviceName_" + card.index; text: card.name; font.weight: Font.Medium; Layout.fillWidth: true; elide: Text.ElideRight }
                        Label {
                            objectName: "deviceSeen_" + card.index
                            visible: card.lastSeen.length > 0
                            text: "Был активен " + card.lastSeen
                            color: Theme.muted
                            font.pixelSize: Theme.fontLabel
                        }
                    }
                    TextButton {
                        objectName: "renameButton_" + card.index
                        visible: card.isCurrent
                        text: "Переименовать"
                        onClicked: nameCall.readName()
                    }
                    Label {
                        objectName: "currentChip_" + card.index
                        visible: card.isCurrent
                        text: "Это устройство"
                        font.pixelSize: Theme.fontCaption
                        leftPadding: Theme.spaceS
                        rightPadding: Theme.spaceS
                        topPadding: Theme.spaceXs
                        bottomPadding: Theme.spaceXs
                        color: Theme.textOnSecondaryContainer
                        background: Rectangle { radius: Theme.radiusS; color: Theme.secondaryContainer }
                    }
                    BusyIndicator {
                        objectName: "revokeSpinner_" + card.index
                        visible: !card.isCurrent && card.revoking
                        running: visible
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                    }
                    TextButton {
                        objectName: "unlinkButton_" + card.index
                        visible: !card.isCurrent && !card.revoking
                        text: "Отвязать"
                        onClicked: {
                            unlinkDialog.deviceId = card.deviceId
                            unlinkDialog.deviceName = card.name
                            unlinkDialog.open()
                        }
                    }
                }
            }
        }
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: unlinkDialog
        objectName: "unlinkDialog"
        property var deviceId: 0
        property string deviceName: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        title: "Отвязать устройство?"
        Label {
            width: parent.width
            wrapMode: Text.WordWrap
            text: "«" + unlinkDialog.deviceName + "» больше не сможет пользоваться VPN, пока снова не войдёт в аккаунт."
        }
        footer: RowLayout {
            spacing: Theme.spaceS
            Item { Layout.fillWidth: true }
            TextButton { objectName: "unlinkCancel"; text: "Отмена"; onClicked: unlinkDialog.reject() }
            TextButton { objectName: "unlinkConfirm"; text: "Отвязать"; Layout.rightMargin: Theme.spaceS; onClicked: unlinkDialog.accept() }
        }
        onAccepted: screen.unlink(deviceId)
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: renameDialog
        objectName: "renameDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        title: "Имя этого устройства"
        ColumnLayout {
            width: parent.width
            spacing: Theme.spaceS
            TextField {
                id: nameField
                objectName: "deviceNameField"
                Layout.fillWidth: true
                maximumLength: 80
                placeholderText: "Например: Телефон Ани"
            }
            Label {
                Layout.alignment: Qt.AlignRight
                text: nameField.length + " / 80"
                color: Theme.muted
                font.pixelSize: Theme.fontCaption
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: Theme.muted
                text: "Новое имя появится в списке после следующего подключения VPN."
            }
        }
        footer: RowLayout {
            spacing: Theme.spaceS
            Item { Layout.fillWidth: true }
            TextButton { objectName: "renameCancel"; text: "Отмена"; onClicked: renameDialog.reject() }
            TextButton { objectName: "renameSave"; text: "Сохранить"; Layout.rightMargin: Theme.spaceS; onClicked: renameDialog.accept() }
        }
        onAccepted: nameCall.saveName(nameField.text.trim())
    }

    SnackBar { id: snack; objectName: "snack" }
}
