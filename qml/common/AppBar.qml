import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The app bar of a pushed screen: back arrow, title, and the screen's own buttons after it,
// in the app bar's colours.
ToolBar {
    id: bar
    property alias title: titleLabel.text
    property alias titleObjectName: titleLabel.objectName
    property alias backObjectName: back.objectName
    default property alias actions: row.data

    Material.background: Theme.appBar
    Material.foreground: Theme.textOnAppBar

    RowLayout {
        id: row
        anchors.fill: parent
        IconButton {
            id: back
            objectName: "backButton"
            iconName: "arrow_back"
            onClicked: Navigator.pop()
        }
        Label {
            id: titleLabel
            Layout.fillWidth: true
            font.pixelSize: Theme.fontTitle
            font.bold: true
            color: Theme.textOnAppBar
            elide: Text.ElideRight
        }
    }
}
