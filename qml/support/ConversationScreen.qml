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
        onScrollToEnd: Qt.callLater(() => { if (list) list.positionViewAtEnd() })
        onAskVpnOff: vpnOff.ask()
    }
    Component.onCompleted: page.open()
    Connections {
        target: Qt.application
        function onStateChanged() { if (Qt.application.state === Qt.ApplicationActive) page.resumed() }
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton { objectName: "backButton"; text: "←"; font.pixelSize: 20; onClicked: Navigator.pop() }
            Label { objectName: "conversationTitle"; Layout.fillWidth: true; text: page.title; font.pixelSize: 18; font.bold: true; elide: Text.ElideRight }
        }
    }

    BusyIndicator {
        objectName: "conversationLoading"
        anchors.centerIn: parent
        visible: page.loading
        running: visible
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 12
        spacing: 6

        ListView {
            id: list
            objectName: "messageList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !page.loading
            clip: true
            spacing: 6
            model: page.items.length + 1
            ScrollBar.vertical: ScrollBar {}
            delegate: Item {
                id: row
                required property int index
                width: list.width
                implicitHeight: index === 0 ? older.implicitHeight : message.implicitHeight
                Button {
                    id: older
                    objectName: "olderButton"
                    anchors.horizontalCenter: parent.horizontalCenter
                    visible: row.index === 0 && page.hasMoreBefore
                    implicitHeight: visible ? implicitContentHeight + topPadding + bottomPadding : 0
                    flat: true
                    enabled: !page.loadingOlder
                    text: page.loadingOlder ? "Загружаем…" : "↺  Показать раньше"
                    onClicked: page.loadOlder()
                }
                MessageBubble {
                    id: message
                    visible: row.index > 0
                    width: parent.width
                    entry: row.index > 0 ? page.items[row.index - 1] : ({ kind: "none", text: "", attachments: [], actions: [], time: "" })
                    messageIndex: row.index - 1
                    scanning: page.scanning
                    onAction: id => page.runAction(id)
                    onOpenAttachment: i => page.openAttachment(row.index - 1, i)
                }
            }
        }

        Label {
            objectName: "closedLine"
            Layout.fillWidth: true
            visible: page.resolved
            wrapMode: Text.WordWrap
            color: Material.hintTextColor
            text: "Обращение закрыто. Если вопрос остался — просто напишите, мы его снова откроем."
        }
        SupportUnreachableBanner {}
        ColumnLayout {
            Layout.fillWidth: true
            visible: Support.lastRejected.reason !== undefined
            spacing: 2
            ErrorLine { objectName: "rejectedLine"; text: Support.lastRejected.reason !== undefined ? "Сообщение не отправлено: " + Support.lastRejected.reason : "" }
            TextEdit {
                objectName: "rejectedText"
                Layout.fillWidth: true
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.pixelSize: 12
                color: Material.hintTextColor
                text: Support.lastRejected.text || ""
            }
        }
        ErrorLine { objectName: "conversationError"; text: Support.unreachable ? "" : page.errorText }

        AttachmentBar { Layout.fillWidth: true; attachments: page.attachments }
        RowLayout {
            Layout.fillWidth: true
            spacing: 2
            ToolButton {
                objectName: "convAttachFile"
                enabled: !Support.busy && !page.attachments.attaching
                ToolTip.visible: hovered
                ToolTip.text: "Приложить файл (изображение или PDF)"
                contentItem: BusyLabel { text: "📎"; busy: page.attachments.attaching; color: Material.foreground }
                onClicked: page.attachments.chooseFile()
            }
            ToolButton {
                objectName: "convAttachVideo"
                enabled: !Support.busy && !page.attachments.attaching
                ToolTip.visible: hovered
                ToolTip.text: "Приложить видео (до минуты)"
                text: "🎥"
                onClicked: page.attachments.chooseVideo()
            }
            ToolButton {
                objectName: "scanButton"
                enabled: !Support.busy && !page.scanning
                ToolTip.visible: hovered
                ToolTip.text: "Проверить связь и отправить итог"
                contentItem: BusyLabel { text: "📶"; busy: page.scanning; color: Material.foreground }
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
            RoundButton {
                objectName: "replyButton"
                highlighted: true
                enabled: !Support.busy && (replyField.text.trim().length > 0 || page.attachments.count > 0)
                ToolTip.visible: hovered
                ToolTip.text: "Отправить"
                contentItem: BusyLabel { text: "➤"; busy: Support.busy; color: Theme.textOnPrimary }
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
