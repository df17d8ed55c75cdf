import QtQuick
import QtQuick.Controls
import Trevalune

// A profile's short badge on a small rounded plate.
Label {
    font.pixelSize: 11
    font.weight: Font.DemiBold
    leftPadding: 6
    rightPadding: 6
    topPadding: 2
    bottomPadding: 2
    color: Theme.dark ? "#F3E1BF" : "#2A1F00"
    background: Rectangle {
        radius: 6
        color: Theme.dark ? "#5B4A2A" : "#F6E3BE"
    }
}
