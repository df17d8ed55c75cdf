import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The connection section: proxy mode with its address card, elevated start, protection,
// automatic switching and split tunnelling, always in this order.
ColumnLayout {
    id: section
    required property SettingsForm form
    signal copied(string text)
    Layout.fillWidth: true
    spacing: 0

    readonly property string applying: "Применяем…"
    readonly property string proxyAddress: SettingsBridge.localProxyPort > 0 ? "127.0.0.1:" + SettingsBridge.localProxyPort : ""

    ListRow {
        objectName: "proxyModeTile"
        iconName: "power"
        title: "Режим прокси"
        subtitle: section.form.proxyCall.busy ? section.applying : "Для виртуальных рабочих столов и корпоративных сетей"
        onClicked: if (!section.form.proxyCall.busy) section.form.setProxyMode(!Vpn.proxyMode)
        Switch {
            objectName: "settingsProxySwitch"
            checked: Vpn.proxyMode
            enabled: !section.form.proxyCall.busy
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => Vpn.proxyMode)
                section.form.setProxyMode(wanted)
            }
        }
    }
    ColumnLayout {
        objectName: "proxyDetails"
        visible: Vpn.proxyMode
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spaceHuge
        Layout.rightMargin: Theme.spaceL
        Layout.bottomMargin: Theme.spaceS
        spacing: Theme.spaceS
        Label {
            Layout.fillWidth: true
            text: "Обычный режим создаёт системный сетевой адаптер — он не работает на виртуальных рабочих столах (Azure Virtual Desktop, Windows 365) и может конфликтовать с корпоративным ВПН. В режиме прокси через ВПН идёт трафик браузера и большинства приложений; отдельные приложения могут прокси не использовать."
            font.pixelSize: Theme.fontCaption
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        Pane {
            objectName: "proxyAddressCard"
            Layout.fillWidth: true
            padding: Theme.spaceM
            background: Rectangle {
                radius: Theme.radiusS
                color: Theme.transparent
                border.color: Theme.divider
            }
            ColumnLayout {
                width: parent.width
                spacing: Theme.spaceS
                RowLayout {
                    spacing: Theme.spaceS
                    Icon { name: "swap_horiz"; size: Theme.iconM; color: Theme.muted }
                    Label { text: "Адрес прокси для приложений"; font.bold: true }
                }
                RowLayout {
                    Layout.fillWidth: true
                    TextEdit {
                        objectName: "proxyAddressText"
                        visible: section.proxyAddress.length > 0
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        text: section.proxyAddress
                        font.family: Theme.monoFamily
                        font.pixelSize: Theme.fontBody
                        color: Material.foreground
                    }
                    Label {
                        objectName: "proxyAddressMissing"
                        visible: section.proxyAddress.length === 0
                        Layout.fillWidth: true
                        text: "включите ВПН, чтобы узнать порт"
                        color: Theme.muted
                    }
                    IconButton {
                        objectName: "proxyCopyButton"
                        visible: section.proxyAddress.length > 0
                        iconName: "content_copy"
                        iconSize: Theme.iconM
                        tip: "Скопировать"
                        onClicked: {
                            SettingsBridge.copyText(section.proxyAddress)
                            section.copied(section.proxyAddress + " скопирован")
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: "Если приложение (например Telegram, Discord) не использует ВПН через системный прокси, задайте этот адрес в его настройках прокси (тип — SOCKS5, без логина/пароля). Порт постоянный между переподключениями."
                    font.pixelSize: Theme.fontCaption
                    color: Theme.muted
                    wrapMode: Text.WordWrap
                }
            }
        }
    }

    ListRow {
        objectName: "elevatedTile"
        visible: section.form.elevationForm === SettingsForm.Toggle || section.form.elevationForm === SettingsForm.RemoveOnly
        iconName: "admin_panel_settings"
        title: "Запуск с правами администратора"
        subtitle: section.form.elevationCall.busy ? section.applying
                : section.form.elevationForm === SettingsForm.RemoveOnly ? "Для этой установки не действует — можно выключить"
                : "Windows спросит при включении, запуск — без запросов"
        Switch {
            objectName: "elevatedSwitch"
            checked: section.form.elevationForm === SettingsForm.RemoveOnly || section.form.elevationExists
            enabled: !section.form.elevationCall.busy
            onToggled: {
                const wanted = checked
                checked = Qt.binding(() => section.form.elevationForm === SettingsForm.RemoveOnly || section.form.elevationExists)
                section.form.switchElevation(wanted)
            }
        }
    }
    ListRow {
        objectName: "reinstallTile"
        visible: section.form.elevationForm === SettingsForm.ReinstallOffer
        iconName: "install_desktop"
        title: "Запуск без запросов Windows"
        subtitle: section.form.elevationCall.busy ? section.applying
                : "Чтобы приложение запускалось без запросов, установите его для всех пользователей"
        OutlinedButton {
            objectName: "reinstallButton"
            text: "Переустановить для всех"
            enabled: !section.form.elevationCall.busy
            onClicked: section.form.reinstallForAllUsers()
        }
    }

    ListRow {
        objectName: "protectionTile"
        visible: SettingsBridge.tlsFragmentOff
        iconName: "shield"
        title: "Дополнительная защита соединения"
        subtitle: section.form.protectionCall.busy ? section.applying
                : "Отключена: на этом компьютере она не срабатывает. Можно включить обратно."
        Switch {
            objectName: "protectionSwitch"
            checked: false
            enabled: !section.form.protectionCall.busy
            onToggled: {
                checked = false
                section.form.enableProtection()
            }
        }
    }

    ListRow {
        objectName: "autoSwitchTile"
        iconName: "autorenew"
        title: "Автопереключение режимов"
        subtitle: "Если текущий режим перестаёт пропускать трафик, приложение само переключит на рабочий. Когда выключено — просто предложит переключиться одной кнопкой."
        Switch {
            objectName: "autoSwitchSwitch"
            checked: Settings.autoSwitchMode
            onToggled: Settings.setAutoSwitchMode(checked)
        }
    }

    SplitTunnelTile {
        form: section.form
    }
}
