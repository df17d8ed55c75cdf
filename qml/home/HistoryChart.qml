pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// How much of each of the last 24 hours the client was connected; takes no room without
// any connected time.
Frame {
    id: chart
    objectName: "historyChart"
    readonly property int stripHeight: 56
    // Width of one bar: 24 bars and 23 gaps of 2 share the strip.
    readonly property real barWidth: (strip.width - 46) / 24
    Layout.fillWidth: true
    visible: Home.hasHistory
    padding: 12
    background: Rectangle {
        radius: 12
        color: "transparent"
        border.color: chart.Material.dividerColor
    }

    function barHeight(fraction) {
        return Math.max(2, Math.min(stripHeight, fraction * stripHeight))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 6
        Label {
            text: "Активность за 24 часа"
            font.pixelSize: 11
            font.weight: Font.DemiBold
            font.letterSpacing: 0.5
            color: chart.Material.hintTextColor
        }
        Item {
            id: strip
            objectName: "historyStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: chart.stripHeight
            Row {
                anchors.bottom: parent.bottom
                spacing: 2
                Repeater {
                    model: Home.historyFractions
                    delegate: Rectangle {
                        required property real modelData
                        required property int index
                        objectName: "historyBar_" + index
                        anchors.bottom: parent ? parent.bottom : undefined
                        width: chart.barWidth
                        height: chart.barHeight(modelData)
                        radius: 2
                        color: modelData > 0 ? "#E89B3C" : chart.Material.dividerColor
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "-24 ч"; font.pixelSize: 10; color: chart.Material.hintTextColor }
            Item { Layout.fillWidth: true }
            Label { text: "сейчас"; font.pixelSize: 10; color: chart.Material.hintTextColor }
        }
    }
}
