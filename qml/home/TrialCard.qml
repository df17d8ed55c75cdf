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
    radius: 12
    gradient: Gradient {
        orientation: Gradient.Horizontal
        GradientStop {
            position: 0
            color: "#E89B3C"
        }
        GradientStop {
            position: 1
            color: "#B36A1B"
        }
    }

    CardCall {
        id: call
        onFinished: result => card.errorText = result.outcome === "ok" ? "" : HomeTexts.trialError(result)
    }

    ColumnLayout {
        id: column
        x: 16
        y: 16
        width: card.width - 32
        spacing: 8
        Label {
            text: "3 дня бесплатно"
            color: "#FFFFFF"
            font.pixelSize: 18
            font.bold: true
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Qt.rgba(1, 1, 1, 0.7)
            text: "Активируйте пробный период и попробуйте все функции без оплаты."
        }
        Label {
            objectName: "trialError"
            Layout.fillWidth: true
            visible: card.errorText.length > 0
            wrapMode: Text.WordWrap
            color: "#FFFFFF"
            font.pixelSize: 13
            text: card.errorText
        }
        Button {
            id: claim
            objectName: "claimTrialButton"
            Layout.fillWidth: true
            enabled: !call.busy
            font.capitalization: Font.MixedCase
            text: "Получить бесплатно"
            onClicked: {
                if (call.claimTrial())
                    card.errorText = ""
            }
            background: Rectangle {
                implicitHeight: 40
                radius: 4
                color: "#FFFFFF"
                opacity: claim.enabled ? 1 : 0.8
            }
            contentItem: BusyLabel {
                text: claim.text
                busy: call.busy
                font: claim.font
                color: "#B36A1B"
            }
        }
    }
}
