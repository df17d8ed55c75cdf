import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A quiet action: no fill or outline, the label in the primary colour (or `ink`), sentence
// case, an optional leading icon, a spinner while busy.
Button {
    id: control
    property bool busy: false
    property string iconName: ""
    property color ink: Theme.primary

    flat: true
    font.capitalization: Theme.buttonCapitalization

    contentItem: BusyLabel {
        text: control.text
        iconName: control.iconName
        busy: control.busy
        font: control.font
        color: control.enabled ? control.ink : Theme.disabledText
    }
}
