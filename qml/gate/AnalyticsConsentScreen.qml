import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The account is asked whether anonymous statistics may be sent; either answer is recorded.
Page {
    id: screen
    objectName: "analyticsConsentScreen"

    property string errorText: ""
    readonly property bool busy: decideCall.busy

    function decide(accepted) {
        errorText = ""
        decideCall.setAnalyticsConsent(accepted)
    }

    GateCall {
        id: decideCall
        onFinished: result => {
            if (result.outcome === "ok")
                return
            if (result.outcome === "auth")
                screen.errorText = result.code === "unauthorized" ? "Сессия истекла. Войдите заново." : "Не удалось сохранить выбор. Попробуйте ещё раз."
            else
                screen.errorText = "Сеть недоступна. Попробуйте ещё раз."
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        contentWidth: availableWidth
        ColumnLayout {
            width: Math.min(520, scroll.availableWidth - 48)
            x: (scroll.availableWidth - width) / 2
            spacing: Theme.spaceM
            Item {
                Layout.preferredHeight: 32
            }
            Mascot {
                size: Theme.mascotLarge
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Помогите сделать сервис лучше"
                font.pixelSize: Theme.fontHeadline
                font.bold: true
            }
            Label {
                objectName: "analyticsText"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                textFormat: Text.StyledText
                color: Theme.muted
                font.pixelSize: Theme.fontBody
                lineHeight: 1.45
                linkColor: Theme.primary
                text: "Разрешаете ли Вы анонимно отправлять статистику работы приложения, чтобы мы быстрее находили ошибки и улучшали сервис?<br><br>Личные данные не передаются. "
                      + "<a href=\"details\">Какие данные мы собираем →</a>"
                      + "<br><br>Согласие можно отозвать в настройках в любой момент."
                onLinkActivated: Gate.openLink(Gate.webBase + "/privacy/analytics-ru")
                HoverHandler {
                    cursorShape: parent.hoveredLink.length > 0 ? Qt.PointingHandCursor : Qt.ArrowCursor
                }
            }
            ErrorStrip {
                objectName: "analyticsError"
                text: screen.errorText
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: Theme.spaceM
                OutlinedButton {
                    objectName: "analyticsDecline"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 48
                    text: "Не сейчас"
                    enabled: !screen.busy
                    onClicked: screen.decide(false)
                }
                FilledButton {
                    objectName: "analyticsAccept"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    Layout.preferredHeight: 48
                    text: "Разрешить"
                    busy: screen.busy
                    enabled: !screen.busy
                    onClicked: screen.decide(true)
                }
            }
        }
    }
}
