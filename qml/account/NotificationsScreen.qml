pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The account's notifications; opening the screen marks them all read once.
Page {
    id: screen
    objectName: "notificationsScreen"

    NotificationListModel { id: notificationModel }
    NotificationsCall { id: loadCall; notifications: notificationModel }
    Component.onCompleted: loadCall.open()

    header: AppBar { title: "Уведомления" }

    BusyIndicator {
        objectName: "notificationsLoading"
        anchors.centerIn: parent
        visible: notificationModel.loading
        running: visible
    }

    // The error and empty views sit above the list (a list header cannot be made in a bound
    // component on this toolkit version); a failed reload keeps the tiles under the error.
    ColumnLayout {
        anchors.fill: parent
        visible: !notificationModel.loading
        spacing: 0
        ColumnLayout {
            id: top
            Layout.fillWidth: true
            spacing: 0
            readonly property bool failed: notificationModel.errorText.length > 0
            Item { Layout.preferredHeight: top.failed || notificationModel.count === 0 ? 80 : 0 }
            ColumnLayout {
                objectName: "notificationsFailed"
                visible: top.failed
                Layout.alignment: Qt.AlignHCenter
                spacing: Theme.spaceM
                Icon { Layout.alignment: Qt.AlignHCenter; name: "error_outline"; size: Theme.iconDisplay; color: Theme.muted }
                Label { Layout.alignment: Qt.AlignHCenter; text: notificationModel.errorText; color: Theme.muted }
                FilledButton {
                    objectName: "notificationsRetryButton"
                    Layout.alignment: Qt.AlignHCenter
                    text: "Повторить"
                    onClicked: loadCall.load()
                }
            }
            ColumnLayout {
                objectName: "notificationsEmpty"
                visible: !top.failed && notificationModel.count === 0
                Layout.alignment: Qt.AlignHCenter
                Icon { Layout.alignment: Qt.AlignHCenter; name: "mail_outline"; size: Theme.iconDisplay; color: Theme.muted }
                Label { Layout.alignment: Qt.AlignHCenter; text: "Уведомлений нет"; font.pixelSize: Theme.fontBodyLarge; color: Theme.muted }
            }
        }
        ListView {
            id: list
            objectName: "notificationList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: notificationModel
            onDragEnded: if (contentY - originY < -60) loadCall.load()
            ScrollBar.vertical: ScrollBar {}

            delegate: ColumnLayout {
                id: tile
                required property int index
                required property string type
                required property string icon
                required property string title
                required property string body
                required property string date
                objectName: "notification_" + index
                width: list.width
                spacing: 0
                RowLayout {
                    Layout.fillWidth: true
                    Layout.margins: Theme.spaceL
                    spacing: Theme.spaceL
                    Icon {
                        objectName: "notificationIcon_" + tile.index
                        Layout.alignment: Qt.AlignTop
                        name: tile.icon
                        size: Theme.iconL
                        color: Theme.primary
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spaceXxs
                        Label { text: tile.title; font.weight: Font.DemiBold; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                        Label { text: tile.body; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                        Label { objectName: "notificationDate_" + tile.index; text: tile.date; font.pixelSize: Theme.fontCaption; color: Theme.muted }
                        FilledButton {
                            objectName: "renewButton_" + tile.index
                            visible: tile.type === "expiry"
                            text: "Продлить"
                            onClicked: Payments.openPayment()
                        }
                    }
                }
                Rectangle { Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.divider }
            }
        }
    }
}
