import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// One message or queued reply of a conversation.
Item {
    id: bubble
    required property int index
    required property string kind
    required property string messageId
    required property bool agent
    required property string text
    required property string time
    required property var actions
    required property var attachments
    required property string caption
    readonly property int messageIndex: index
    property bool scanning: false
    // Attachment id → the picture's local URL once loaded ("" when it could not be).
    property var previews: ({})
    signal action(string id)
    signal openAttachment(int index)
    signal wantPreview(int index)

    readonly property bool fromAgent: kind === "message" && agent
    readonly property bool pending: kind === "pending"
    implicitHeight: card.implicitHeight + 8

    Rectangle {
        id: card
        objectName: (bubble.pending ? "pendingBubble_" : "bubble_") + bubble.messageIndex
        width: Math.min(520, bubble.width * 0.85, content.implicitWidth + 24)
        implicitHeight: content.implicitHeight + 20
        anchors.left: bubble.fromAgent ? parent.left : undefined
        anchors.right: bubble.fromAgent ? undefined : parent.right
        radius: Theme.radiusM
        color: bubble.fromAgent ? Theme.surfaceVariant : Theme.primaryContainer
        opacity: bubble.pending ? 0.7 : 1

        ColumnLayout {
            id: content
            x: 12
            y: 10
            width: card.width - 24
            spacing: Theme.spaceS
            Label {
                visible: bubble.fromAgent
                text: "Поддержка"
                font.pixelSize: Theme.fontCaption
                font.bold: true
                color: Theme.muted
            }
            TextEdit {
                objectName: "bubbleText_" + bubble.messageIndex
                Layout.fillWidth: true
                Layout.maximumWidth: 496
                visible: bubble.text.length > 0
                text: bubble.text
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                color: Material.foreground
                font.pixelSize: Theme.fontBody
            }
            Repeater {
                model: bubble.pending ? [] : bubble.attachments
                onItemAdded: (index, item) => {
                    item.clicked.connect(() => bubble.openAttachment(index))
                    if (item.modelData.kind === "image")
                        bubble.wantPreview(index)
                }
                delegate: ItemDelegate {
                    id: att
                    required property var modelData
                    required property int index
                    readonly property string previewUrl: modelData.kind === "image" ? (bubble.previews[modelData.id] || "") : ""
                    readonly property bool showsPicture: picture.status === Image.Ready
                    objectName: "attachment_" + att.modelData.id
                    Layout.fillWidth: true
                    padding: Theme.spaceS
                    implicitWidth: (showsPicture ? picture.width : row.implicitWidth) + leftPadding + rightPadding
                    implicitHeight: (showsPicture ? picture.height : row.implicitHeight) + topPadding + bottomPadding
                    contentItem: Item {}
                    // The picture itself; until it is there (or when it cannot be loaded) the icon and the name.
                    Image {
                        id: picture
                        objectName: "attachmentPicture_" + att.modelData.id
                        x: att.leftPadding
                        y: att.topPadding
                        visible: att.showsPicture
                        source: att.previewUrl
                        asynchronous: true
                        sourceSize.width: 480
                        width: Math.min(240, implicitWidth)
                        height: implicitWidth > 0 ? Math.min(180, implicitHeight * width / implicitWidth) : 0
                        fillMode: Image.PreserveAspectFit
                    }
                    RowLayout {
                        id: row
                        x: att.leftPadding
                        y: att.topPadding
                        width: att.width - att.leftPadding - att.rightPadding
                        visible: !att.showsPicture
                        spacing: Theme.spaceS
                        Icon { name: att.modelData.kind === "video" ? "play_circle_outline" : att.modelData.kind === "image" ? "image" : "description"; size: Theme.iconL; color: Theme.muted }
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
                spacing: Theme.spaceS
                visible: bubble.fromAgent && bubble.actions.length > 0
                Repeater {
                    model: bubble.fromAgent ? bubble.actions : []
                    onItemAdded: (index, item) => {
                        item.objectName = "action_" + bubble.messageIndex + "_" + index
                        item.enabled = Qt.binding(() => !bubble.scanning)
                        item.clicked.connect(() => bubble.action(item.actionId))
                    }
                    delegate: TextButton {
                        required property var modelData
                        readonly property string actionId: modelData.id
                        text: modelData.title
                        font.capitalization: Theme.buttonCapitalization
                        background: Rectangle { radius: Theme.radiusL; color: Theme.transparent; border.color: Theme.muted; implicitHeight: 36 }
                    }
                }
            }
            RowLayout {
                visible: bubble.pending
                spacing: Theme.spaceXs
                Icon { name: "schedule"; size: Theme.iconXs; color: Theme.muted }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontCaption
                    color: Theme.muted
                    text: bubble.pending ? bubble.caption : ""
                }
            }
            Label {
                visible: !bubble.pending && bubble.time.length > 0
                text: bubble.pending ? "" : bubble.time
                font.pixelSize: Theme.fontSmall
                color: Theme.muted
            }
        }
    }
}
