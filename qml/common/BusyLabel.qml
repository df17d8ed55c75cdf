import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// A button's label: an optional leading icon and the text; while busy a small spinner takes
// their place.
Item {
    id: content
    property string text: ""
    property string iconName: ""
    property bool busy: false
    property color color: Theme.textOnSurface
    property font font
    readonly property int spinnerSize: 22
    implicitWidth: busy ? spinnerSize : row.implicitWidth
    implicitHeight: Math.max(spinnerSize, row.implicitHeight)

    RowLayout {
        id: row
        anchors.centerIn: parent
        visible: !content.busy
        spacing: Theme.spaceS
        Icon {
            name: content.iconName
            size: Theme.iconM
            color: content.color
        }
        Label {
            text: content.text
            visible: text.length > 0
            font: content.font
            color: content.color
        }
    }
    BusyIndicator {
        anchors.centerIn: parent
        visible: content.busy
        running: content.busy
        width: content.spinnerSize
        height: content.spinnerSize
        padding: 0
    }
}
