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
    padding: Theme.spaceL
    onClicked: picker.open()

    background: Rectangle {
        radius: Theme.radiusM
        color: card.down ? Theme.surfaceVariant : Theme.surfaceRaised
        border.color: Theme.divider
    }

    contentItem: RowLayout {
        spacing: Theme.spaceM
        Icon {
            objectName: "profileCardIcon"
            name: card.shown.icon || "tune"
            size: Theme.iconXl
            color: Theme.primary
            Layout.alignment: Qt.AlignTop
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
            RowLayout {
                spacing: Theme.spaceS
                Label {
                    objectName: "profileCardTitle"
                    text: card.shown.title || ""
                    font.pixelSize: Theme.fontTitle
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
                font.pixelSize: Theme.fontLabel
                color: Theme.muted
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: "profileCardRollback"
                Layout.fillWidth: true
                visible: text.length > 0
                text: card.shown.rollbackLine || ""
                font.pixelSize: Theme.fontLabel
                font.weight: Font.Medium
                color: Theme.primary
                wrapMode: Text.WordWrap
            }
            AddOnBadgesRow {
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceXxs
            }
        }
        Icon {
            name: "unfold_more"
            size: Theme.iconM
            color: Theme.muted
        }
    }

    ProfilePickerSheet {
        id: picker
    }
}
