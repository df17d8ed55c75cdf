import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// A small turning circle and a text, centred.
RowLayout {
    property alias text: label.text
    Layout.alignment: Qt.AlignHCenter
    spacing: Theme.spaceM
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
