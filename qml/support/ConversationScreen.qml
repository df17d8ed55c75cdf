pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// One support conversation: messages, queued replies, the composer and the self-check.
Page {
    id: screen
    objectName: "conversationScreen"
    property string threadId: ""

    ConversationPage {
        id: page
        threadId: screen.threadId
        onSent: replyField.clear()
        onScrollToEnd: list.toEnd()
        onAskVpnOff: vpnOff.ask()
    }
    Component.onCompleted: page.open()

    header: AppBar {
        title: page.title
        titleObjectName: "conversationTitle"
    }

    BusyIndicator {
        objectName: "conversationLoading"
        anchors.centerIn: parent
        visible: page.loading
        running: visible
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: Theme.spaceM
        spacing: Theme.spaceS

        // Above the list, not its header: a list header cannot be made in a bound component
        // on this toolkit version.
        TextButton {
            objectName: "olderButton"
            Layout.alignment: Qt.AlignHCenter
            visible: page.hasMoreBefore && !page.loading
            enabled: !page.loadingOlder
            iconName: page.loadingOlder ? "" : "history"
            text: page.loadingOlder ? "Загружаем…" : "Показать раньше"
            onClicked: page.loadOlder()
        }
        ListView {
            id: list
            objectName: "messageList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !page.loading
            clip: true
            spacing: Theme.spaceS
            model: page.messages
            // No current row: the view would keep its delegate however far away it is.
            currentIndex: -1
            ScrollBar.vertical: ScrollBar {
                onPressedChanged: list.followsEnd = !pressed && list.atYEnd
            }

            // Whether the view stays on the newest message as rows come and delegates settle:
            // true until the person scrolls away from the end, again once they scroll back.
            property bool followsEnd: true
            // The row that stays in place while older messages go in above it, and its offset.
            property int anchorRow: -1
            property real anchorOffset: 0

            function toEnd() {
                followsEnd = true
                positionViewAtEnd()
            }
            function followEnd() {
                if (followsEnd && anchorRow < 0)
                    positionViewAtEnd()
            }
            function keepAnchor() {
                if (anchorRow < 0)
                    return
                positionViewAtIndex(anchorRow, ListView.Beginning)
                const item = itemAtIndex(anchorRow)
                if (item)
                    contentY = item.y - anchorOffset
                anchorRow = -1
                followsEnd = atYEnd
            }
            // One turn later, when the view has taken the rows and the delegates their sizes.
            Timer { id: settle; interval: 0; onTriggered: list.followEnd() }
            Timer { id: anchorLater; interval: 0; onTriggered: list.keepAnchor() }
            onMovementStarted: followsEnd = false
            onMovementEnded: followsEnd = atYEnd
            onContentHeightChanged: if (followsEnd) settle.restart()
            onHeightChanged: if (followsEnd) settle.restart()

            Connections {
                target: page.messages
                function onRowsAboutToBeInserted(parent, first, last) {
                    if (first > 0 || list.count === 0)
                        return
                    // Older messages: the first message shown so far keeps its place on screen.
                    const item = list.itemAtIndex(0)
                    list.followsEnd = false
                    list.anchorRow = 0
                    list.anchorOffset = item ? item.y - list.contentY : 0
                }
                function onRowsInserted(parent, first, last) {
                    if (list.anchorRow >= 0) {
                        list.anchorRow = last + 1
                        anchorLater.restart()
                    } else if (list.followsEnd) {
                        settle.restart()
                    }
                }
            }

            delegate: MessageBubble {
                id: bubble
                width: ListView.view.width
                scanning: page.scanning
                previews: page.previews
                onAction: id => page.runAction(id)
                onOpenAttachment: i => page.openAttachment(bubble.messageId, i)
                onWantPreview: i => page.loadPreview(bubble.messageId, i)
            }
        }

        Label {
            objectName: "closedLine"
            Layout.fillWidth: true
            visible: page.resolved
            wrapMode: Text.WordWrap
            color: Theme.muted
            text: "Обращение закрыто. Если вопрос остался — просто напишите, мы его снова откроем."
        }
        SupportUnreachableBanner {}
        ColumnLayout {
            Layout.fillWidth: true
            visible: Support.hasRejected
            spacing: Theme.spaceXxs
            ErrorLine { objectName: "rejectedLine"; text: Support.hasRejected ? "Сообщение не отправлено: " + Support.rejectedReason : "" }
            TextEdit {
                objectName: "rejectedText"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: Theme.fontCaption
                color: Theme.muted
                text: Support.rejectedText
            }
        }
        ErrorLine { objectName: "conversationError"; text: Support.unreachable ? "" : page.errorText }

        AttachmentBar { Layout.fillWidth: true; attachments: page.attachments }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
            IconButton {
                objectName: "convAttachFile"
                enabled: !Support.busy && !page.attachments.attaching
                tip: "Приложить файл (изображение или PDF)"
                iconName: "attach_file"
                busy: page.attachments.attaching
                onClicked: page.attachments.chooseFile()
            }
            IconButton {
                objectName: "convAttachVideo"
                enabled: !Support.busy && !page.attachments.attaching
                tip: "Приложить видео (до минуты)"
                iconName: "videocam"
                onClicked: page.attachments.chooseVideo()
            }
            IconButton {
                objectName: "scanButton"
                enabled: !Support.busy && !page.scanning
                tip: "Проверить связь и отправить итог"
                iconName: "network_check"
                busy: page.scanning
                onClicked: page.startScan()
            }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(replyField.implicitHeight, 44), 6 * 22 + 20)
                TextArea {
                    id: replyField
                    objectName: "replyField"
                    placeholderText: "Сообщение…"
                    wrapMode: TextEdit.Wrap
                    enabled: !Support.busy
                    onTextChanged: if (length > 4000) remove(4000, length)
                }
            }
            IconButton {
                objectName: "replyButton"
                enabled: !Support.busy && (replyField.text.trim().length > 0 || page.attachments.count > 0)
                tip: "Отправить"
                iconName: "send"
                busy: Support.busy
                ink: Theme.textOnPrimary
                background: Rectangle {
                    implicitWidth: Theme.controlHeight
                    implicitHeight: Theme.controlHeight
                    radius: Theme.radiusPill
                    color: parent.enabled ? Theme.primary : Theme.surfaceDisabled
                }
                onClicked: page.send(replyField.text)
            }
        }
    }

    VpnOffDialog { id: vpnOff; onAnswered: answer => page.answerVpnOff(answer) }
    VideoConfirmDialog { id: videoDialog; attachments: page.attachments }
    Connections {
        target: page.attachments
        function onConfirmVideo(info) { videoDialog.ask(info) }
    }
}
