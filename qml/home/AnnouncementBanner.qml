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
    readonly property color ink: Theme.textOnInfoContainer
    readonly property color accent: Theme.info

    visible: Announcements.visible
    Layout.fillWidth: true
    implicitWidth: 480
    implicitHeight: visible ? content.implicitHeight + 24 : 0
    radius: Theme.radiusS
    color: Theme.infoContainer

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
        anchors.leftMargin: Theme.spaceL
        anchors.topMargin: Theme.spaceM
        anchors.rightMargin: Theme.spaceS
        spacing: Theme.spaceM

        Icon {
            Layout.alignment: Qt.AlignTop
            name: "campaign"
            size: Theme.iconL
            color: banner.accent
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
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
                font.pixelSize: Theme.fontLabel
                color: banner.ink
                text: Announcements.body
            }
            Flow {
                objectName: "announcementActions"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceS
                visible: Announcements.actions.length > 0
                spacing: Theme.spaceS
                Material.foreground: banner.accent
                Repeater {
                    model: Announcements.actions
                    TextButton {
                        required property var modelData
                        required property int index
                        objectName: "announcementAction_" + index
                        ink: Theme.info
                        text: modelData.label
                        onClicked: Announcements.act(index)
                    }
                }
            }
        }
        IconButton {
            objectName: "announcementClose"
            Layout.alignment: Qt.AlignTop
            iconName: "close"
            iconSize: Theme.iconS
            ink: banner.accent
            tip: "Закрыть"
            onClicked: Announcements.dismiss()
        }
    }
}
