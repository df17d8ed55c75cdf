pragma Singleton
import QtQuick
import QtQuick.Controls.Material

// Colours and sizes shared by every screen; the seed colour drives both themes.
QtObject {
    readonly property color seed: "#E8B86D"
    readonly property color positive: Material.color(Material.Green)
    readonly property color negative: Material.color(Material.Red)
    readonly property int titleSize: 32
    readonly property int formWidth: 360

}
