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
        spacing: 12
        Label { Layout.alignment: Qt.AlignHCenter; text: deviceModel.errorText }
        Button {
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
        anchors.topMargin: 16
        anchors.bottomMargin: 16
        visible: deviceModel.loaded
        spacing: 0
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: Math.min(640, column.width - 32)
            spacing: 8
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: Material.hintTextColor
                text: "Чтобы подключить второе устройство — установите приложение и войдите тем же логином. Больше ничего делать не нужно."
            }
            Label {
                objectName: "deviceCount"
                text: deviceModel.countLine
                font.pixelSize: 14
                font.weight: Font.Medium
                opacity: 0.7
                bottomPadding: 16
            }
        }
        ListView {
            id: list
            objectName: "deviceList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            spacing: 8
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
                    spacing: 12
                    Label { objectName: "deviceIcon_" + card.index; text: card.icon; font.pixelSize: 22 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { objectName: "deviceName_" + card.index; text: card.name; font.weight: Font.Medium; Layout.fillWidth: true; elide: Text.ElideRight }
                        Label {
                            objectName: "deviceSeen_" + card.index
                            visible: card.lastSeen.length > 0
                            text: "Был активен " + card.lastSeen
                            opacity: 0.7
                            font.pixelSize: 13
                        }
                    }
                    Button {
                        objectName: "renameButton_" + card.index
                        visible: card.isCurrent
                        flat: true
                        text: "Переименовать"
                        onClicked: nameCall.readName()
                    }
                    Label {
                        objectName: "currentChip_" + card.index
                        visible: card.isCurrent
                        text: "Это устройство"
                        font.pixelSize: 12
                        leftPadding: 8
                        rightPadding: 8
                        topPadding: 4
                        bottomPadding: 4
                        background: Rectangle { radius: 8; color: Theme.dark ? "#4A4458" : "#E8DEF8" }
                    }
                    BusyIndicator {
                        objectName: "revokeSpinner_" + card.index
                        visible: !card.isCurrent && card.revoking
                        running: visible
                        Layout.preferredWidth: 24
                        Layout.preferredHeight: 24
                    }
                    Button {
                        objectName: "unlinkButton_" + card.index
                        visible: !card.isCurrent && !card.revoking
                        flat: true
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
            spacing: 8
            Item { Layout.fillWidth: true }
            Button { objectName: "unlinkCancel"; text: "Отмена"; flat: true; onClicked: unlinkDialog.reject() }
            Button { objectName: "unlinkConfirm"; text: "Отвязать"; flat: true; Layout.rightMargin: 8; onClicked: unlinkDialog.accept() }
        }
        onAccepted: screen.unlink(deviceId)
    }

    Dialog {
        id: renameDialog
        objectName: "renameDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        title: "Имя этого устройства"
        ColumnLayout {
            width: parent.width
            spacing: 8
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
                opacity: 0.7
                font.pixelSize: 12
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                opacity: 0.7
                text: "Новое имя появится в списке после следующего подключения VPN."
            }
        }
        footer: RowLayout {
            spacing: 8
            Item { Layout.fillWidth: true }
            Button { objectName: "renameCancel"; text: "Отмена"; flat: true; onClicked: renameDialog.reject() }
            Button { objectName: "renameSave"; text: "Сохранить"; flat: true; Layout.rightMargin: 8; onClicked: renameDialog.accept() }
        }
        onAccepted: nameCall.saveName(nameField.text.trim())
    }

    SnackBar { id: snack; objectName: "snack" }
}
