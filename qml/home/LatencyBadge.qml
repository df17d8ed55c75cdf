import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// A measured latency: coloured milliseconds, a dash for a failed measurement, nothing
// when none was made.
Label {
    id: badge
    // Milliseconds, or null for a failed measurement.
    property var ms: null
    property bool measured: false
    readonly property bool failed: measured && (ms === null || ms === undefined)

    function colourFor(value) {
        if (value < 300) return Theme.latencyGood
        if (value < 800) return Theme.latencyFair
        return Theme.latencyBad
    }

    visible: measured
    text: failed ? "—" : (measured ? ms + "ms" : "")
    color: failed ? Theme.error : colourFor(ms)
    opacity: failed ? 0.85 : 1
    font.pixelSize: Theme.fontCaption
    font.weight: failed ? Font.Medium : Font.DemiBold
}
