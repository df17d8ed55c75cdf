import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The sheet that starts a conversation; emptied each time it opens.
Drawer {
    id: sheet
    objectName: "newThreadSheet"
    signal created(string threadId)
    property alias videoDialog: videoDialog

    edge: Qt.BottomEdge
    width: parent ? parent.width : 0
    height: Math.min(form.implicitHeight + 32, parent ? parent.height : 0)
    modal: true
    interactive: opened
    parent: Overlay.overlay
    onAboutToShow: {
        model.reset()
        subject.clear()
        message.clear()
    }

    NewThreadForm {
        id: model
        onSent: id => {
            sheet.close()
            sheet.created(id)
        }
    }
    VideoConfirmDialog { id: videoDialog; attachments: model.attachments }
    Connections {
        target: model.attachments
        function onConfirmVideo(info) { videoDialog.ask(info) }
    }

    Flickable {
        anchors.fill: parent
        anchors.margins: Theme.spaceL
        contentHeight: form.implicitHeight
        clip: true
        ColumnLayout {
            id: form
            width: Math.min(720, parent.width)
            x: (parent.width - width) / 2
            spacing: Theme.spaceS
            Label { text: "Написать в поддержку"; font.pixelSize: Theme.fontTitleLarge; font.weight: Font.Medium }
            Label { text: "Тема (необязательно)"; font.pixelSize: Theme.fontCaption; color: Theme.muted }
            TextField {
                objectName: "subjectField"
                id: subject
                Layout.fillWidth: true
                maximumLength: 200
                enabled: !model.sending
            }
            Label { text: "Что случилось?"; font.pixelSize: Theme.fontCaption; color: Theme.muted }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(Math.max(message.implicitHeight, 4 * 22 + 24), 10 * 22 + 24)
                TextArea {
                    id: message
                    objectName: "messageField"
                    wrapMode: TextEdit.Wrap
                    enabled: !model.sending
                    onTextChanged: if (length > 4000) remove(4000, length)
                }
            }
            Label {
                objectName: "messageCounter"
                Layout.alignment: Qt.AlignRight
                font.pixelSize: Theme.fontCaption
                color: Theme.muted
                text: message.length + " / 4000"
            }
            Label {
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: Theme.muted
                text: "Сведения о подключении приложение приложит само — описывать технику не нужно."
            }
            AttachmentBar { Layout.fillWidth: true; attachments: model.attachments }
            RowLayout {
                spacing: Theme.spaceS
                OutlinedButton {
                    objectName: "attachFileButton"
                    enabled: !model.sending && !model.attachments.attaching
                    iconName: "attach_file"
                    text: "Файл"
                    busy: model.attachments.attaching
                    onClicked: model.attachments.chooseFile()
                }
                OutlinedButton {
                    objectName: "attachVideoButton"
                    enabled: !model.sending && !model.attachments.attaching
                    iconName: "videocam"
                    text: "Видео"
                    onClicked: model.attachments.chooseVideo()
                }
            }
            ErrorLine { objectName: "sheetError"; text: model.errorText }
            FilledButton {
                id: sendButton
                objectName: "sendThreadButton"
                Layout.fillWidth: true
                iconName: "send"
                text: model.sending ? "Отправляем…" : "Отправить"
                enabled: !model.sending && !model.attachments.attaching && (message.text.length > 0 || model.attachments.count > 0)
                onClicked: model.send(subject.text, message.text)
            }
        }
    }
}
