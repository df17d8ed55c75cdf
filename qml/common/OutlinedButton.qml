import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// An alternative action: no fill, a thin outline, the label in the primary colour (or
// `ink`, e.g. the error colour), sentence case, an optional leading icon, a spinner while busy.
Button {
    id: control
    property bool busy: false
    property string iconName: ""
    property color ink: Theme.primary

    flat: true
    font.capitalization: Theme.buttonCapitalization
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset, Theme.controlHeight)

    contentItem: BusyLabel {
        text: control.text
        iconName: control.iconName
        busy: control.busy
        font: control.font
        color: control.enabled ? control.ink : Theme.disabledText
    }
    background: Rectangle {
        implicitWidth: 64
        implicitHeight: Theme.controlHeight - control.topInset - control.bottomInset
        x: control.leftInset
        y: control.topInset
        width: control.width - control.leftInset - control.rightInset
        height: control.height - control.topInset - control.bottomInset
        radius: Theme.radiusXs
        color: control.down ? Theme.alpha(control.ink, 0.12) : control.hovered ? Theme.alpha(control.ink, 0.06) : Theme.transparent
        border.width: Theme.borderWidth
        border.color: control.enabled ? Theme.alpha(control.ink, 0.6) : Theme.divider
    }
}
