import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A message at the bottom of the window, opened through the navigator. With the download
// action it stays until the person acts or closes it; without, it goes after durationMs.
Popup {
    id: bar
    objectName: "bannerSnack"

    property string text: ""
    property int durationMs: 4000
    property bool withDownload: false
    property var answerValue: undefined
    signal answered(var value)

    x: parent ? (parent.width - width) / 2 : 0
    y: parent ? parent.height - height - 24 : 0
    width: Math.min(600, parent ? parent.width - 32 : 600)
    padding: 12
    closePolicy: Popup.NoAutoClose
    Material.theme: Material.Dark
    background: Rectangle {
        radius: 6
        color: "#323232"
    }
    onOpened: if (!withDownload) timer.start()
    onClosed: answered(answerValue)

    RowLayout {
        width: bar.availableWidth
        spacing: 8
        Label {
            objectName: "bannerSnackText"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: "#FFFFFF"
            text: bar.text
        }
        Button {
            objectName: "bannerSnackDownload"
            visible: bar.withDownload
            flat: true
            text: "Скачать с сайта"
            Material.foreground: "#E8B86D"
            onClicked: {
                bar.answerValue = "download"
                bar.close()
            }
        }
        ToolButton {
            objectName: "bannerSnackClose"
            visible: bar.withDownload
            text: "✕"
            Material.foreground: "#FFFFFF"
            onClicked: bar.close()
        }
    }

    Timer {
        id: timer
        interval: bar.durationMs
        onTriggered: bar.close()
    }
}
