import QtQuick
import QtQuick.Layouts
import Trevalune

// Where the subscription stands, with the one next step that fits: the card of
// HomeTexts.subscriptionCard for the signed-in user; nothing without one.
Item {
    id: root
    objectName: "subscriptionCard"

    readonly property string choice: HomeTexts.subscriptionCard(Auth.user)
    // The expired card turns into the blocked card when the notice says so.
    readonly property var notice: Auth.notice
    readonly property string shown: choice === "expired" && notice.blocked === true ? "blocked" : choice

    Layout.fillWidth: true
    visible: shown.length > 0
    implicitHeight: loader.implicitHeight

    Loader {
        id: loader
        width: root.width
        sourceComponent: {
            switch (root.shown) {
            case "expired":
                return expired
            case "blocked":
                return blocked
            case "cannotCheck":
                return cannotCheck
            case "trial":
                return trial
            case "buy":
                return buy
            case "active":
                return active
            }
            return null
        }
    }

    Component {
        id: expired
        ExpiredCard {}
    }
    Component {
        id: blocked
        BlockedCard {}
    }
    Component {
        id: cannotCheck
        CannotCheckCard {}
    }
    Component {
        id: trial
        TrialCard {}
    }
    Component {
        id: buy
        BuyCard {}
    }
    Component {
        id: active
        ActiveSubscriptionCard {}
    }
}
