import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The tunnel adapter needs administrator rights: restart elevated, optionally for good.
Frame {
    id: card
    objectName: "adminFailureCard"
    readonly property bool busy: restartCall.busy || enableCall.busy || reinstallCall.busy
    Layout.fillWidth: true
    padding: 14
    background: Rectangle {
        radius: 12
        color: Qt.rgba(Theme.negative.r, Theme.negative.g, Theme.negative.b, Theme.dark ? 0.22 : 0.12)
    }

    function restart() {
        if (busy) return
        restartCall.restartAsAdmin()
    }
    function enableAlways() {
        if (busy) return
        enableCall.enableAlways()
    }
    function reinstall() {
        if (busy) return
        reinstallCall.reinstall()
    }

    // The offers are checked each time the card appears.
    onVisibleChanged: if (visible) offerCall.checkAdminOffer()
    Component.onCompleted: if (visible) offerCall.checkAdminOffer()
    HomeCall { id: offerCall }
    HomeCall {
        id: restartCall
        onFinished: result => {
            if (!result.ok && result.text.length > 0) snack.show(result.text, 6000)
        }
    }
    HomeCall {
        id: enableCall
        onFinished: result => {
            if (!result.ok && result.text.length > 0) snack.show(result.text, 6000)
            if (result.data.restart) card.restart()
        }
    }
    HomeCall { id: reinstallCall }
    SnackBar { id: snack; objectName: "adminSnack"; parent: Overlay.overlay }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8
        RowLayout {
            spacing: 10
            GlyphIcon { name: "shield"; size: 22; color: Theme.negative }
            Label {
                Layout.fillWidth: true
                text: "Нужны права администратора"
                font.pixelSize: 15
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Windows не даёт ВПН создать сетевой адаптер без прав администратора. Это разовое разрешение — после согласия в окне Windows программа сама запустится с нужными правами."
            font.pixelSize: 13
            color: card.Material.secondaryTextColor
            wrapMode: Text.WordWrap
        }
        FilledButton {
            objectName: "adminRestart"
            Layout.fillWidth: true
            enabled: !card.busy
            busy: card.busy
            text: "↻  Перезапустить от имени администратора"
            onClicked: card.restart()
        }
        Button {
            objectName: "adminAlways"
            visible: Home.offerAlways
            enabled: !card.busy
            flat: true
            text: "Запускать так всегда, без вопросов"
            onClicked: card.enableAlways()
        }
        Label {
            visible: Home.offerReinstall
            Layout.fillWidth: true
            text: "Чтобы приложение запускалось без запросов, установите его для всех пользователей"
            font.pixelSize: 13
            color: card.Material.secondaryTextColor
            wrapMode: Text.WordWrap
        }
        Button {
            objectName: "adminReinstall"
            visible: Home.offerReinstall
            enabled: !card.busy
            flat: true
            text: "Переустановить для всех"
            onClicked: card.reinstall()
        }
    }
}
