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
            spacing: 12

            Item {
                Layout.preferredHeight: 32
            }
            Label {
                Layout.alignment: Qt.AlignHCenter
                text: "⟳"
                font.pixelSize: 44
                color: Theme.primary
            }
            Label {
                objectName: "updateTitle"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.pixelSize: 20
                font.weight: Font.DemiBold
                text: Gate.updateTitle.length > 0 ? Gate.updateTitle : "Нужно обновить приложение"
            }
            Label {
                objectName: "updateMessage"
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                font.pixelSize: 14
                color: screen.Material.secondaryTextColor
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
                delegate: Button {
                    font.capitalization: Font.MixedCase
                    required property var modelData
                    required property int index
                    objectName: "updateLink" + index
                    Layout.alignment: Qt.AlignHCenter
                    flat: true
                    text: modelData.name
                    onClicked: Gate.openLink(modelData.url)
                }
            }
            Button {
                font.capitalization: Font.MixedCase
                objectName: "updateDownload"
                Layout.alignment: Qt.AlignHCenter
                visible: Gate.updateLinks.length === 0 && Gate.updateUrl.length > 0
                flat: true
                text: "Скачать с сайта"
                onClicked: Gate.openLink(Gate.updateUrl)
            }
            RowLayout {
                Layout.alignment: Qt.AlignHCenter
                Label {
                    text: "Что-то не так?"
                    color: screen.Material.hintTextColor
                }
                Button {
                    font.capitalization: Font.MixedCase
                    objectName: "updateSupport"
                    flat: true
                    text: "Написать в поддержку"
                    onClicked: Gate.openLink(Gate.supportUrl)
                }
            }
        }
    }
}
