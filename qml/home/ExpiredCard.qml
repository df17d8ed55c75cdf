import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The subscription has ended: when it ended, the renewal (the notice's page when it is an
// https page, else the web account's payment tab) and the notice's own link button.
HomeCard {
    id: card
    objectName: "expiredCard"

    readonly property var notice: Auth.notice
    readonly property var user: Auth.user
    readonly property string buttonText: notice.buttonText !== undefined ? String(notice.buttonText).trim() : ""
    readonly property string buttonLink: notice.buttonLink !== undefined ? String(notice.buttonLink).trim() : ""
    readonly property string webPage: notice.webPageUrl !== undefined ? String(notice.webPageUrl).trim() : ""

    tint: Theme.errorTint
    edge: Theme.errorTintEdge

    RowLayout {
        spacing: Theme.spaceS
        Icon {
            name: "event_busy"
            size: Theme.iconL
            color: Theme.error
        }
        Label {
            text: "Подписка истекла"
            color: Theme.error
            font.pixelSize: Theme.fontBodyLarge
            font.bold: true
        }
    }
    Label {
        objectName: "expiredBody"
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: HomeTexts.expiredBody(card.notice.text, card.user.expiredOn)
    }
    RedButton {
        objectName: "expiredRenew"
        text: "Продлить"
        // Only an https page from the notice is opened; anything else goes to the web account.
        onClicked: {
            if (!Auth.openLink(card.webPage))
                Auth.openWebViaHandoff("/account?tab=payment")
        }
    }
    // The notice's own button, only for a link that may be opened.
    TextButton {
        objectName: "noticeLinkButton"
        Layout.alignment: Qt.AlignHCenter
        visible: card.buttonText.length > 0 && card.buttonLink.length > 0 && Auth.mayOpen(card.buttonLink)
        font.capitalization: Theme.buttonCapitalization
        text: card.buttonText
        onClicked: Auth.openLink(card.buttonLink)
    }
}
