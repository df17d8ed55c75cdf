import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The one settings page: account, connection, appearance, language, privacy, support,
// about, and sign-out at the end.
Page {
    id: screen
    objectName: "settingsScreen"

    readonly property var user: SettingsBridge.user
    readonly property bool hasUser: user.id !== undefined
    property alias form: settingsForm
    property alias passwordDialog: passwordBox
    property alias snackBar: snack
    property alias reconnectBar: reconnectStrip
    property bool familyOpened: false

    SettingsForm {
        id: settingsForm
        onSnack: (text, ms) => snack.show(text, ms)
        onPasswordSet: text => {
            passwordBox.close()
            snack.show(text, 5000)
        }
        onReconnectOffered: {
            snack.close()
            reconnectStrip.shown = true
        }
    }
    Component.onCompleted: {
        settingsForm.loadFamily()
        settingsForm.loadElevation()
    }
    StackView.onActivated: {
        if (familyOpened) {
            familyOpened = false
            settingsForm.loadFamily()
        }
    }

    header: AppBar { title: "Настройки" }

    Flickable {
        id: flick
        objectName: "settingsList"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 32
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            objectName: "settingsColumn"
            width: Math.min(720, flick.width)
            x: (flick.width - width) / 2
            spacing: 0

            SectionHeader { objectName: "headingAccount"; text: "Аккаунт"; divided: false }

            ListRow {
                id: idTile
                objectName: "yourIdTile"
                visible: screen.hasUser
                iconName: "tag"
                title: "Ваш ID"
                readonly property string value: screen.user.publicId !== undefined ? screen.user.publicId : (screen.user.id || "")
                subtitle: value
                monoSubtitle: true
                subtitleColor: Theme.textOnSurface
                IconButton {
                    objectName: "copyIdButton"
                    iconName: "content_copy"
                    iconSize: Theme.iconM
                    tip: "Скопировать"
                    onClicked: {
                        SettingsBridge.copyText(idTile.value)
                        snack.show("ID скопирован", 2000)
                    }
                }
            }
            ListRow {
                objectName: "passwordTile"
                visible: screen.hasUser
                iconName: "key"
                title: screen.user.hasPassword ? "Сменить пароль" : "Задать пароль"
                subtitle: "Для входа в браузере · логин — ник Telegram или почта"
                onClicked: {
                    passwordBox.hasPassword = !!screen.user.hasPassword
                    passwordBox.open()
                }
            }
            ListRow {
                objectName: "emailTile"
                visible: screen.hasUser
                readonly property string address: screen.user.email || ""
                iconName: "mail"
                title: address.length > 0 ? "Изменить адрес почты" : "Указать адрес почты"
                subtitle: address.length > 0 ? address + (screen.user.emailVerified === true ? "" : " · не подтверждён")
                                             : "Понадобится, чтобы восстановить пароль"
                onClicked: settingsForm.changeEmail(address)
            }
            ListRow {
                objectName: "notificationsTile"
                iconName: "notifications"
                title: "Уведомления"
                onClicked: Navigator.push(Route.Notifications)
                Badge { objectName: "notificationsBadge"; count: screen.hasUser ? screen.user.unreadNotifications : 0 }
            }
            ListRow {
                objectName: "referralsTile"
                iconName: "group"
                title: "Друзья"
                subtitle: "Реферальный код и баланс"
                onClicked: Navigator.push(Route.Referrals)
            }
            ListRow {
                objectName: "familyTile"
                visible: settingsForm.familyLoadFailed || settingsForm.familyEnabled
                iconName: settingsForm.familyLoadFailed ? "refresh" : "family_restroom"
                title: "Участники подписки"
                subtitle: settingsForm.familyLoadFailed
                          ? (settingsForm.familyCall.busy ? "Загружаем…" : "Не удалось загрузить. Нажмите, чтобы попробовать ещё раз.")
                          : settingsForm.familyRole === "member" ? "Вы пользуетесь семейной подпиской"
                          : settingsForm.familyCanInvite ? "Пригласите близких — у каждого будет свой вход"
                          : "У меня есть приглашение"
                onClicked: {
                    if (settingsForm.familyLoadFailed) {
                        if (!settingsForm.familyCall.busy) settingsForm.loadFamily()
                        return
                    }
                    screen.familyOpened = true
                    Navigator.push(Route.Family)
                }
            }
            ListRow {
                objectName: "devicesTile"
                iconName: "devices"
                title: "Активные устройства"
                subtitle: "Список входов, отвязка устройств"
                onClicked: Navigator.push(Route.Devices)
            }
            ListRow {
                objectName: "yourDataTile"
                iconName: "storage"
                title: "Ваши данные"
                subtitle: "Что мы храним, что не храним, как удалить аккаунт"
                onClicked: Navigator.push(Route.YourData)
            }

            ColumnLayout {
                objectName: "addOnsSection"
                visible: screen.user.hasAdblock === true || screen.user.hasPersonalIp === true
                Layout.fillWidth: true
                spacing: 0
                SectionHeader { objectName: "headingAddOns"; text: "Активные опции" }
                ListRow {
                    objectName: "adblockTile"
                    visible: screen.user.hasAdblock === true
                    iconName: "block"
                    title: "AdBlock — активен"
                    subtitle: "Блокировка рекламы и трекеров на уровне DNS"
                    // A fixed row: it only tells.
                    hoverEnabled: false
                    down: false
                }
                ListRow {
                    id: ipTile
                    objectName: "personalIpTile"
                    readonly property string address: screen.user.dedicatedIp || ""
                    visible: screen.user.hasPersonalIp === true
                    iconName: "public"
                    title: address.length > 0 ? "Свой IP — активен" : "Свой IP — активируется…"
                    subtitle: address.length > 0 ? address + " · Хельсинки, Финляндия" : "IP-адрес назначается, проверьте через минуту."
                    monoSubtitle: address.length > 0
                    onClicked: {
                        if (address.length === 0) return
                        SettingsBridge.copyText(address)
                        snack.show("IP скопирован", 2000)
                    }
                    IconButton {
                        objectName: "personalIpCopy"
                        visible: ipTile.address.length > 0
                        iconName: "content_copy"
                        iconSize: Theme.iconM
                        onClicked: ipTile.clicked()
                    }
                }
            }

            SectionHeader { objectName: "headingConnection"; text: "Подключение" }
            ConnectionTiles {
                objectName: "connectionTiles"
                form: settingsForm
                onCopied: text => snack.show(text, 2000)
            }

            SectionHeader { objectName: "headingAppearance"; text: "Внешний вид" }
            Repeater {
                onItemAdded: (index, item) => item.chosen.connect(settingsForm.chooseTheme)
                model: [
                    { mode: Settings.System, key: "system", text: "Как в системе" },
                    { mode: Settings.Light, key: "light", text: "Светлая" },
                    { mode: Settings.Dark, key: "dark", text: "Тёмная" }
                ]
                ListRow {
                    id: themeRow
                    required property var modelData
                    signal chosen(int mode)
                    objectName: "theme_" + modelData.key
                    iconName: "contrast"
                    title: modelData.text
                    onClicked: themeRow.chosen(themeRow.modelData.mode)
                    Icon {
                        objectName: "theme_" + themeRow.modelData.key + "Check"
                        name: "check"
                        size: Theme.iconL
                        color: Theme.primary
                        opacity: Settings.themeMode === themeRow.modelData.mode ? 1 : 0
                    }
                }
            }

            SectionHeader { objectName: "headingLanguage"; text: "Язык" }
            Repeater {
                model: [
                    { code: "", key: "none", text: "Как в системе", hint: "" },
                    { code: "ru", key: "ru", text: "Русский", hint: "" },
                    { code: "en", key: "en", text: "English (скоро)", hint: "Перевод появится в ближайшем обновлении." },
                    { code: "de", key: "de", text: "Deutsch (скоро)", hint: "Перевод появится в ближайшем обновлении." }
                ]
                ListRow {
                    id: langRow
                    required property var modelData
                    objectName: "lang_" + modelData.key
                    iconName: "language"
                    title: modelData.text
                    subtitle: modelData.hint
                    onClicked: Settings.setLocaleCode(langRow.modelData.code)
                    Icon {
                        objectName: "lang_" + langRow.modelData.key + "Check"
                        name: "check"
                        size: Theme.iconL
                        color: Theme.primary
                        opacity: Settings.localeCode === langRow.modelData.code ? 1 : 0
                    }
                }
            }

            SectionHeader { objectName: "headingPrivacy"; text: "Конфиденциальность" }
            ListRow {
                objectName: "analyticsTile"
                iconName: "bar_chart"
                title: "Отправка статистики"
                subtitle: settingsForm.consentCall.busy ? "Сохраняем…" : "Анонимно, для улучшения сервиса"
                Switch {
                    objectName: "analyticsSwitch"
                    checked: screen.user.analyticsConsent === true
                    enabled: !settingsForm.consentCall.busy
                    onToggled: {
                        const wanted = checked
                        checked = Qt.binding(() => screen.user.analyticsConsent === true)
                        settingsForm.setAnalyticsConsent(wanted)
                    }
                }
            }

            SectionHeader { objectName: "headingSupport"; text: "Поддержка" }
            ListRow {
                objectName: "supportChatTile"
                iconName: "chat"
                title: "Чат с поддержкой"
                subtitle: "Напишите нам прямо из приложения — ответ придёт сюда"
                onClicked: Navigator.push(Route.SupportList)
                Badge { id: supportBadge; objectName: "supportBadge"; count: SettingsBridge.supportUnread }
                Icon { objectName: "supportChevron"; visible: !supportBadge.visible; name: "chevron_right"; size: Theme.iconL; color: Theme.muted }
            }
            ListRow {
                objectName: "helpTile"
                iconName: "help_outline"
                title: "Помощь"
                subtitle: "FAQ, диагностика, чат с поддержкой"
                onClicked: Navigator.push(Route.Help)
            }
            ListRow {
                objectName: "reportTile"
                iconName: "bug_report"
                title: "Сообщить о проблеме"
                subtitle: "Отправит диагностику нашей поддержке. Без личных данных."
                onClicked: Navigator.open(Route.ReportSheet)
            }

            SectionHeader { objectName: "headingAbout"; text: "О приложении" }
            GridLayout {
                objectName: "aboutTile"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spaceHuge
                Layout.rightMargin: Theme.spaceL
                Layout.topMargin: Theme.spaceXs
                columns: 2
                columnSpacing: Theme.spaceL
                rowSpacing: Theme.spaceS
                Label { text: "Версия"; color: Theme.muted }
                Label { objectName: "aboutVersion"; text: SettingsBridge.versionText.length > 0 ? SettingsBridge.versionText : "—" }
                Label { visible: screen.hasUser; text: "Аккаунт"; color: Theme.muted }
                Label { objectName: "aboutAccount"; visible: screen.hasUser; text: screen.user.username || "" }
                Label { visible: screen.user.subscriptionExpires !== undefined; text: "Подписка действует до"; color: Theme.muted }
                Label {
                    objectName: "aboutExpires"
                    visible: screen.user.subscriptionExpires !== undefined
                    text: visible ? SettingsBridge.aboutDate(screen.user.subscriptionExpires) : ""
                }
            }

            OutlinedButton {
                objectName: "settingsSignOut"
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spaceL
                Layout.rightMargin: Theme.spaceL
                Layout.topMargin: Theme.spaceXl
                iconName: "logout"
                text: "Выйти"
                ink: Theme.error
                onClicked: settingsForm.signOut()
            }
        }
    }

    PasswordDialog {
        id: passwordBox
        form: settingsForm
    }
    SnackBar { id: snack; objectName: "settingsSnack" }
    ReconnectBar {
        id: reconnectStrip
        objectName: "reconnectBar"
        onReconnect: SettingsBridge.reconnectVpn()
    }
}
