import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// What the connection is doing, under the button: one line chosen by HomeTexts.statusKind,
// the uptime or the connecting sub-line, and the proxy-mode and protection-off chips.
Column {
    id: area
    objectName: "statusArea"

    readonly property string kind: HomeTexts.statusKind(Vpn)
    // Set once the failure cards stand in for the error text of admin, tls and proxyFallback.
    property bool failureCards: false
    readonly property bool cardKind: kind === "admin" || kind === "tls" || kind === "proxyFallback"
    readonly property bool badges: kind === "disconnected" || kind === "connected"
    readonly property bool red: kind === "noInternet" || kind === "error" || kind === "systemProxy" || cardKind

    spacing: Theme.spaceS

    Label {
        objectName: "statusLine"
        width: area.width
        visible: !(area.failureCards && (area.cardKind || Home.failureCard !== ""))
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.fontBodyLarge
        font.weight: area.kind === "noInternet" || area.kind === "connected" ? Font.DemiBold : Font.Normal
        color: area.red ? Theme.error : area.kind === "connected" ? Theme.success : Theme.muted
        text: {
            switch (area.kind) {
            case "noInternet":
                return "Нет интернета"
            case "disconnected":
                return "Не подключено"
            case "connecting":
                return HomeTexts.connectingText(Vpn.connectingPhase, Vpn.pendingSwitchLabel, Vpn.proxyMode)
            case "connected":
                return Vpn.connectedTitle
            case "systemProxy":
                return HomeTexts.systemProxyText
            }
            return HomeTexts.errorLine(Vpn.errorText)
        }
    }
    Label {
        objectName: "uptimeLine"
        width: area.width
        visible: area.kind === "connected"
        horizontalAlignment: Text.AlignHCenter
        color: Theme.muted
        font.pixelSize: Theme.fontBody
        text: visible ? HomeTexts.uptime(Vpn.uptimeSeconds) : ""
    }
    Label {
        objectName: "slowConnectLine"
        width: area.width
        visible: area.kind === "connecting" && Vpn.slowConnecting
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        color: Theme.muted
        font.pixelSize: Theme.fontCaption
        text: HomeTexts.slowConnectText
    }
    Row {
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: Theme.spaceS
        StatusChip {
            objectName: "proxyModeBadge"
            visible: area.badges && Vpn.showsProxyIndicator
            icon: "public"
            text: "Режим прокси"
        }
        StatusChip {
            objectName: "protectionOffBadge"
            visible: area.badges && Vpn.tlsFragmentOff
            icon: "shield"
            text: "Без дополнительной защиты"
        }
        // The system proxy was not set, so the proxy indicator says so instead of "on".
        StatusChip {
            objectName: "proxyNotSetBadge"
            visible: area.kind === "systemProxy"
            icon: "warning_amber"
            ink: Theme.error
            text: "Системный прокси не установлен"
        }
    }
}
