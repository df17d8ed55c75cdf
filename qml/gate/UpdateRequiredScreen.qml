import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// This version may no longer be used: what to do, where to get the new one. Only https
// links open; the screen stays until the gate no longer picks it.
Page {
    id: screen
    objectName: "updateRequiredScreen"

    ScrollView {
        anchors.fill: parent
        contentWidth: availableWidth

        ColumnLayout {
            width: Math.min(520, screen.width - 48)
            x: (screen.width - width) / 2
            spacing: Theme.spaceM

            Item {
                Layout.preferredHeight: 32
            }
            Icon {
                Layout.alignment: Qt.AlignHCenter
                name: "system_update"
                size: Theme.iconHero
                color: Theme.primary
            }
            Label {
                objectName: "updateTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontTitleLarge
                font.weight: Font.DemiBold
                text: Gate.updateTitle.length > 0 ? Gate.updateTitle : "Нужно обновить приложение"
            }
            Label {
                objectName: "updateMessage"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontBody
                color: Theme.muted
                text: Gate.updateMessage.length > 0 ? Gate.updateMessage
                                                    : "Эта версия больше не поддерживается. Обновите приложение, чтобы продолжить."
            }
            // The offer with its install, always shown while a check result exists.
            UpdateBanner {
                mandatory: true
            }
            Repeater {
                objectName: "updateLinks"
                model: Gate.updateLinks
                delegate: TextButton {
                    required property var modelData
                    required property int index
                    objectName: "updateLink" + index
                    Layout.alignment: Qt.AlignHCenter
                    text: modelData.name
                    onClicked: Gate.openLink(modelData.url)
                }
            }
            TextButton {
                objectName: "updateDownload"
                Layout.alignment: Qt.AlignHCenter
                visible: Gate.updateLinks.length === 0 && Gate.updateUrl.length > 0
                text: "Скачать с сайта"
                onClicked: Gate.openLink(Gate.updateUrl)
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Label {
                    text: "Что-то не так?"
                    color: Theme.muted
                }
                TextButton {
                    objectName: "updateSupport"
                    text: "Написать в поддержку"
                    onClicked: Gate.openLink(Gate.supportUrl)
                }
            }
        }
    }
}
