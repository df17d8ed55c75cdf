import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The manual profile's exit server; the sheet to choose another opens from here.
RowLayout {
    id: row
    objectName: "manualOutboundRow"
    readonly property bool connected: Vpn.status === Vpn.Connected
    readonly property string tag: Home.manualOutboundTag
    readonly property var latency: Home.latencies[tag]
    Layout.fillWidth: true
    visible: Home.profile === "manual"
    spacing: Theme.spaceS

    Icon { name: "dns"; size: Theme.iconS; color: Theme.muted }
    Label {
        objectName: "manualOutboundHint"
        visible: !row.connected
        Layout.fillWidth: true
        text: "Сервер можно будет выбрать после подключения."
        color: Theme.muted
        wrapMode: Text.WordWrap
    }
    Label {
        objectName: "manualOutboundLine"
        visible: row.connected
        Layout.fillWidth: true
        textFormat: Text.StyledText
        elide: Text.ElideRight
        text: "Сервер: <b>" + (row.tag.length > 0 ? row.tag : "авто") + "</b>"
              + (typeof row.latency === "number"
                 ? "<font color=\"" + Theme.muted + "\"> · " + row.latency + "ms</font>" : "")
    }
    TextButton {
        objectName: "manualOutboundChoose"
        visible: row.connected
        text: "Выбрать"
        onClicked: sheet.open()
    }

    SnackBar { id: snack; objectName: "manualOutboundSnack"; parent: Overlay.overlay }

    ManualOutboundSheet {
        id: sheet
        onNotify: (text, ms) => snack.show(text, ms)
    }
}
