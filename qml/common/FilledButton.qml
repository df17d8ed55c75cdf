import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Trevalune

// The main action of a screen or dialog: filled with the primary colour (or `fill`), in
// sentence case, with an optional leading icon; while busy a small spinner takes the
// label's place.
Button {
    id: control
    property bool busy: false
    property string iconName: ""
    property color fill: Theme.primary
    property color ink: Theme.textOnPrimary

    highlighted: true
    Material.accent: fill
    Material.background: fill
    font.capitalization: Theme.buttonCapitalization
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, Theme.controlHeight)

    // Flat, as a filled button is at rest: no shadow, so no offscreen layer to draw one.
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: control.Material.buttonHeight
        radius: Theme.radiusButton
        color: control.enabled ? control.fill : Theme.surfaceDisabled
        Ripple {
            clipRadius: Theme.radiusButton
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.Material.rippleColor
        }
    }

    contentItem: BusyLabel {
        text: control.text
        iconName: control.iconName
        busy: control.busy
        font: control.font
        color: control.enabled ? control.ink : Theme.disabledText
    }
}
