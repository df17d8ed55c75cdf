import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A symbol by icon name, drawn with a glyph the bundled fonts have.
Label {
    id: icon
    property string name: ""
    property int size: 20

    readonly property var glyphs: ({
        "bolt": "⚡", "shield": "◈", "shield_outlined": "◇", "shield_moon": "☾", "public": "◍",
        "language": "◍", "flag_outlined": "⚑", "rocket_launch": "➚", "lock_outlined": "⊡",
        "travel_explore": "◎", "home": "⌂", "tune": "☰", "star_outlined": "☆",
        "auto_awesome": "✦", "swap_horiz": "⇄", "dns": "▤", "unfold": "⇕", "check_circle": "✔",
        "refresh": "↻", "sort": "⇅", "power": "▶", "bug": "✱", "folder": "▭", "network": "⇌",
        "server": "▤", "radio_on": "◉", "radio_off": "○", "check": "✓"
    })

    text: glyphs[name] !== undefined ? glyphs[name] : "•"
    font.pixelSize: size
    // One width for every glyph, so that rows of icons line up.
    width: Math.round(size * 1.3)
    Layout.preferredWidth: Math.round(size * 1.3)
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
