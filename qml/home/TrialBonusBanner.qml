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
    radius: 12
    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, Theme.dark ? 0.22 : 0.14)

    RowLayout {
        id: row
        x: 14
        width: banner.width - 28
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10
        HomeIcon {
            name: "gift"
            size: 22
            color: Theme.primary
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "На первой оплате +3 дня бонусом"
            font.pixelSize: 14
            font.weight: Font.DemiBold
        }
        HomeIcon {
            name: "chevron"
            size: 18
            color: banner.Material.hintTextColor
        }
    }
    MouseArea {
        objectName: "trialBonusTap"
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: Payments.openPayment()
    }
}
