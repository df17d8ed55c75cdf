import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// The app bar of an account page: back arrow and title.
ToolBar {
    property alias title: titleLabel.text

    RowLayout {
        anchors.fill: parent
        ToolButton {
            objectName: "backButton"
            text: "←"
            font.pixelSize: 20
            onClicked: Navigator.pop()
        }
        Label {
            id: titleLabel
            Layout.fillWidth: true
            font.pixelSize: 18
            font.bold: true
            elide: Text.ElideRight
        }
    }
}
