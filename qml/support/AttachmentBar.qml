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
    spacing: 6
    visible: attachments.videoProgress >= 0 || attachments.videoNote.length > 0 || attachments.count > 0

    RowLayout {
        Layout.fillWidth: true
        visible: bar.attachments.videoProgress >= 0
        spacing: 8
        Label { objectName: "videoProgressText"; text: bar.attachments.progressText }
        ProgressBar { Layout.fillWidth: true; from: 0; to: 1; value: Math.max(0, bar.attachments.videoProgress) }
        Button { objectName: "cancelVideoButton"; flat: true; text: "Отмена"; onClicked: bar.attachments.cancelVideo() }
    }
    Label {
        objectName: "videoNote"
        Layout.fillWidth: true
        visible: text.length > 0
        wrapMode: Text.WordWrap
        color: Material.hintTextColor
        text: bar.attachments.videoNote
    }
    Flow {
        Layout.fillWidth: true
        spacing: 6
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
                padding: 4
                leftPadding: 10
                background: Rectangle { radius: 8; color: "transparent"; border.color: Material.hintTextColor }
                RowLayout {
                    spacing: 6
                    Label { text: chip.modelData.icon === "film" ? "🎞" : chip.modelData.icon === "image" ? "🖼" : "📄" }
                    Label { text: chip.modelData.name; elide: Text.ElideMiddle; Layout.maximumWidth: 220 }
                    ToolButton {
                        objectName: "chipRemove_" + chip.index
                        text: "✕"
                        implicitWidth: 28
                        implicitHeight: 28
                        onClicked: chip.removeRequested()
                    }
                }
            }
        }
    }
}
