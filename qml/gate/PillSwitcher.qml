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

    component Pill: Rectangle {
        id: pill
        property bool isSelected: false
        property string label
        property color foreground
        signal clicked()
        Layout.fillWidth: true
        Layout.fillHeight: true
        radius: height / 2
        color: isSelected ? Theme.primary : Theme.transparent
        Behavior on color {
            ColorAnimation {
                duration: 160
            }
        }
        Label {
            anchors.centerIn: parent
            text: pill.label
            font.pixelSize: Theme.fontBody
            font.weight: Font.DemiBold
            color: pill.isSelected ? Theme.textOnPrimary : pill.foreground
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.PointingHandCursor
            onClicked: pill.clicked()
        }
    }

    Layout.fillWidth: true
    implicitHeight: 44
    radius: Theme.radiusPill
    color: Theme.transparent
    border.color: Theme.divider

    RowLayout {
        anchors.fill: parent
        anchors.margins: Theme.spaceXs
        spacing: Theme.spaceXs
        Pill {
            objectName: "pill0"
            isSelected: switcher.selected === 0
            label: switcher.labels[0] ?? ""
            foreground: switcher.Material.foreground
            onClicked: switcher.picked(0)
        }
        Pill {
            objectName: "pill1"
            isSelected: switcher.selected === 1
            label: switcher.labels[1] ?? ""
            foreground: switcher.Material.foreground
            onClicked: switcher.picked(1)
        }
    }
}
