import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The profile the next connection uses; a tap opens the picker.
ItemDelegate {
    id: card
    objectName: "profileCard"
    readonly property var shown: Home.card
    Layout.fillWidth: true
    padding: 14
    onClicked: picker.open()

    background: Rectangle {
        radius: 12
        color: card.down ? Qt.darker(card.Material.dialogColor, 1.05) : card.Material.dialogColor
        border.color: card.Material.dividerColor
    }

    contentItem: RowLayout {
        spacing: 12
        GlyphIcon {
            objectName: "profileCardIcon"
            name: card.shown.icon || "tune"
            size: 32
            color: Theme.primary
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 3
            RowLayout {
                spacing: 8
                Label {
                    objectName: "profileCardTitle"
                    text: card.shown.title || ""
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                    Layout.fillWidth: card.shown.badge === undefined
                }
                ProfileBadge {
                    objectName: "profileCardBadge"
                    visible: card.shown.badge !== undefined
                    text: card.shown.badge || ""
                }
                Item { Layout.fillWidth: card.shown.badge !== undefined }
            }
            Label {
                objectName: "profileCardSubtitle"
                Layout.fillWidth: true
                text: card.shown.subtitle || ""
                font.pixelSize: 13
                color: card.Material.hintTextColor
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "profileCardRollback"
                Layout.fillWidth: true
                visible: text.length > 0
                text: card.shown.rollbackLine || ""
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.primary
                wrapMode: Text.WordWrap
            }
            AddOnBadgesRow {
                Layout.fillWidth: true
                Layout.topMargin: 2
            }
        }
        GlyphIcon {
            name: "unfold"
            size: 20
            color: card.Material.hintTextColor
        }
    }

    ProfilePickerSheet {
        id: picker
    }
}
