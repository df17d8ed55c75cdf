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
        color: Theme.surfaceRaised
        radius: Theme.radiusL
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
            spacing: Theme.spaceXxs
            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: Theme.spaceM
                Layout.bottomMargin: Theme.spaceS
                width: 36
                height: 4
                radius: Theme.radiusXs
                color: Theme.muted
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
                        spacing: Theme.spaceM
                        Icon { name: HomeTexts.iconOf(tile.modelData.icon); size: Theme.iconL; color: Theme.primary }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: Theme.spaceXxs
                            RowLayout {
                                spacing: Theme.spaceS
                                Label {
                                    objectName: "profileTileTitle_" + tile.modelData.key
                                    text: tile.modelData.title
                                    font.weight: Font.Medium
                                    font.pixelSize: Theme.fontBody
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
                                font.pixelSize: Theme.fontLabel
                                color: Theme.muted
                                wrapMode: Text.WordWrap
                            }
                            Label {
                                objectName: "fastChannel_" + tile.modelData.key
                                Layout.fillWidth: true
                                visible: text.length > 0
                                text: tile.modelData.fastChannel || ""
                                font.pixelSize: Theme.fontCaption
                                color: Theme.muted
                            }
                        }
                        Icon {
                            objectName: "profileTileCheck_" + tile.modelData.key
                            visible: tile.modelData.selected
                            name: "check_circle"
                            size: Theme.iconM
                            color: Theme.success
                        }
                    }
                }
            }
        }
    }
}
