import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Two equal pills in a rounded outline; the selected one is filled.
Rectangle {
    id: switcher
    property int selected: 0
    property var labels: []
    signal picked(int index)

    Layout.fillWidth: true
    implicitHeight: 44
    radius: 40
    color: "transparent"
    border.color: Material.dividerColor

    RowLayout {
        anchors.fill: parent
        anchors.margins: 4
        spacing: 4
        Repeater {
            model: switcher.labels
            delegate: Rectangle {
                id: pill
                required property string modelData
                required property int index
                readonly property bool isSelected: switcher.selected === index
                objectName: "pill" + index
                Layout.fillWidth: true
                Layout.fillHeight: true
                radius: height / 2
                color: isSelected ? Theme.primary : "transparent"
                Behavior on color {
                    ColorAnimation {
                        duration: 160
                    }
                }
                Label {
                    anchors.centerIn: parent
                    text: pill.modelData
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: pill.isSelected ? Theme.textOnPrimary : switcher.Material.foreground
                }
                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: switcher.picked(pill.index)
                }
            }
        }
    }
}
