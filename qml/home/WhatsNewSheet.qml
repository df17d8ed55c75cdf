import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Once per new version (and on the first run) after the home screen's first frame: the
// change log of the version manifest in a bottom sheet. Closing it, by the button or by
// dragging it down, remembers the version.
Drawer {
    id: sheet
    objectName: "whatsNewSheet"

    property string version: ""
    property string changelog: ""
    // Looks whether the sheet is due once the element is made.
    property bool checkOnCompleted: true

    edge: Qt.BottomEdge
    parent: Overlay.overlay
    width: parent ? parent.width : 480
    height: Math.min(body.implicitHeight + 24 + 36, parent ? parent.height * 0.9 : 600)
    modal: true
    interactive: opened

    onClosed: if (version.length > 0) Announcements.whatsNewClosed(version)
    Component.onCompleted: if (checkOnCompleted) checkSoon.start()

    // After the first frame of the screen that holds the sheet.
    Timer {
        id: checkSoon
        interval: 0
        onTriggered: Announcements.checkWhatsNew()
    }

    Connections {
        target: Announcements
        function onWhatsNew(version: string, changelog: string) {
            sheet.version = version
            sheet.changelog = changelog
            sheet.open()
        }
    }

    Rectangle {
        objectName: "whatsNewHandle"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.top: parent.top
        anchors.topMargin: Theme.spaceM
        width: 36
        height: 4
        radius: Theme.radiusXs
        color: Theme.muted
    }

    ColumnLayout {
        id: body
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.topMargin: Theme.spaceXxl
        anchors.leftMargin: Math.max(24, (sheet.width - 560) / 2)
        anchors.rightMargin: Math.max(24, (sheet.width - 560) / 2)
        spacing: 0

        RowLayout {
            spacing: Theme.spaceM
            Rectangle {
                width: 40
                height: 40
                radius: Theme.radiusPill
                color: Theme.primaryContainer
                Icon {
                    anchors.centerIn: parent
                    name: "celebration"
                    size: Theme.iconM
                    color: Theme.textOnPrimaryContainer
                }
            }
            Label {
                objectName: "whatsNewTitle"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontTitle
                font.bold: true
                text: "Что нового в " + sheet.version
            }
        }
        Label {
            objectName: "whatsNewText"
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceL
            wrapMode: Text.WordWrap
            lineHeight: 1.4
            text: sheet.changelog
        }
        FilledButton {
            objectName: "whatsNewOk"
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceL
            Layout.preferredHeight: 46
            text: "Понятно"
            onClicked: sheet.close()
        }
    }
}
