pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The profiles to choose from, as a sheet from the bottom of the window.
Drawer {
    id: sheet
    objectName: "profilePicker"
    parent: Overlay.overlay
    edge: Qt.BottomEdge
    width: parent ? parent.width : 400
    height: Math.min(column.implicitHeight + 24, parent ? parent.height * 0.9 : 600)
    modal: true
    // The pick is made once the sheet is closed, however fast that happens.
    property string pickedKey: ""
    onAboutToShow: {
        pickedKey = ""
        Home.openPicker()
    }
    onClosed: {
        if (pickedKey.length > 0) Home.pickTile(pickedKey)
        else Home.closePicker()
        pickedKey = ""
    }

    background: Rectangle {
        color: sheet.Material.dialogColor
        radius: 16
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width
            height: 16
            color: parent.color
        }
    }

    Flickable {
        id: flick
        objectName: "profilePickerList"
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ColumnLayout {
            id: column
            width: Math.min(640, sheet.width - 24)
            x: (sheet.width - width) / 2
            spacing: 2
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 10
                Layout.bottomMargin: 8
                width: 36
                height: 4
                radius: 2
                color: sheet.Material.hintTextColor
            }
            Repeater {
                model: Home.pickerTiles
                delegate: ItemDelegate {
                    id: tile
                    required property var modelData
                    required property int index
                    objectName: "profileTile_" + modelData.key
                    Layout.fillWidth: true
                    onClicked: {
                        sheet.pickedKey = modelData.key
                        sheet.close()
                    }
                    contentItem: RowLayout {
                        spacing: 12
                        GlyphIcon { name: tile.modelData.icon; size: 24; color: Theme.primary }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            RowLayout {
                                spacing: 8
                                Label {
                                    objectName: "profileTileTitle_" + tile.modelData.key
                                    text: tile.modelData.title
                                    font.weight: Font.Medium
                                    font.pixelSize: 15
                                }
                                ProfileBadge {
                                    visible: tile.modelData.badge !== undefined
                                    text: tile.modelData.badge || ""
                                }
                            }
                            Label {
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: tile.modelData.subtitle
                                font.pixelSize: 13
                                color: tile.Material.hintTextColor
                                wrapMode: Text.WordWrap
                            }
                            Label {
                                objectName: "fastChannel_" + tile.modelData.key
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: tile.modelData.fastChannel || ""
                                font.pixelSize: 12
                                color: tile.Material.hintTextColor
                            }
                        }
                        GlyphIcon {
                            objectName: "profileTileCheck_" + tile.modelData.key
                            visible: tile.modelData.selected
                            name: "check_circle"
                            size: 20
                            color: "#2EAA52"
                        }
                    }
                }
            }
        }
    }
}
