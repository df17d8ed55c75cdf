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
    readonly property color tone: Theme.tertiary
    Layout.fillWidth: true
    padding: Theme.spaceL
    background: Rectangle {
        radius: Theme.radiusM
        color: Theme.tertiaryTint
    }

    function switchToProxy() {
        if (!busy) switchRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spaceS
        RowLayout {
            spacing: Theme.spaceM
            Icon { name: "settings_ethernet"; size: Theme.iconL; color: card.tone }
            Label {
                Layout.fillWidth: true
                text: "ВПН запустился, но трафик через него не пошёл"
                font.pixelSize: Theme.fontBody
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        Label {
            Layout.fillWidth: true
            text: "ВПН-приложение работает, но сетевой адаптер не смог перехватить ваш трафик. Возможные причины:"
            font.pixelSize: Theme.fontLabel
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        Label {
            Layout.fillWidth: true
            text: "• антивирус или файрвол блокируют сетевой адаптер;\n• устаревший системный драйвер (свежие сборки Windows иногда ломают его установку);\n• виртуальный рабочий стол или корпоративная сеть — на них обычный режим часто не работает."
            font.pixelSize: Theme.fontLabel
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        Label {
            Layout.fillWidth: true
            text: "Один из обходных вариантов — «Режим прокси»: ВПН будет работать через локальный порт, обходя необходимость в системном адаптере. Работает в большинстве браузеров и приложений."
            font.pixelSize: Theme.fontLabel
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        FilledButton {
            objectName: "proxySwitch"
            Layout.fillWidth: true
            enabled: !card.busy
            iconName: card.busy ? "" : "settings_ethernet"
            text: card.busy ? "Подключаемся…" : "Включить режим прокси"
            onClicked: card.switchToProxy()
        }
        RowLayout {
            Layout.fillWidth: true
            TextButton {
                objectName: "proxyOpenLogs"
                enabled: !card.busy
                iconName: "folder_open"
                text: "Открыть логи"
                onClicked: Home.openLogs()
            }
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "proxyNotNow"
                enabled: !card.busy
                text: "Не сейчас"
                onClicked: Home.dismissProxySuggestion()
            }
        }
    }
}
