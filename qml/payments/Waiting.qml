import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A small turning circle and a text, centred.
RowLayout {
    property alias text: label.text
    Layout.alignment: Qt.AlignHCenter
    spacing: 10
    BusyIndicator {
        Layout.preferredWidth: 16
        Layout.preferredHeight: 16
        running: true
    }
    Label {
        id: label
        wrapMode: Text.WordWrap
    }
}
