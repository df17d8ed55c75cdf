import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// A full-width red filled button with white text.
Button {
    id: control
    Layout.fillWidth: true
    highlighted: true
    font.capitalization: Font.MixedCase
    Material.accent: HomeTexts.red
    Material.background: HomeTexts.red

    contentItem: Label {
        text: control.text
        color: "#FFFFFF"
        font: control.font
        elide: Text.ElideRight
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
}
