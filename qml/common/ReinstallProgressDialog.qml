import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// The reinstall for all users while it downloads and starts the installer; it closes
// itself when the run ends. Neither a tap outside nor going back closes it.
AppDialog {
    id: dialog
    objectName: "reinstallProgressDialog"

    title: "Переустановка для всех"

    readonly property bool running: Update.reinstalling
    onRunningChanged: if (!running) close()

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.spaceM
        Label {
            objectName: "reinstallProgressText"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: Update.reinstallLine
        }
        ProgressBar {
            objectName: "reinstallProgressBar"
            Layout.fillWidth: true
            indeterminate: Update.reinstallFraction <= 0
            value: Update.reinstallFraction
        }
    }
}
