import QtQuick
import QtQuick.Layouts
import Trevalune

// A full-width filled button in the error colour.
FilledButton {
    Layout.fillWidth: true
    fill: Theme.errorFill
    ink: Theme.textOnError
}
