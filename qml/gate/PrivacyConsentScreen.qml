import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The account owes consent to the current privacy policy; declining signs out.
Page {
    id: screen
    objectName: "privacyConsentScreen"

    property string errorText: ""
    readonly property bool busy: acceptCall.busy

    component Section: ColumnLayout {
        property string heading
        property string body
        Layout.fillWidth: true
        spacing: Theme.spaceXs
        Label {
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceS
            wrapMode: Text.WordWrap
            text: parent.heading
            font.pixelSize: Theme.fontBodyLarge
            font.weight: Font.DemiBold
        }
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: parent.body
            font.pixelSize: Theme.fontBody
        }
    }

    GateCall {
        id: acceptCall
        onFinished: result => {
            if (result.outcome === "ok")
                return
            if (result.outcome === "auth")
                screen.errorText = result.code === "unauthorized" ? "Сессия истекла. Войдите снова."
                                 : result.code === "version_mismatch" ? "На сервере новая редакция политики. Обновите приложение и попробуйте снова."
                                 : "Не удалось сохранить согласие. Попробуйте ещё раз."
            else
                screen.errorText = "Сеть недоступна. Проверьте подключение и попробуйте ещё раз."
        }
    }

    ColumnLayout {
        width: Math.min(640, screen.width - 48)
        x: (screen.width - width) / 2
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.topMargin: Theme.spaceXl
        anchors.bottomMargin: Theme.spaceXl
        spacing: Theme.spaceS

        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Политика конфиденциальности"
            font.pixelSize: Theme.fontHeadline
            font.bold: true
        }
        Label {
            objectName: "privacySubtitle"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.muted
            font.pixelSize: Theme.fontBody
            text: Gate.privacyRequiredVersion.length > 0
                  ? "Редакция от " + Gate.privacyRequiredVersion + ". Чтобы пользоваться приложением, подтвердите согласие."
                  : "Прежде чем продолжить, ознакомьтесь с условиями."
        }
        ScrollView {
            id: body
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ColumnLayout {
                width: body.availableWidth
                spacing: Theme.spaceS
                Section {
                    heading: "Что мы собираем"
                    body: "Для работы приложения мы храним: имя пользователя или адрес электронной почты, который вы указали при регистрации; идентификатор подписки; сведения об оплатах. Этого достаточно для авторизации и доставки сервиса."
                }
                Section {
                    heading: "Что мы НЕ собираем"
                    body: "Мы не ведём журнал сайтов, которые вы посещаете, не сохраняем историю подключений и не передаём содержимое трафика третьим лицам. Сервис работает по принципу no-logs."
                }
                Section {
                    heading: "Платежи"
                    body: "Платежи обрабатываются партнёрскими платёжными системами. Реквизиты карт через нас не проходят и у нас не хранятся."
                }
                Section {
                    heading: "Поддержка и обратная связь"
                    body: "Если вы пишете в поддержку через Telegram-бота, ваши сообщения видны нашим операторам поддержки. Мы используем их только для ответа на ваш запрос."
                }
                Section {
                    heading: "Удаление аккаунта"
                    body: "Вы можете запросить удаление аккаунта и связанных с ним данных через службу поддержки. Подписка после удаления не восстанавливается."
                }
                Label {
                    Layout.fillWidth: true
                    Layout.topMargin: Theme.spaceM
                    wrapMode: Text.WordWrap
                    font.italic: true
                    font.pixelSize: Theme.fontLabel
                    color: Theme.muted
                    text: "Это действующая редакция политики. Если она изменится, мы попросим вас принять новую версию при следующем входе."
                }
            }
        }
        ErrorStrip {
            objectName: "privacyError"
            text: screen.errorText
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: Theme.spaceM
            OutlinedButton {
                objectName: "privacyDecline"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: 48
                text: "Отказаться"
                enabled: !screen.busy
                onClicked: declineDialog.open()
            }
            FilledButton {
                objectName: "privacyAccept"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.preferredHeight: 48
                text: "Принимаю"
                busy: screen.busy
                enabled: !screen.busy
                onClicked: {
                    screen.errorText = ""
                    acceptCall.acceptPrivacy()
                }
            }
        }
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: declineDialog
        objectName: "privacyDeclineDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        title: "Выйти?"
        Label {
            width: declineDialog.availableWidth
            wrapMode: Text.WordWrap
            text: "Без согласия с политикой пользоваться приложением нельзя. Вы будете возвращены на экран входа."
        }
        footer: DialogButtonBox {
            TextButton {
                objectName: "privacyDeclineCancel"
                text: "Отмена"
                onClicked: declineDialog.close()
            }
            TextButton {
                objectName: "privacyDeclineConfirm"
                text: "Выйти"
                ink: Theme.error
                onClicked: {
                    declineDialog.close()
                    Auth.signOut()
                }
            }
        }
    }
}
