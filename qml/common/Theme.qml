pragma Singleton
import QtQuick
import QtQuick.Controls.Material

// Colours and sizes shared by every screen; the seed colour drives both themes.
QtObject {
    readonly property color seed: "#E8B86D"
    // Text on a filled seed-coloured button.
    readonly property color textOnSeed: "#3D2A00"
    readonly property color positive: Material.color(Material.Green)
    readonly property color negative: Material.color(Material.Red)
    readonly property int titleSize: 32
    readonly property int formWidth: 360

}
