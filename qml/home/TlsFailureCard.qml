import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The extra TLS protection fails on this machine: connect without it.
Frame {
    id: card
    objectName: "tlsFailureCard"
    // The action runs outside the card: it goes on when the card goes away.
    property bool busy: false
    signal connectWithoutRequested()
    readonly property color tone: Theme.tertiary
    Layout.fillWidth: true
    padding: Theme.spaceL
    background: Rectangle {
        radius: Theme.radiusM
        color: Theme.tertiaryTint
    }

    function connectWithout() {
        if (!busy) connectWithoutRequested()
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spaceS
        RowLayout {
            spacing: Theme.spaceM
            Icon { name: "shield"; size: Theme.iconL; color: card.tone }
            Label {
                Layout.fillWidth: true
                text: "Не удалось установить защищённое соединение"
                font.pixelSize: Theme.fontBody
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        Label {
            Layout.fillWidth: true
            text: "На этом компьютере не срабатывает дополнительная защита соединения — обычно ей мешает антивирус или сетевой фильтр. Подключение без неё работает как обычно. Настройка сохранится для этого компьютера; вернуть защиту можно в Настройках."
            font.pixelSize: Theme.fontLabel
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        FilledButton {
            objectName: "tlsConnectWithout"
            Layout.fillWidth: true
            enabled: !card.busy
            iconName: card.busy ? "" : "power_settings_new"
            text: card.busy ? "Подключаемся…" : "Подключить без неё"
            onClicked: card.connectWithout()
        }
        RowLayout {
            Layout.fillWidth: true
            TextButton {
                objectName: "tlsReport"
                enabled: !card.busy
                iconName: "bug_report"
                text: "Сообщить о проблеме"
                onClicked: Navigator.push(Route.Help)
            }
            Item { Layout.fillWidth: true }
            TextButton {
                objectName: "tlsNotNow"
                enabled: !card.busy
                text: "Не сейчас"
                onClicked: Home.dismissTlsSuggestion()
            }
        }
    }
}
