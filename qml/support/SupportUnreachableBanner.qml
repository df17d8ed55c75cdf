import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Shown while support cannot be reached; takes no room otherwise.
Frame {
    id: banner
    objectName: "unreachableBanner"
    Layout.fillWidth: true
    visible: Support.unreachable
    onVisibleChanged: if (visible) Support.reportBannerShown()
    Component.onCompleted: if (visible) Support.reportBannerShown()
    background: Rectangle { radius: Theme.radiusM; color: Theme.warningContainer }

    ColumnLayout {
        anchors.fill: parent
        spacing: Theme.spaceXs
        Label {
            objectName: "unreachableText"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.textOnWarningContainer
            text: Support.outboxEmpty
                  ? "Сейчас не получается связаться с поддержкой. Если вопрос срочный — напишите нам в Телеграм."
                  : "Сейчас не получается отправить сообщение. Мы отправим его сами, как только связь восстановится. Если вопрос срочный — напишите нам в Телеграм."
        }
        TextButton {
            objectName: "telegramButton"
            iconName: "send"
            ink: Theme.warningAction
            text: "Написать в Телеграм"
            onClicked: Support.openTelegram()
        }
    }
}
