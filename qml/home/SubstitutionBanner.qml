import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The backend served another profile than the one chosen; takes no room otherwise.
Frame {
    id: banner
    objectName: "substitutionBanner"
    Layout.fillWidth: true
    visible: Home.substitutionText.length > 0
    padding: Theme.spaceM
    background: Rectangle {
        radius: Theme.radiusM
        color: Theme.primaryTintLight
    }

    RowLayout {
        anchors.fill: parent
        spacing: Theme.spaceM
        Icon { name: "swap_horiz"; size: Theme.iconL; color: Theme.primary; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXs
            Label {
                objectName: "substitutionText"
                Layout.fillWidth: true
                text: Home.substitutionText
                font.pixelSize: Theme.fontBody
                font.weight: Font.Medium
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: "Ваш выбор сохранён — как только профиль вернётся, он включится при следующем подключении."
                font.pixelSize: Theme.fontLabel
                color: Theme.muted
                wrapMode: Text.WordWrap
            }
            TextButton {
                objectName: "substitutionDismiss"
                Layout.alignment: Qt.AlignRight
                text: "Понятно"
                onClicked: Home.dismissSubstitution()
            }
        }
    }
}
