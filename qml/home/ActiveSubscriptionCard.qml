import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// An active subscription: the plan, the days left (red under two, amber up to seven) and
// the renewal.
HomeCard {
    id: card
    objectName: "activeCard"

    readonly property var user: Auth.user
    readonly property var look: HomeTexts.activeLook(user.days)
    readonly property color ink: look.tone === "red" ? HomeTexts.redText : look.tone === "amber" ? HomeTexts.amberText : Material.foreground

    property string tone: look.tone
    tint: look.tone === "red" ? Qt.rgba(0xD0 / 255, 0x35 / 255, 0x43 / 255, 0.10)
          : look.tone === "amber" ? Qt.rgba(0xE8 / 255, 0xA9 / 255, 0x1A / 255, 0.12) : "transparent"
    padding: 12

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        HomeIcon {
            name: "calendar"
            size: 24
            color: card.look.tone === "red" || card.look.tone === "amber" ? card.ink : card.Material.hintTextColor
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "activeTitle"
                Layout.fillWidth: true
                elide: Text.ElideRight
                font.weight: Font.DemiBold
                color: card.ink
                text: HomeTexts.activeTitle(card.user.plan)
            }
            Label {
                objectName: "activeLine"
                Layout.fillWidth: true
                visible: text.length > 0
                color: card.look.tone === "plain" ? card.Material.hintTextColor : card.ink
                text: card.look.line
            }
        }
        Button {
            objectName: "renewButton"
            visible: card.look.tone !== "unknown"
            flat: true
            font.capitalization: Font.MixedCase
            text: "Продлить"
            onClicked: Payments.openPayment()
        }
    }
}
