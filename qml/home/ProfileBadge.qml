import QtQuick
import QtQuick.Controls
import Trevalune

// A profile's short badge on a small rounded plate.
Label {
    font.pixelSize: Theme.fontSmall
    font.weight: Font.DemiBold
    leftPadding: Theme.spaceS
    rightPadding: Theme.spaceS
    topPadding: Theme.spaceXxs
    bottomPadding: Theme.spaceXxs
    color: Theme.textOnSecondaryContainer
    background: Rectangle {
        radius: Theme.radiusXs
        color: Theme.secondaryContainer
    }
}
