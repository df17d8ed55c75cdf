import QtQuick
import QtQuick.Controls.Material
import QtQuick.Layouts

// The frame of a home card: rounded, tinted (none: the theme's card colour), with an
// optional border; its children go into one column.
Rectangle {
    id: card
    default property alias content: column.data
    property color tint: "transparent"
    property color edge: "transparent"
    property int padding: 16

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 2 * padding
    radius: 12
    color: tint.a > 0 ? tint : Material.dialogColor
    border.width: 1
    border.color: edge.a > 0 ? edge : tint.a > 0 ? "transparent" : Material.dividerColor

    ColumnLayout {
        id: column
        x: card.padding
        y: card.padding
        width: card.width - 2 * card.padding
        spacing: 8
    }
}
