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
        property string glyph
        property string text
        property color hint
        Layout.fillWidth: true
        spacing: 10
        Label {
            Layout.preferredWidth: 20
            text: parent.glyph
            font.pixelSize: 20
            color: parent.hint
        }
        Label {
            Layout.fillWidth: true
            text: parent.text
            font.pixelSize: 14
            wrapMode: Text.WordWrap
        }
    }

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(440, screen.width - 48)
            x: (screen.width - width) / 2
            spacing: 12

            Item {
                Layout.preferredHeight: 32
            }
            Mascot {
                size: 96
                Layout.alignment: Qt.AlignHCenter
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "Здравствуйте!"
                font.pixelSize: 26
                font.bold: true
            }
            Label {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Аккаунт Тревалун VPN активирован."
                font.pixelSize: 16
            }
            Rectangle {
                Layout.fillWidth: true
                implicitHeight: bullets.implicitHeight + 32
                radius: 12
                color: Qt.rgba(screen.Material.background.r, screen.Material.background.g, screen.Material.background.b, 0.5)
                border.color: screen.Material.dividerColor
                ColumnLayout {
                    id: bullets
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 10
                    Bullet {
                        hint: screen.Material.hintTextColor
                        glyph: "⌕"
                        text: "Стандарт — основной канал для повседневного использования."
                    }
                    Bullet {
                        hint: screen.Material.hintTextColor
                        glyph: "◈"
                        text: "Защитный — включайте, когда обычный не пробивается."
                    }
                    Bullet {
                        hint: screen.Material.hintTextColor
                        glyph: "◍"
                        text: "Выбор страны — IP той страны, какую нужно для нужного сайта."
                    }
                }
            }
            FilledButton {
                font.capitalization: Font.MixedCase
                objectName: "welcomeContinue"
                Layout.fillWidth: true
                Layout.preferredHeight: 52
                text: "Продолжить"
                onClicked: Gate.dismissWelcome()
            }
        }
    }
}
