import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// One row of a list: a leading icon or control, the title with an optional subtitle, and at
// the end whatever the row puts there (a switch, a badge, a button), then a value and a
// chevron. The leading slot has one width and the chevron sits at the row's right padding,
// so rows of a list line up. Its labels are named after it (`objectName` + "Title",
// "Subtitle", "Value").
ItemDelegate {
    id: row
    property string iconName
    property color iconColor: Theme.muted
    // A control in the leading slot instead of the icon (a check box, a radio button).
    property Item leading: null
    property string title
    property string subtitle
    property color titleColor: Theme.textOnSurface
    property color subtitleColor: Theme.muted
    property bool monoSubtitle: false
    property bool boldTitle: false
    property string value
    property bool chevron: false
    default property alias trailing: trailingRow.data

    Layout.fillWidth: true
    leftPadding: Theme.spaceL
    rightPadding: Theme.spaceL
    topPadding: Theme.spaceM
    bottomPadding: Theme.spaceM
    font.capitalization: Theme.buttonCapitalization

    contentItem: content
    onLeadingChanged: if (leading) leading.parent = slot

    RowLayout {
        id: content
        spacing: Theme.spaceL
        Item {
            id: slot
            Layout.preferredWidth: Theme.rowLeadingWidth
            Layout.preferredHeight: Math.max(Theme.iconL, row.leading ? row.leading.implicitHeight : 0)
            visible: row.iconName.length > 0 || row.leading !== null
            Icon {
                name: row.leading === null ? row.iconName : ""
                size: Theme.iconL
                color: row.enabled ? row.iconColor : Theme.disabledText
            }
            // The icon or the leading control, centred in the slot.
            onChildrenChanged: {
                for (let i = 0; i < children.length; ++i) {
                    const c = children[i]
                    c.x = Qt.binding(() => (slot.width - c.width) / 2)
                    c.y = Qt.binding(() => (slot.height - c.height) / 2)
                }
            }
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
            Label {
                objectName: row.objectName + "Title"
                Layout.fillWidth: true
                text: row.title
                font.pixelSize: Theme.fontBodyLarge
                font.weight: row.boldTitle ? Font.DemiBold : Font.Normal
                color: row.enabled ? row.titleColor : Theme.disabledText
                wrapMode: Text.WordWrap
            }
            Label {
                objectName: row.objectName + "Subtitle"
                Layout.fillWidth: true
                visible: text.length > 0
                text: row.subtitle
                font.pixelSize: Theme.fontLabel
                font.family: row.monoSubtitle ? Theme.monoFamily : row.font.family
                color: row.enabled ? row.subtitleColor : Theme.disabledText
                wrapMode: Text.WordWrap
            }
        }
        RowLayout {
            id: trailingRow
            spacing: Theme.spaceS
            visible: children.length > 0
        }
        Label {
            objectName: row.objectName + "Value"
            visible: text.length > 0
            text: row.value
            font.pixelSize: Theme.fontLabel
            color: row.enabled ? Theme.muted : Theme.disabledText
        }
        Icon {
            visible: row.chevron
            name: "chevron_right"
            size: Theme.iconL
            color: row.enabled ? Theme.muted : Theme.disabledText
        }
    }
}
