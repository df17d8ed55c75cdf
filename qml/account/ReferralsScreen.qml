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
    readonly property color teal: "#00897B"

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
        spacing: 12
        Label { Layout.alignment: Qt.AlignHCenter; text: "⚠"; font.pixelSize: 64; color: Material.hintTextColor }
        Label { Layout.alignment: Qt.AlignHCenter; text: "Не удалось загрузить."; color: Material.hintTextColor }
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
            spacing: 12

            Frame {
                objectName: "attachCard"
                visible: screen.d.canAttach === true
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    Label { text: "Есть код приглашения?"; font.pixelSize: 16; font.weight: Font.DemiBold }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        color: Material.hintTextColor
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
                        color: screen.attachError ? "#C11A2A" : Material.foreground
                        text: screen.attachMessage
                    }
                }
            }

            Rectangle {
                objectName: "balanceCard"
                Layout.fillWidth: true
                radius: 16
                implicitHeight: balanceColumn.implicitHeight + 32
                gradient: Gradient {
                    orientation: Gradient.Horizontal
                    GradientStop { position: 0; color: "#F57C00" }
                    GradientStop { position: 1; color: "#FFA726" }
                }
                ColumnLayout {
                    id: balanceColumn
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 4
                    Label { text: "Ваш баланс"; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 13 }
                    Label { objectName: "balance"; text: screen.d.balance || ""; color: "white"; font.pixelSize: 32; font.bold: true }
                    Label { objectName: "totalEarned"; text: screen.d.total || ""; color: Qt.rgba(1, 1, 1, 0.7); font.pixelSize: 13 }
                }
            }

            Frame {
                Layout.fillWidth: true
                GridLayout {
                    anchors.fill: parent
                    columns: 2
                    rowSpacing: 4
                    Label { Layout.columnSpan: 2; text: "Ваш код приглашения"; color: Material.hintTextColor }
                    TextEdit {
                        objectName: "refCode"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        color: Material.foreground
                        font.pixelSize: 22
                        font.bold: true
                        text: (screen.d.refCode || "").length > 0 ? screen.d.refCode : "—"
                    }
                    ToolButton {
                        objectName: "copyCodeButton"
                        text: "⌘"
                        enabled: (screen.d.refCode || "").length > 0
                        ToolTip.visible: hovered
                        ToolTip.text: "Скопировать код"
                        onClicked: { Account.copyText(screen.d.refCode); snack.show("Код скопирован", 2000) }
                    }
                    Label { Layout.columnSpan: 2; text: "Ваша ссылка"; color: Material.hintTextColor }
                    TextEdit {
                        objectName: "refLink"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        wrapMode: TextEdit.WrapAnywhere
                        color: Material.foreground
                        text: (screen.d.link || "").length > 0 ? screen.d.link : "—"
                    }
                    ToolButton {
                        objectName: "copyLinkButton"
                        text: "∞"
                        enabled: (screen.d.link || "").length > 0
                        ToolTip.visible: hovered
                        ToolTip.text: "Скопировать ссылку"
                        onClicked: { Account.copyText(screen.d.link); snack.show("Ссылка скопирована", 2000) }
                    }
                    Label { objectName: "friendCount"; Layout.columnSpan: 2; text: screen.d.count || ""; color: Material.hintTextColor }
                }
            }

            Frame {
                Layout.fillWidth: true
                ColumnLayout {
                    anchors.fill: parent
                    spacing: 8
                    Label { text: "Сколько вы получаете"; font.bold: true }
                    Label {
                        Layout.fillWidth: true
                        wrapMode: Text.WordWrap
                        font.pixelSize: 13
                        color: Material.hintTextColor
                        text: "Процент с каждой оплаты друга — пожизненно, на 5 уровнях."
                    }
                    Flow {
                        Layout.fillWidth: true
                        spacing: 8
                        Repeater {
                            model: screen.levels
                            delegate: Rectangle {
                                id: chip
                                required property var modelData
                                radius: 8
                                color: Qt.rgba(0, 0.54, 0.48, 0.12)
                                border.color: "#00897B"
                                implicitWidth: chipRow.implicitWidth + 16
                                implicitHeight: chipRow.implicitHeight + 8
                                Row {
                                    id: chipRow
                                    anchors.centerIn: parent
                                    spacing: 6
                                    Label { text: chip.modelData[0]; font.pixelSize: 12; font.bold: true; color: "#00897B" }
                                    Label { text: chip.modelData[1]; font.weight: Font.DemiBold }
                                }
                            }
                        }
                    }
                }
            }

            Label { text: "Как это работает"; font.pixelSize: 16; font.bold: true }
            Repeater {
                model: ["Поделитесь своим кодом или ссылкой с друзьями.",
                        "Когда друг оплачивает или продлевает подписку — вам приходит процент.",
                        "Бонус автоматически продлевает вашу подписку."]
                delegate: RowLayout {
                    id: step
                    required property string modelData
                    required property int index
                    Layout.fillWidth: true
                    spacing: 10
                    Rectangle {
                        width: 24; height: 24; radius: 12
                        color: Theme.primary
                        Label { anchors.centerIn: parent; text: step.index + 1; color: Theme.textOnPrimary; font.pixelSize: 12 }
                    }
                    Label { Layout.fillWidth: true; wrapMode: Text.WordWrap; text: step.modelData }
                }
            }

            Label {
                objectName: "rewardsHeading"
                visible: (screen.d.rewards || []).length > 0
                text: "Последние начисления"
                font.pixelSize: 16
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
                    spacing: 10
                    Label { text: "$"; font.pixelSize: 20 }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label { Layout.fillWidth: true; text: reward.modelData.username }
                        Label { text: reward.modelData.date; opacity: 0.7; font.pixelSize: 13 }
                    }
                    Label { objectName: "rewardAmount_" + reward.index; text: reward.modelData.amount; color: "#3FAA72"; font.weight: Font.DemiBold }
                }
            }
        }
    }

    SnackBar { id: snack; objectName: "snack" }
}
