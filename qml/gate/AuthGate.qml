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

    // By file, so that a start loads only the screen it shows and none of the others.
    Loader {
        objectName: "gateScreen"
        anchors.fill: parent
        source: {
            switch (gate.choice) {
            case "update":
                return "UpdateRequiredScreen.qml"
            case "splash":
                return "BootSplash.qml"
            case "signIn":
                return "SignInScreen.qml"
            case "twoFactor":
                return "TwoFactorScreen.qml"
            case "welcome":
                return "WelcomeScreen.qml"
            case "privacy":
                return "PrivacyConsentScreen.qml"
            case "analytics":
                return "AnalyticsConsentScreen.qml"
            }
            return "../home/HomeScreen.qml"
        }
    }
}
