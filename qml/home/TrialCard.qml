import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The free trial on offer. A claim that works makes the subscription active, and the
// active card takes this one's place.
Rectangle {
    id: card
    objectName: "trialCard"
    property string errorText: ""

    Layout.fillWidth: true
    implicitHeight: column.implicitHeight + 32
    radius: Theme.radiusM
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop {
            position: 0
            color: Theme.warmStart
        }
        GradientStop {
            position: 1
            color: Theme.warmEnd
        }
    }

    CardCall {
        id: call
        onFinished: result => card.errorText = result.outcome === "ok" ? "" : HomeTexts.trialError(result)
    }

    ColumnLayout {
        id: column
        x: Theme.spaceL
        y: Theme.spaceL
        width: card.width - 2 * Theme.spaceL
        spacing: Theme.spaceS
        Label {
            text: "3 дня бесплатно"
            color: Theme.textOnWarm
            font.pixelSize: Theme.fontTitle
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.textOnWarmMuted
            text: "Активируйте пробный период и попробуйте все функции без оплаты."
        }
        Label {
            objectName: "trialError"
            Layout.fillWidth: true
            visible: card.errorText.length > 0
            wrapMode: Text.WordWrap
            color: Theme.textOnWarm
            font.pixelSize: Theme.fontLabel
            text: card.errorText
        }
        FilledButton {
            id: claim
            objectName: "claimTrialButton"
            Layout.fillWidth: true
            enabled: !call.busy
            busy: call.busy
            fill: Theme.textOnWarm
            ink: Theme.warmEnd
            text: "Получить бесплатно"
            onClicked: {
                if (call.claimTrial())
                    card.errorText = ""
            }
        }
    }
}
