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
    readonly property color ink: look.tone === "red" ? Theme.error : look.tone === "amber" ? Theme.warning : Material.foreground

    property string tone: look.tone
    tint: look.tone === "red" ? Theme.errorTint
          : look.tone === "amber" ? Theme.warningTint : Theme.transparent
    padding: Theme.spaceM

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spaceM
        Icon {
            name: "calendar_today"
            size: Theme.iconL
            color: card.look.tone === "red" || card.look.tone === "amber" ? card.ink : Theme.muted
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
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
                color: card.look.tone === "plain" ? Theme.muted : card.ink
                text: card.look.line
            }
        }
        TextButton {
            objectName: "renewButton"
            visible: card.look.tone !== "unknown"
            font.capitalization: Theme.buttonCapitalization
            text: "Продлить"
            onClicked: Payments.openPayment()
        }
    }
}
