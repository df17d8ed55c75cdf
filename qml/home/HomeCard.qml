import QtQuick
import QtQuick.Layouts
import Trevalune

// The frame of a home card: rounded, tinted (none: the theme's card colour), with an
// optional border; its children go into one column.
Rectangle {
    id: card
    default property alias content: column.data
    property color tint: Theme.transparent
    property color edge: Theme.transparent
    property int padding: Theme.spaceL

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    radius: Theme.radiusM
    color: tint.a > 0 ? tint : Theme.surfaceRaised
    border.width: Theme.borderWidth
    border.color: edge.a > 0 ? edge : tint.a > 0 ? Theme.transparent : Theme.divider

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: Theme.spaceS
    }
}
