import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// The card the status line shows for a failure the person can fix from here, in place of
// the plain error text: administrator rights, then the TLS protection, then proxy mode.
ColumnLayout {
    id: cards
    objectName: "failureCards"
    // True while a card stands in for the error text.
    readonly property bool shown: Home.failureCard.length > 0
    Layout.fillWidth: true
    visible: shown

    HomeCall { id: tlsCall }
    HomeCall { id: proxyCall }
    SnackBar { id: snack; objectName: "homeNotice"; parent: Overlay.overlay }
    Connections {
        target: Home
        function onNotice(text, ms) { snack.show(text, ms) }
    }

    AdminFailureCard {
        visible: Home.failureCard === "admin"
    }
    TlsFailureCard {
        visible: Home.failureCard === "tls"
        busy: tlsCall.busy
        onConnectWithoutRequested: tlsCall.connectWithoutTls()
    }
    ProxyFailureCard {
        visible: Home.failureCard === "proxy"
        busy: proxyCall.busy
        onSwitchRequested: proxyCall.switchToProxy()
    }
}
