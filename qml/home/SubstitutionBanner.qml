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
    padding: 12
    background: Rectangle {
        radius: 12
        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.10)
    }

    RowLayout {
        anchors.fill: parent
        spacing: 12
        GlyphIcon { name: "swap_horiz"; size: 22; color: Theme.primary; Layout.alignment: Qt.AlignTop }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4
            Label {
                objectName: "substitutionText"
                Layout.fillWidth: true
                text: Home.substitutionText
                font.pixelSize: 14
                font.weight: Font.Medium
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: "Ваш выбор сохранён — как только профиль вернётся, он включится при следующем подключении."
                font.pixelSize: 13
                opacity: 0.7
                wrapMode: Text.WordWrap
            }
            Button {
                objectName: "substitutionDismiss"
                Layout.alignment: Qt.AlignRight
                flat: true
                text: "Понятно"
                onClicked: Home.dismissSubstitution()
            }
        }
    }
}
