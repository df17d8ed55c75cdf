import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Asks before a checked video is uploaded; "Посмотреть" keeps the dialog open.
Dialog {
    font.capitalization: Theme.buttonCapitalization
    id: dialog
    objectName: "videoConfirmDialog"
    required property SupportAttachments attachments
    property var info: ({})
    property bool answered: false

    function ask(details) {
        info = details
        answered = false
        open()
    }
    function answer(yes) {
        answered = true
        attachments.answerVideo(yes)
        close()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 48 : 480)
    modal: true
    title: "Отправить это видео?"
    onClosed: if (!answered) attachments.answerVideo(false)

    ColumnLayout {
        width: parent.width
        spacing: Theme.spaceS
        Label { objectName: "videoName"; Layout.fillWidth: true; font.bold: true; elide: Text.ElideMiddle; text: dialog.info.name || "" }
        Label { objectName: "videoMeta"; Layout.fillWidth: true; text: dialog.info.meta || "" }
        Label {
            objectName: "videoWarning"
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.WordWrap
            color: Theme.muted
            text: dialog.info.warning || ""
        }
        Label {
            objectName: "videoHint"
            Layout.fillWidth: true
            visible: text.length > 0
            wrapMode: Text.WordWrap
            color: Theme.muted
            text: dialog.info.hint || ""
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Видео увидит человек из поддержки. Посмотрите его сами, если не уверены, что попало в кадр."
        }
    }
    footer: RowLayout {
        spacing: Theme.spaceXs
        Item { Layout.fillWidth: true }
        TextButton { objectName: "videoDecline"; text: "Не отправлять"; onClicked: dialog.answer(false) }
        TextButton { objectName: "videoPreview"; text: "Посмотреть"; onClicked: dialog.attachments.previewVideo() }
        TextButton { objectName: "videoAttach"; text: "Приложить"; Layout.rightMargin: Theme.spaceS; onClicked: dialog.answer(true) }
    }
}
