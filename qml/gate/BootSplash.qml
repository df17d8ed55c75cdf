import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// While the stored session is read.
Page {
    objectName: "bootSplash"

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        Label {
            Layout.alignment: Qt.AlignHCenter
            text: "Тревалун"
            font.pixelSize: Theme.titleSize
        }
        BusyIndicator {
            Layout.alignment: Qt.AlignHCenter
            running: true
        }
    }
}
