import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The attachments of the message being written: the running video upload, the video
// note and one chip per uploaded file.
ColumnLayout {
    id: bar
    required property SupportAttachments attachments
    spacing: Theme.spaceS
    visible: attachments.videoProgress >= 0 || attachments.videoNote.length > 0 || attachments.count > 0

    RowLayout {
        Layout.fillWidth: true
        visible: bar.attachments.videoProgress >= 0
        spacing: Theme.spaceS
        Label { objectName: "videoProgressText"; text: bar.attachments.progressText }
        ProgressBar { Layout.fillWidth: true; from: 0; to: 1; value: Math.max(0, bar.attachments.videoProgress) }
        TextButton { objectName: "cancelVideoButton"; text: "Отмена"; onClicked: bar.attachments.cancelVideo() }
    }
    Label {
        objectName: "videoNote"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: bar.attachments.videoNote
    }
    Flow {
        Layout.fillWidth: true
        spacing: Theme.spaceS
        visible: bar.attachments.count > 0
        Repeater {
            model: bar.attachments.items
            onItemAdded: (index, item) => item.removeRequested.connect(() => bar.attachments.remove(index))
            delegate: Frame {
                id: chip
                required property var modelData
                required property int index
                signal removeRequested()
                objectName: "chip_" + index
                padding: Theme.spaceXs
                leftPadding: Theme.spaceM
                background: Rectangle { radius: Theme.radiusS; color: Theme.transparent; border.color: Theme.muted }
                RowLayout {
                    spacing: Theme.spaceS
                    Icon { name: chip.modelData.icon === "film" ? "movie" : chip.modelData.icon === "image" ? "image" : "description"; size: Theme.iconM; color: Theme.muted }
                    Label { text: chip.modelData.name; elide: Text.ElideMiddle; Layout.maximumWidth: 220 }
                    IconButton {
                        objectName: "chipRemove_" + chip.index
                        iconName: "close"
                        iconSize: Theme.iconS
                        onClicked: chip.removeRequested()
                    }
                }
            }
        }
    }
}
