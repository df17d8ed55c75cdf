import QtQuick
import QtQuick.Controls
import Trevalune

// A dialog the navigator opens: it closes with an answer (finish) or with none, and the
// person cannot dismiss it by tapping outside. Its buttons, the standard ones too, are in
// sentence case.
Dialog {
    id: dialog

    property var answerValue: undefined
    signal answered(var value)

    function finish(value) {
        answerValue = value
        close()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 2 * Theme.spaceXl : 480)
    font.capitalization: Theme.buttonCapitalization
    modal: true
    closePolicy: Popup.NoAutoClose
    onClosed: answered(answerValue)
}
