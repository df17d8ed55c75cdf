import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Signed in: who, the subscription, the connection profile, the one button and what the
// connection is doing; the connection manager's one-off events as snack bars.
Page {
    id: screen
    objectName: "homeScreen"

    // The local hour of the greeting, read again every minute.
    property int hour: new Date().getHours()
    // The device-limit text last shown: the same text opens the dialog once.
    property string deviceLimitShown: ""
    readonly property var user: Auth.user
    readonly property string unconfirmedEmail: HomeTexts.unconfirmedEmail(user)
    // The text of the device-limit dialog due after the current frame.
    property string deviceLimitDue: ""

    function showSnack(text: string, ms: int, alert: bool) {
        snack.show(text, ms, alert)
    }

    function checkDeviceLimit() {
        const message = Vpn.deviceLimitMessage
        if (message.length === 0) {
            deviceLimitShown = ""
            return
        }
        if (message === deviceLimitShown)
            return
        deviceLimitShown = message
        deviceLimitDue = message
        deviceLimitTimer.restart()
    }

    Timer {
        interval: 60000
        running: true
        repeat: true
        onTriggered: screen.hour = new Date().getHours()
    }

    Timer {
        id: deviceLimitTimer
        interval: 0
        onTriggered: {
            steps.showDeviceLimit(screen.deviceLimitDue)
            screen.deviceLimitDue = ""
        }
    }
    // After the first frame: the pending invitations (the what's-new sheet checks on its own).
    Timer {
        interval: 0
        running: true
        onTriggered: steps.start()
    }

    HomeSteps {
        id: steps
        onSnack: (text, ms) => screen.showSnack(text, ms, false)
    }

    Connections {
        target: Vpn
        function onDeviceLimitMessageChanged() {
            screen.checkDeviceLimit()
        }
        function onStaleConfig() {
            screen.showSnack("Не удалось обновить настройки подключения — пробуем сохранённые. Они могли устареть: если не подключится, попробуйте ещё раз, когда появится связь.", 8000, false)
        }
        function onEngineDied() {
            screen.showSnack("ВПН отключился сам — защита сейчас не работает. Нажмите «Подключить», чтобы включить снова.", 12000, true)
        }
        function onOrphanProxyReverted() {
            screen.showSnack("В прошлый раз приложение закрылось, не выключив ВПН, и интернет продолжал идти через него. Мы вернули настройки системы — сеть работает как обычно.", 10000, false)
        }
        function onFailedOver(outboundTag: string) {
            screen.showSnack("Переключились на «" + outboundTag + "»", 3000, false)
        }
        function onProfileSwitchFailed(label: string) {
            screen.showSnack("Не удалось переключиться на «" + label + "». Попробуйте ещё раз.", 5000, false)
        }
        function onXhttpQuotaExhausted() {
            screen.showSnack("Пакет «Жёсткий обход» закончился. Переключились на «Защитный».", 6000, false)
        }
    }

    Component.onCompleted: checkDeviceLimit()

    // In the page's own colour and flat, without the shadow (and the offscreen layer it needs).
    header: ToolBar {
        Material.elevation: 0
        Material.background: Theme.background
        Material.foreground: screen.Material.foreground
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: Theme.spaceM
            spacing: Theme.spaceS
            Mascot {
                size: Theme.mascotTiny
            }
            Label {
                Layout.fillWidth: true
                text: "Тревалун"
                font.pixelSize: Theme.fontTitleLarge
                font.weight: Font.DemiBold
                elide: Text.ElideRight
            }
            TopBarButton {
                objectName: "notificationsButton"
                iconName: "notifications"
                tip: "Уведомления"
                badge: HomeTexts.countBadge(screen.user.unreadNotifications !== undefined ? screen.user.unreadNotifications : 0)
                onClicked: Navigator.push(Route.Notifications)
            }
            TopBarButton {
                objectName: "settingsButton"
                iconName: "settings"
                tip: "Настройки"
                dot: Auth.supportUnread > 0
                onClicked: Navigator.push(Route.Settings)
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The parts most starts do not show are loaded when first due (LazyPart, by file, so
        // that a start loads none of them), each under the rule it shows by.

        // News above the content: the update offer, then the server's announcement.
        LazyPart {
            id: updateBanner
            due: Update.hasResult && Update.showBanner
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceL
            Layout.rightMargin: Theme.spaceL
            Layout.topMargin: Theme.spaceL
            source: "UpdateBanner.qml"
        }
        LazyPart {
            due: Announcements.visible
            Layout.fillWidth: true
            Layout.leftMargin: Theme.spaceL
            Layout.rightMargin: Theme.spaceL
            Layout.topMargin: updateBanner.visible ? Theme.spaceS : Theme.spaceL
            source: "AnnouncementBanner.qml"
        }

        LazyPart {
            id: emailBanner
            due: screen.unconfirmedEmail.length > 0
            Layout.fillWidth: true
            source: "EmailVerifyBanner.qml"
            Binding {
                target: emailBanner.item
                property: "email"
                value: screen.unconfirmedEmail
                when: emailBanner.item !== null
            }
        }

        Flickable {
            id: scroller
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            contentWidth: width
            contentHeight: body.implicitHeight + 48
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: body
                x: (scroller.width - width) / 2
                y: 24
                width: Math.min(480, scroller.width - 32)
                spacing: Theme.spaceL

                Label {
                    objectName: "greetingLine"
                    Layout.fillWidth: true
                    visible: screen.user.username !== undefined
                    text: HomeTexts.greeting(screen.hour, HomeTexts.greetingName(screen.user))
                    font.pixelSize: Theme.fontHeadline
                    font.weight: Font.DemiBold
                    elide: Text.ElideRight
                }
                SubscriptionCard {}
                LazyPart {
                    due: HomeTexts.showsTrialBonus(screen.user)
                    Layout.fillWidth: true
                    source: "TrialBonusBanner.qml"
                }

                ProfileCard {}
                LazyPart {
                    due: Home.substitutionText.length > 0
                    Layout.fillWidth: true
                    source: "SubstitutionBanner.qml"
                }
                LazyPart {
                    due: Home.profile === "manual"
                    Layout.fillWidth: true
                    source: "ManualOutboundRow.qml"
                }
                LazyPart {
                    due: Home.profile === "countries"
                    Layout.fillWidth: true
                    source: "CountryRow.qml"
                }

                ConnectButton {
                    Layout.fillWidth: true
                }
                StatusLine {
                    id: statusLine
                    Layout.fillWidth: true
                    failureCards: true
                }
                // In the status line's place for its kinds admin, tls and proxyFallback.
                LazyPart {
                    due: Home.failureCard.length > 0
                    Layout.fillWidth: true
                    source: "FailureCards.qml"
                }
                LazyPart {
                    due: Home.hasHistory
                    Layout.fillWidth: true
                    source: "HistoryChart.qml"
                }
            }
        }
    }

    WhatsNewSheet {}

    SnackBar {
        id: snack
        objectName: "homeSnack"
    }
}
