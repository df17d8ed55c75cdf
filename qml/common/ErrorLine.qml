import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// A line of error text; takes no room while empty.
Label {
    Layout.fillWidth: true
    visible: text.length > 0
    color: Theme.error
    wrapMode: Text.WordWrap
}
