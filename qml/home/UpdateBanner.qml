import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The strip that offers a newer version: idle with its buttons, then the download's
// progress, then the install. Mandatory (the update-required screen): shown whenever a
// check result exists, without "Позже".
Rectangle {
    id: banner
    objectName: "updateBanner"

    property bool mandatory: false
    readonly property bool shown: Update.hasResult && (mandatory || Update.showBanner)
    readonly property color ink: Theme.textOnWarningContainer

    visible: shown
    Layout.fillWidth: true
    implicitWidth: 480
    implicitHeight: shown ? content.implicitHeight + 24 : 0
    radius: Theme.radiusS
    color: Theme.warningContainer
    border.color: Theme.alpha(Theme.warningAction, 0.35)

    RowLayout {
        id: content
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: Theme.spaceM
        spacing: Theme.spaceM

        Icon {
            Layout.alignment: Qt.AlignVCenter
            name: "system_update"
            size: Theme.iconL
            color: banner.ink
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceXs

            Label {
                objectName: "updateBannerTitle"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                font.bold: true
                color: banner.ink
                text: Update.phase === Update.Downloading ? "Скачиваем обновление до " + Update.latest + "…"
                      : Update.phase === Update.Installing ? "Устанавливаем обновление " + Update.latest + "…"
                      : "Доступна версия " + Update.latest
            }
            Label {
                objectName: "updateBannerAdmin"
                Layout.fillWidth: true
                visible: Update.phase === Update.Idle && Update.needsAdmin
                wrapMode: Text.WordWrap
                color: banner.ink
                text: "Потребуется подтверждение администратора: приложение установлено для всех пользователей компьютера."
            }
            Label {
                objectName: "updateBannerChangelog"
                Layout.fillWidth: true
                visible: Update.phase === Update.Idle && Update.changelog.length > 0
                wrapMode: Text.WordWrap
                maximumLineCount: 2
                elide: Text.ElideRight
                color: banner.ink
                opacity: 0.85
                text: Update.changelog
            }
            Label {
                objectName: "updateBannerProgress"
                Layout.fillWidth: true
                visible: Update.phase === Update.Downloading
                color: banner.ink
                text: Update.progressLine
            }
            Label {
                objectName: "updateBannerInstallNote"
                Layout.fillWidth: true
                visible: Update.phase === Update.Installing
                wrapMode: Text.WordWrap
                color: banner.ink
                text: Update.needsAdmin ? "Подтвердите запрос Windows — приложение закроется и откроется уже обновлённым."
                                        : "Приложение закроется и откроется уже обновлённым."
            }
            ProgressBar {
                objectName: "updateBannerBar"
                Layout.fillWidth: true
                visible: Update.phase !== Update.Idle
                indeterminate: Update.phase === Update.Installing || Update.fraction <= 0
                value: Update.fraction
                Material.accent: Theme.primary
            }
        }

        TextButton {
            objectName: "updateBannerLater"
            visible: Update.phase === Update.Idle && !banner.mandatory
            text: "Позже"
            ink: banner.ink
            onClicked: Update.dismiss()
        }
        FilledButton {
            objectName: "updateBannerMain"
            visible: Update.phase === Update.Idle
            enabled: Update.hasInstaller || Update.canDownload
            text: Update.hasInstaller ? "Обновить" : "Скачать"
            onClicked: Update.hasInstaller ? Update.startUpdate() : Update.openDownloadPage()
        }
    }
}
