import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Trevalune

// Asked before the self-check while the VPN is off: "network", "connect", or nothing.
Dialog {
    font.capitalization: Theme.buttonCapitalization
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
        spacing: Theme.spaceXs
        Item { Layout.fillWidth: true }
        TextButton { objectName: "vpnOffCancel"; text: "Отмена"; onClicked: dialog.finish("") }
        TextButton { objectName: "vpnOffNetwork"; text: "Обычную сеть"; onClicked: dialog.finish("network") }
        FilledButton { objectName: "vpnOffConnect"; text: "Включить ВПН и проверить"; Layout.rightMargin: Theme.spaceS; onClicked: dialog.finish("connect") }
    }
}
