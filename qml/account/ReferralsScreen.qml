import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The referral programme: balance, code and link, levels, how it works, latest rewards,
// and a card to name the person who invited this account.
Page {
    id: screen
    objectName: "referralsScreen"

    readonly property var levels: [["L1", "50%"], ["L2", "15%"], ["L3", "2.5%"], ["L4", "1.5%"], ["L5", "1%"]]
    // The last loaded figures; see ReferralsCall.load.
    property var d: ({})
    property bool failed: false
    property string attachMessage: ""
    property bool attachError: false
    readonly property bool loading: loadCall.busy
    readonly property bool attachBusy: attachCall.busy
    readonly property color teal: Theme.tertiary

    ReferralsCall {
        id: loadCall
        onFinished: result => {
            screen.failed = !result.ok
            if (result.ok)
                screen.d = result.data
        }
    }
    ReferralsCall {
        id: attachCall
        objectName: "referralsPage"
        onAnswered: answer => {
            screen.attachMessage = answer.text
            screen.attachError = !answer.ok
        }
        onFinished: result => {
            if (result.data.closes === true)
                loadCall.load()
        }
    }
    function attach(text) {
        if (text.trim().length === 0 || attachCall.busy)
            return
        attachMessage = ""
        attachCall.attach(text)
    }
    Component.onCompleted: loadCall.load()

    header: AppBar { title: "Друзья" }

    BusyIndicator {
        objectName: "referralsLoading"
        anchors.centerIn: parent
        visible: screen.loading
        running: visible
    }

    ColumnLayout {
        objectName: "referralsFailed"
        anchors.centerIn: parent
        visible: !screen.loading && screen.failed
        spacing: Theme.spaceM
        Icon { Layout.alignment: Qt.AlignHCenter; name: "error_outline"; size: Theme.iconDisplay; color: Theme.muted }
        Label { Layout.alignment: Qt.AlignHCenter; text: "Не удалось загрузить."; color: Theme.muted }
        FilledButton {
            objectName: "referralsRetryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Повторить"
            onClicked: loadCall.load()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        visible: !screen.loading && !screen.failed
        contentHeight: column.implicitHeight + 48
        clip: true
        onDragEnded: if (contentY < -60) loadCall.load()
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(560, flick.width - 32)
            x: (flick.width - width) / 2
            y: 16
            spacing: Theme.spaceM

            Frame {
                objectName: "attachCard"
                visible: screen.d.canAttach === true
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    spacing: Theme.spaceS
                    Label { text: "Есть код приглашения?"; font.pixelSize: Theme.fontBodyLarge; font.weight: Font.DemiBold }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        color: Theme.muted
                        text: "Если Вас пригласил друг — укажите его код или ссылку."
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        TextField {
                            id: attachField
                            objectName: "attachField"
                            Layout.fillWidth: true
                            placeholderText: "Код или ссылка друга"
                            enabled: !screen.attachBusy
                            onAccepted: screen.attach(text)
                        }
                        FilledButton {
                            objectName: "attachButton"
                            enabled: !screen.attachBusy
                            text: screen.attachBusy ? "…" : "Указать"
                            onClicked: screen.attach(attachField.text)
                        }
                    }
                    Label {
                        objectName: "attachMessage"
                        visible: screen.attachMessage.length > 0
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        color: screen.attachError ? Theme.error : Material.foreground
                        text: screen.attachMessage
                    }
                }
            }

            Rectangle {
                objectName: "balanceCard"
                Layout.fillWidth: true
                radius: Theme.radiusL
                implicitHeight: balanceColumn.implicitHeight + 2 * Theme.spaceL
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: Theme.warmStart }
                    GradientStop { position: 1; color: Theme.warmEnd }
                }
                ColumnLayout {
                    id: balanceColumn
                    anchors.fill: parent
                    anchors.margins: Theme.spaceL
                    spacing: Theme.spaceXs
                    Label { text: "Ваш баланс"; color: Theme.textOnWarmMuted; font.pixelSize: Theme.fontLabel }
                    Label { objectName: "balance"; text: screen.d.balance || ""; color: Theme.textOnWarm; font.pixelSize: Theme.fontDisplayLarge; font.bold: true }
                    Label { objectName: "totalEarned"; text: screen.d.total || ""; color: Theme.textOnWarmMuted; font.pixelSize: Theme.fontLabel }
                }
            }

            Frame {
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 2
                    rowSpacing: Theme.spaceXs
                    Label { Layout.columnSpan: 2; text: "Ваш код приглашения"; color: Theme.muted }
                    TextEdit {
                        objectName: "refCode"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        color: Material.foreground
                        font.pixelSize: Theme.fontHeadline
                        font.bold: true
                        text: (screen.d.refCode || "").length > 0 ? screen.d.refCode : "—"
                    }
                    IconButton {
                        objectName: "copyCodeButton"
                        iconName: "content_copy"
                        enabled: (screen.d.refCode || "").length > 0
                        tip: "Скопировать код"
                        onClicked: { Account.copyText(screen.d.refCode); snack.show("Код скопирован", 2000) }
                    }
                    Label { Layout.columnSpan: 2; text: "Ваша ссылка"; color: Theme.muted }
                    TextEdit {
                        objectName: "refLink"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        color: Material.foreground
                        text: (screen.d.link || "").length > 0 ? screen.d.link : "—"
                    }
                    IconButton {
                        objectName: "copyLinkButton"
                        iconName: "link"
                        enabled: (screen.d.link || "").length > 0
                        tip: "Скопировать ссылку"
                        onClicked: { Account.copyText(screen.d.link); snack.show("Ссылка скопирована", 2000) }
                    }
                    Label { objectName: "friendCount"; Layout.columnSpan: 2; text: screen.d.count || ""; color: Theme.muted }
                }
            }

            Frame {
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    spacing: Theme.spaceS
                    Label { text: "Сколько вы получаете"; font.bold: true }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        font.pixelSize: Theme.fontLabel
                        color: Theme.muted
                        text: "Процент с каждой оплаты друга — пожизненно, на 5 уровнях."
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: Theme.spaceS
                        Repeater {
                            model: screen.levels
                            delegate: Rectangle {
                                id: chip
                                required property var modelData
                                radius: Theme.radiusS
                                color: Theme.tertiaryTint
                                border.color: Theme.tertiary
                                implicitWidth: chipRow.implicitWidth + Theme.spaceL
                                implicitHeight: chipRow.implicitHeight + Theme.spaceS
                                Row {
                                    id: chipRow
                                    anchors.centerIn: parent
                                    spacing: Theme.spaceS
                                    Label { text: chip.modelData[0]; font.pixelSize: Theme.fontCaption; font.bold: true; color: Theme.tertiary }
                                    Label { text: chip.modelData[1]; font.weight: Font.DemiBold }
                                }
                            }
                        }
                    }
                }
            }

            Label { text: "Как это работает"; font.pixelSize: Theme.fontBodyLarge; font.bold: true }
            Repeater {
                model: ["Поделитесь своим кодом или ссылкой с друзьями.",
                        "Когда друг оплачивает или продлевает подписку — вам приходит процент.",
                        "Бонус автоматически продлевает вашу подписку."]
                delegate: RowLayout {
                    id: step
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: Theme.spaceM
                    Rectangle {
                        width: 24; height: 24; radius: Theme.radiusM
                        color: Theme.primary
                        Label { anchors.centerIn: parent; text: step.index + 1; color: Theme.textOnPrimary; font.pixelSize: Theme.fontCaption }
                    }
                    Label { Layout.fillWidth: true; wrapMode: Text.WordWrap; text: step.modelData }
                }
            }

            Label {
                objectName: "rewardsHeading"
                visible: (screen.d.rewards || []).length > 0
                text: "Последние начисления"
                font.pixelSize: Theme.fontBodyLarge
                font.bold: true
            }
            Repeater {
                model: screen.d.rewards || []
                delegate: RowLayout {
                    id: reward
                    required property var modelData
                    required property int index
                    objectName: "reward_" + index
                    Layout.fillWidth: true
                    spacing: Theme.spaceM
                    Label { text: "$"; font.pixelSize: Theme.fontTitleLarge }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label { Layout.fillWidth: true; text: reward.modelData.username }
                        Label { text: reward.modelData.date; color: Theme.muted; font.pixelSize: Theme.fontLabel }
                    }
                    Label { objectName: "rewardAmount_" + reward.index; text: reward.modelData.amount; color: Theme.success; font.weight: Font.DemiBold }
                }
            }
        }
    }

    SnackBar { id: snack; objectName: "snack" }
}
