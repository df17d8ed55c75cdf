import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Delivers the staged report and shows it route by route: it closes itself after a
// delivery, waits for "Понятно" when a report arrived recently, and offers Telegram when
// every automatic route failed.
ReportSheetFrame {
    id: sheet
    objectName: "reportProgressSheet"

    ReportProgress {
        id: progress
        onCloseRequested: notice => {
            if (notice !== "") Help.announce(notice)
            sheet.finish(notice)
        }
    }
    Component.onCompleted: progress.start()

    Label {
        objectName: "progressTitle"
        width: parent.width
        text: progress.title
        font.pixelSize: Theme.fontTitleLarge
        font.weight: Font.DemiBold
        wrapMode: Text.WordWrap
    }
    Label {
        objectName: "progressText"
        width: parent.width
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: progress.text
    }
    Column {
        width: parent.width
        spacing: Theme.spaceXs
        Repeater {
            model: progress.rows
            delegate: RowLayout {
                id: attempt
                required property var modelData
                required property int index
                objectName: "attemptRow" + index
                width: parent.width
                height: 44
                spacing: Theme.spaceM
                Item {
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        padding: Theme.spaceXxs
                        visible: attempt.modelData.status === "trying"
                        running: visible
                        Material.accent: Theme.primary
                    }
                    Icon {
                        anchors.centerIn: parent
                        visible: attempt.modelData.status !== "trying"
                        size: Theme.iconL
                        name: attempt.modelData.status === "succeeded" ? "check_circle" : attempt.modelData.status === "rateLimited" ? "check_circle_outline"
                            : attempt.modelData.status === "failed" ? "error_outline" : "radio_button_unchecked"
                        color: attempt.modelData.status === "failed" ? Theme.error
                             : attempt.modelData.status === "pending" ? Theme.muted : Theme.primary
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: attempt.modelData.title
                    elide: Text.ElideRight
                }
                Label {
                    objectName: "attemptStatus" + attempt.index
                    text: attempt.modelData.text
                    color: attempt.modelData.failed ? Theme.error : Theme.muted
                }
            }
        }
    }
    FilledButton {
        objectName: "progressUnderstood"
        visible: progress.state === ReportProgress.RateLimited
        width: parent.width
        text: "Понятно"
        onClicked: progress.dismiss()
    }
    FilledButton {
        objectName: "progressTelegram"
        visible: progress.state === ReportProgress.AllFailed
        width: parent.width
        iconName: "send"
        text: "Открыть Telegram"
        onClicked: progress.openTelegram()
    }
    OutlinedButton {
        objectName: "progressCancel"
        visible: progress.state === ReportProgress.Sending
        width: parent.width
        text: "Отменить"
        onClicked: progress.dismiss()
    }
}
