import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The server's announcement: title, text, up to three buttons and the close button. Each
// id is reported shown once; a button leaves the announcement in place, only closing removes it.
Rectangle {
    id: banner
    objectName: "announcementBanner"

    readonly property string announcementId: Announcements.announcementId
    readonly property color ink: Theme.dark ? "#D6E4FA" : "#17375E"
    readonly property color accent: Theme.dark ? "#8FB4EC" : "#2B5CA8"

    visible: Announcements.visible
    Layout.fillWidth: true
    implicitWidth: 480
    implicitHeight: visible ? content.implicitHeight + 24 : 0
    radius: 8
    color: Theme.dark ? "#1D2A3D" : "#E8F1FF"

    // The id last reported shown by this banner.
    property string reportedId: ""
    function reportShown() {
        if (!visible || announcementId.length === 0 || announcementId === reportedId)
            return
        reportedId = announcementId
        Announcements.reportShown()
    }
    onAnnouncementIdChanged: reportShown()
    onVisibleChanged: reportShown()
    Component.onCompleted: reportShown()

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 16
        anchors.topMargin: 12
        anchors.rightMargin: 8
        spacing: 12

        Rectangle {
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            width: 22
            height: 22
            radius: 11
            color: banner.accent
            Label {
                anchors.centerIn: parent
                text: "!"
                font.bold: true
                font.pixelSize: 14
                color: Theme.dark ? "#1D2A3D" : "#FFFFFF"
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "announcementTitle"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.weight: Font.DemiBold
                color: banner.ink
                text: Announcements.title
            }
            Label {
                objectName: "announcementBody"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.pixelSize: 13
                color: banner.ink
                text: Announcements.body
            }
            Flow {
                objectName: "announcementActions"
                Layout.fillWidth: true
                Layout.topMargin: 6
                visible: Announcements.actions.length > 0
                spacing: 8
                Material.foreground: banner.accent
                Repeater {
                    model: Announcements.actions
                    Button {
                        required property var modelData
                        required property int index
                        objectName: "announcementAction_" + index
                        flat: true
                        text: modelData.label
                        onClicked: Announcements.act(index)
                    }
                }
            }
        }
        ToolButton {
            objectName: "announcementClose"
            Layout.alignment: Qt.AlignTop
            text: "✕"
            font.pixelSize: 18
            Material.foreground: banner.accent
            ToolTip.visible: hovered
            ToolTip.text: "Закрыть"
            onClicked: Announcements.dismiss()
        }
    }
}
