import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Тревалун"
    width: 960
    height: 720
    minimumWidth: 640
    minimumHeight: 560
    visible: true
    Material.theme: Material.System
    Material.accent: Material.Teal

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16
        Label {
            objectName: "placeholderTitle"
            Layout.alignment: Qt.AlignHCenter
            text: "Тревалун"
            font.pixelSize: 32
        }
        Label {
            objectName: "placeholderText"
            Layout.alignment: Qt.AlignHCenter
            text: "Экраны появятся здесь"
            opacity: 0.7
        }
    }
}
