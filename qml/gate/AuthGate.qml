import QtQuick
import Trevalune

// The first route: the one screen the update demand and the account call for. Screens do
// not move on by themselves; the services change and this picks again.
Item {
    id: gate
    objectName: "authGate"

    // The first rule that applies wins.
    readonly property string choice: {
        if (Gate.updateRequired)
            return "update"
        switch (Auth.status) {
        case Auth.Booting:
            return "splash"
        case Auth.SignedOut:
            return "signIn"
        case Auth.AwaitingSecondFactor:
            return "twoFactor"
        }
        if (Gate.newUser)
            return "welcome"
        if (Gate.needsPrivacyConsent)
            return "privacy"
        if (Gate.analyticsConsentRequired)
            return "analytics"
        return "home"
    }

    Loader {
        objectName: "gateScreen"
        anchors.fill: parent
        sourceComponent: {
            switch (gate.choice) {
            case "update":
                return update
            case "splash":
                return splash
            case "signIn":
                return signIn
            case "twoFactor":
                return twoFactor
            case "welcome":
                return welcome
            case "privacy":
                return privacy
            case "analytics":
                return analytics
            }
            return home
        }
    }

    Component {
        id: update
        UpdateRequiredScreen {}
    }
    Component {
        id: splash
        BootSplash {}
    }
    Component {
        id: signIn
        SignInScreen {}
    }
    Component {
        id: twoFactor
        TwoFactorScreen {}
    }
    Component {
        id: welcome
        WelcomeScreen {}
    }
    Component {
        id: privacy
        PrivacyConsentScreen {}
    }
    Component {
        id: analytics
        AnalyticsConsentScreen {}
    }
    Component {
        id: home
        HomeScreen {}
    }
}
