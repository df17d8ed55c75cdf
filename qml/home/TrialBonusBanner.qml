import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// During the trial: bonus days on the first payment; a tap opens the payment.
Rectangle {
    id: banner
    objectName: "trialBonusBanner"

    Layout.fillWidth: true
    visible: HomeTexts.showsTrialBonus(Auth.user)
    implicitHeight: row.implicitHeight + 24
    radius: Theme.radiusM
    color: Theme.primaryTint

    RowLayout {
        id: row
        x: 14
        width: banner.width - 28
        anchors.verticalCenter: parent.verticalCenter
        spacing: Theme.spaceM
        Icon {
            name: "card_giftcard"
            size: Theme.iconL
            color: Theme.primary
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "На первой оплате +3 дня бонусом"
            font.pixelSize: Theme.fontBody
            font.weight: Font.DemiBold
        }
        Icon {
            name: "chevron_right"
            size: Theme.iconS
            color: Theme.muted
        }
    }
    MouseArea {
        objectName: "trialBonusTap"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Payments.openPayment()
    }
}
