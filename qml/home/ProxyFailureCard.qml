import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The tunnel came up but captured no traffic: switch to proxy mode.
Frame {
    id: card
    objectName: "proxyFailureCard"
    // The action runs outside the card: it goes on when the card goes away.
    property bool busy: false
    signal switchRequested()
    readonly property color tone: Theme.dark ? "#7FD1C4" : "#00695C"
    Layout.fillWidth: true
    padding: 14
    background: Rectangle {
        radius: 12
        color: Qt.rgba(card.tone.r, card.tone.g, card.tone.b, 0.12)
    }

    function switchToProxy() {
        if (!busy) switchRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        RowLayout {
            spacing: 10
            GlyphIcon { name: "network"; size: 22; color: card.tone }
            Label {
                Layout.fillWidth: true
                text: "ВПН запустился, но трафик через него не пошёл"
                font.pixelSize: 15
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        Label {
            Layout.fillWidth: true
            text: "ВПН-приложение работает, но сетевой адаптер не смог перехватить ваш трафик. Возможные причины:"
            font.pixelSize: 13
            color: card.Material.secondaryTextColor
            wrapMode: Text.WordWrap
        }
        Label {
            Layout.fillWidth: true
            text: "• антивирус или файрвол блокируют сетевой адаптер;\n• устаревший системный драйвер (свежие сборки Windows иногда ломают его установку);\n• виртуальный рабочий стол или корпоративная сеть — на них обычный режим часто не работает."
            font.pixelSize: 13
            color: card.Material.secondaryTextColor
            wrapMode: Text.WordWrap
        }
        Label {
            Layout.fillWidth: true
            text: "Один из обходных вариантов — «Режим прокси»: ВПН будет работать через локальный порт, обходя необходимость в системном адаптере. Работает в большинстве браузеров и приложений."
            font.pixelSize: 13
            color: card.Material.secondaryTextColor
            wrapMode: Text.WordWrap
        }
        FilledButton {
            objectName: "proxySwitch"
            Layout.fillWidth: true
            enabled: !card.busy
            text: card.busy ? "Подключаемся…" : "⇌  Включить режим прокси"
            onClicked: card.switchToProxy()
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                objectName: "proxyOpenLogs"
                flat: true
                enabled: !card.busy
                text: "▭  Открыть логи"
                onClicked: Home.openLogs()
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "proxyNotNow"
                flat: true
                enabled: !card.busy
                text: "Не сейчас"
                onClicked: Home.dismissProxySuggestion()
            }
        }
    }
}
