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
    padding: Theme.spaceL
    background: Rectangle {
        radius: Theme.radiusM
        color: Theme.errorTint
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
        spacing: Theme.spaceS
        RowLayout {
            spacing: Theme.spaceM
            Icon { name: "shield"; size: Theme.iconL; color: Theme.error }
            Label {
                Layout.fillWidth: true
                text: "Нужны права администратора"
                font.pixelSize: Theme.fontBody
                font.bold: true
                wrapMode: Text.WordWrap
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Windows не даёт ВПН создать сетевой адаптер без прав администратора. Это разовое разрешение — после согласия в окне Windows программа сама запустится с нужными правами."
            font.pixelSize: Theme.fontLabel
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        FilledButton {
            objectName: "adminRestart"
            Layout.fillWidth: true
            enabled: !card.busy
            busy: card.busy
            iconName: "refresh"
            text: "Перезапустить от имени администратора"
            onClicked: card.restart()
        }
        TextButton {
            objectName: "adminAlways"
            visible: Home.offerAlways
            enabled: !card.busy
            text: "Запускать так всегда, без вопросов"
            onClicked: card.enableAlways()
        }
        Label {
            visible: Home.offerReinstall
            Layout.fillWidth: true
            text: "Чтобы приложение запускалось без запросов, установите его для всех пользователей"
            font.pixelSize: Theme.fontLabel
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        TextButton {
            objectName: "adminReinstall"
            visible: Home.offerReinstall
            enabled: !card.busy
            text: "Переустановить для всех"
            onClicked: card.reinstall()
        }
    }
}
