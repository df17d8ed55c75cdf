import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// One message or queued reply of a conversation.
Item {
    id: bubble
    required property var modelData
    required property int index
    readonly property var entry: modelData
    readonly property int messageIndex: index
    property bool scanning: false
    signal action(string id)
    signal openAttachment(int index)

    readonly property bool agent: entry.kind === "message" && entry.agent
    readonly property bool pending: entry.kind === "pending"
    implicitHeight: card.implicitHeight + 8

    Rectangle {
        id: card
        objectName: (bubble.pending ? "pendingBubble_" : "bubble_") + bubble.messageIndex
        width: Math.min(520, bubble.width * 0.85, content.implicitWidth + 24)
        implicitHeight: content.implicitHeight + 20
        anchors.left: bubble.agent ? parent.left : undefined
        anchors.right: bubble.agent ? undefined : parent.right
        radius: 14
        color: bubble.agent ? (Theme.dark ? "#2B2930" : "#F1ECE4")
                            : Qt.rgba(primaryContainer.r, primaryContainer.g, primaryContainer.b, bubble.pending ? 0.3 : 0.6)
        readonly property color primaryContainer: Theme.dark ? "#5C4200" : "#FFDEA8"

        ColumnLayout {
            id: content
            x: 12
            y: 10
            width: card.width - 24
            spacing: 6
            Label {
                visible: bubble.agent
                text: "Поддержка"
                font.pixelSize: 12
                font.bold: true
                color: Material.hintTextColor
            }
            TextEdit {
                objectName: "bubbleText_" + bubble.messageIndex
                Layout.fillWidth: true
                Layout.maximumWidth: 496
                visible: bubble.entry.text.length > 0
                text: bubble.entry.text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Material.foreground
                font.pixelSize: 15
            }
            Repeater {
                model: bubble.pending ? [] : bubble.entry.attachments
                onItemAdded: (index, item) => {
                    item.objectName = "attachment_" + bubble.messageIndex + "_" + index
                    item.clicked.connect(() => bubble.openAttachment(index))
                }
                delegate: ItemDelegate {
                    id: att
                    required property var modelData
                    Layout.fillWidth: true
                    padding: 6
                    contentItem: RowLayout {
                        spacing: 8
                        Label { text: att.modelData.kind === "video" ? "▶" : att.modelData.kind === "image" ? "🖼" : "📄"; font.pixelSize: 18 }
                        ColumnLayout {
                            spacing: 0
                            Layout.fillWidth: true
                            Label { visible: att.modelData.kind === "video"; text: "Видео"; font.weight: Font.Medium }
                            Label {
                                Layout.fillWidth: true
                                elide: Text.ElideMiddle
                                text: att.modelData.kind === "image" ? att.modelData.name : att.modelData.label
                            }
                        }
                    }
                }
            }
            Flow {
                Layout.fillWidth: true
                spacing: 6
                visible: bubble.agent && bubble.entry.actions.length > 0
                Repeater {
                    model: bubble.agent ? bubble.entry.actions : []
                    onItemAdded: (index, item) => {
                        item.objectName = "action_" + bubble.messageIndex + "_" + index
                        item.enabled = Qt.binding(() => !bubble.scanning)
                        item.clicked.connect(() => bubble.action(item.actionId))
                    }
                    delegate: Button {
                        required property var modelData
                        readonly property string actionId: modelData.id
                        text: modelData.title
                        flat: true
                        font.capitalization: Font.MixedCase
                        background: Rectangle { radius: 18; color: "transparent"; border.color: Material.hintTextColor; implicitHeight: 36 }
                    }
                }
            }
            RowLayout {
                visible: bubble.pending
                spacing: 4
                Label { text: "◷"; font.pixelSize: 12; color: Material.hintTextColor }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    font.pixelSize: 12
                    color: Material.hintTextColor
                    text: bubble.pending ? bubble.entry.caption : ""
                }
            }
            Label {
                visible: !bubble.pending && bubble.entry.time.length > 0
                text: bubble.pending ? "" : bubble.entry.time
                font.pixelSize: 11
                color: Material.hintTextColor
            }
        }
    }
}
