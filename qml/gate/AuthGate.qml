import QtQuick
import Trevalune

// The first route: the screen the account state calls for.
Item {
    id: gate
    objectName: "authGate"

    Loader {
        objectName: "gateScreen"
        anchors.fill: parent
        sourceComponent: {
            if (Auth.status === Auth.Booting)
                return splash
            return Auth.signedIn ? home : signIn
        }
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
        id: home
        HomeScreen {}
    }
}
