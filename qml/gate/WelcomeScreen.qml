import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Once, after an account was created.
Page {
    id: screen
    objectName: "welcomeScreen"

    component Bullet: RowLayout {
        property string iconName
        property string text
        Layout.fillWidth: true
        spacing: Theme.spaceM
        Icon {
            name: parent.iconName
            size: Theme.iconM
            color: Theme.primary
        }
        Label {
            Layout.fillWidth: true
            text: parent.text
            font.pixelSize: Theme.fontBody
            wrapMode: Text.WordWrap
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(440, screen.width - 48)
            x: (screen.width - width) / 2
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
                text: "Здравствуйте!"
                font.pixelSize: Theme.fontDisplay
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Аккаунт Тревалун VPN активирован."
                font.pixelSize: Theme.fontBodyLarge
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: bullets.implicitHeight + 32
                radius: Theme.radiusM
                color: Theme.surfaceQuiet
                border.color: Theme.divider
                ColumnLayout {
                    id: bullets
                    anchors.fill: parent
                    anchors.margins: Theme.spaceL
                    spacing: Theme.spaceM
                    Bullet {
                        iconName: "travel_explore"
                        text: "Стандарт — основной канал для повседневного использования."
                    }
                    Bullet {
                        iconName: "shield"
                        text: "Защитный — включайте, когда обычный не пробивается."
                    }
                    Bullet {
                        iconName: "public"
                        text: "Выбор страны — IP той страны, какую нужно для нужного сайта."
                    }
                }
            }
            FilledButton {
                objectName: "welcomeContinue"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                text: "Продолжить"
                onClicked: Gate.dismissWelcome()
            }
        }
    }
}
