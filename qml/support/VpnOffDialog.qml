import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// Asked before the self-check while the VPN is off: "network", "connect", or nothing.
Dialog {
    id: dialog
    objectName: "vpnOffDialog"
    signal answered(string answer)
    property string answer: ""

    function ask() {
        answer = ""
        open()
    }
    function finish(value) {
        answer = value
        close()
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(520, parent ? parent.width - 48 : 520)
    modal: true
    title: "ВПН-подключение сейчас выключено"
    onClosed: answered(answer)

    Label { width: parent.width; wrapMode: Text.WordWrap; text: "Что проверить?" }
    footer: RowLayout {
        spacing: 4
        Item { Layout.fillWidth: true }
        Button { objectName: "vpnOffCancel"; flat: true; text: "Отмена"; onClicked: dialog.finish("") }
        Button { objectName: "vpnOffNetwork"; flat: true; text: "Обычную сеть"; onClicked: dialog.finish("network") }
        FilledButton { objectName: "vpnOffConnect"; text: "Включить ВПН и проверить"; Layout.rightMargin: 8; onClicked: dialog.finish("connect") }
    }
}
