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
    padding: Theme.spaceM
    background: Rectangle {
        radius: Theme.radiusM
        color: Theme.transparent
        border.color: Theme.divider
    }

    function barHeight(fraction) {
        return Math.max(2, Math.min(stripHeight, fraction * stripHeight))
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spaceS
        Label {
            text: "Активность за 24 часа"
            font.pixelSize: Theme.fontSmall
            font.weight: Font.DemiBold
            font.letterSpacing: 0.5
            color: Theme.muted
        }
        Item {
            id: strip
            objectName: "historyStrip"
            Layout.fillWidth: true
            Layout.preferredHeight: chart.stripHeight
            Row {
                anchors.bottom: parent.bottom
                spacing: Theme.spaceXxs
                Repeater {
                    model: Home.historyFractions
                    delegate: Rectangle {
                        required property real modelData
                        required property int index
                        objectName: "historyBar_" + index
                        anchors.bottom: parent ? parent.bottom : undefined
                        width: chart.barWidth
                        height: chart.barHeight(modelData)
                        radius: Theme.radiusXs
                        color: modelData > 0 ? Theme.chartBar : Theme.divider
                    }
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label { text: "-24 ч"; font.pixelSize: Theme.fontSmall; color: Theme.muted }
            Item { Layout.fillWidth: true }
            Label { text: "сейчас"; font.pixelSize: Theme.fontSmall; color: Theme.muted }
        }
    }
}
