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
    background: Rectangle { radius: 12; color: Theme.dark ? "#4A3A1E" : "#FFF0D0" }

    ColumnLayout {
        anchors.fill: parent
        spacing: 4
        Label {
            objectName: "unreachableText"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: Support.outboxEmpty
                  ? "Сейчас не получается связаться с поддержкой. Если вопрос срочный — напишите нам в Телеграм."
                  : "Сейчас не получается отправить сообщение. Мы отправим его сами, как только связь восстановится. Если вопрос срочный — напишите нам в Телеграм."
        }
        Button {
            objectName: "telegramButton"
            flat: true
            text: "➤  Написать в Телеграм"
            onClicked: Support.openTelegram()
        }
    }
}
