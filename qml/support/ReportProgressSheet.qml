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
        font.pixelSize: 20
        font.weight: Font.DemiBold
        wrapMode: Text.WordWrap
    }
    Label {
        objectName: "progressText"
        width: parent.width
        wrapMode: Text.WordWrap
        color: Material.hintTextColor
        text: progress.text
    }
    Column {
        width: parent.width
        spacing: 4
        Repeater {
            model: progress.rows
            delegate: RowLayout {
                id: attempt
                required property var modelData
                required property int index
                objectName: "attemptRow" + index
                width: parent.width
                height: 44
                spacing: 12
                Item {
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 24
                        height: 24
                        padding: 2
                        visible: attempt.modelData.status === "trying"
                        running: visible
                        Material.accent: Theme.primary
                    }
                    Label {
                        anchors.centerIn: parent
                        visible: attempt.modelData.status !== "trying"
                        font.pixelSize: 20
                        text: attempt.modelData.status === "succeeded" ? "✔" : attempt.modelData.status === "rateLimited" ? "✓"
                            : attempt.modelData.status === "failed" ? "!" : "○"
                        font.bold: attempt.modelData.status === "failed"
                        color: attempt.modelData.status === "failed" ? Theme.negative
                             : attempt.modelData.status === "pending" ? Material.hintTextColor : Theme.primary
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
                    color: attempt.modelData.failed ? Theme.negative : Material.hintTextColor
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
        text: "➤  Открыть Telegram"
        onClicked: progress.openTelegram()
    }
    Button {
        objectName: "progressCancel"
        visible: progress.state === ReportProgress.Sending
        width: parent.width
        flat: true
        text: "Отменить"
        font.capitalization: Font.MixedCase
        Material.foreground: Theme.primary
        background: Rectangle {
            implicitHeight: 40
            radius: 20
            color: "transparent"
            border.width: 1
            border.color: Material.hintTextColor
        }
        onClicked: progress.dismiss()
    }
}
