pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The family subscription: members and invites for the owner, leaving for a member,
// joining by code for everybody else.
Page {
    id: screen
    objectName: "familyScreen"

    // The invite made on this screen: the code in upper case, the link, its expiry as text.
    property string inviteCode: ""
    property string inviteLink: ""
    property string inviteExpires: ""
    readonly property bool hasInvite: inviteCode.length > 0
    readonly property bool busy: actionCall.busy

    FamilyModel {
        id: familyModel
        // A reload that failed over a shown family keeps it and says so.
        onErrorTextChanged: if (errorText.length > 0 && loaded) snack.show(errorText, 4000)
    }
    FamilyCall { id: loadCall; family: familyModel }
    // Join, revoke, leave and invite: one at a time, each answering its toast.
    FamilyCall {
        id: actionCall
        family: familyModel
        onFinished: result => {
            if (result.data.code !== undefined) {
                screen.inviteCode = result.data.code
                screen.inviteLink = result.data.link
                screen.inviteExpires = result.data.expires
                return
            }
            snack.show(result.text, 4000)
        }
    }
    Component.onCompleted: loadCall.load()

    header: AppBar { title: "Участники подписки" }

    BusyIndicator {
        objectName: "familyLoading"
        anchors.centerIn: parent
        visible: familyModel.loading
        running: visible
    }

    ColumnLayout {
        objectName: "familyLoadFailed"
        anchors.centerIn: parent
        visible: !familyModel.loading && !familyModel.loaded && familyModel.errorText.length > 0
        spacing: Theme.spaceM
        Label { Layout.alignment: Qt.AlignHCenter; text: familyModel.errorText }
        OutlinedButton {
            objectName: "familyRetryButton"
            Layout.alignment: Qt.AlignHCenter
            text: "Повторить"
            onClicked: loadCall.load()
        }
    }

    Flickable {
        id: flick
        anchors.fill: parent
        visible: familyModel.loaded
        contentHeight: column.implicitHeight + 48
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(560, flick.width - 32)
            x: (flick.width - width) / 2
            y: 24
            spacing: Theme.spaceM

            Rectangle {
                objectName: "revokedBanner"
                visible: familyModel.revokedBanner
                Layout.fillWidth: true
                radius: Theme.radiusM
                color: Theme.errorContainer
                implicitHeight: bannerText.implicitHeight + 2 * Theme.spaceM
                Label {
                    id: bannerText
                    anchors.fill: parent
                    anchors.margins: Theme.spaceM
                    wrapMode: Text.WordWrap
                    color: Theme.textOnErrorContainer
                    text: "Доступ в семейной подписке отключён владельцем."
                }
            }

            // A member.
            ColumnLayout {
                objectName: "memberView"
                visible: familyModel.role === "member"
                Layout.fillWidth: true
                spacing: Theme.spaceM
                RowLayout {
                    spacing: Theme.spaceS
                    Icon { name: "family_restroom"; size: Theme.iconL; color: Theme.primary }
                    Label { text: "Вы пользуетесь семейной подпиской"; Layout.fillWidth: true; wrapMode: Text.WordWrap }
                }
                OutlinedButton {
                    objectName: "leaveButton"
                    text: "Выйти из семейной подписки"
                    enabled: !screen.busy
                    onClicked: leaveDialog.open()
                }
            }

            // The owner.
            ColumnLayout {
                objectName: "ownerView"
                visible: familyModel.role !== "member" && familyModel.canInvite
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label {
                    objectName: "memberCount"
                    visible: familyModel.max >= 0
                    text: "Участники: " + familyModel.count + " из " + familyModel.max
                    font.pixelSize: Theme.fontTitle
                    font.weight: Font.Medium
                }
                Label {
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    text: "У каждого участника свой логин и пароль — свой аккаунт отдавать не нужно."
                }
                FilledButton {
                    objectName: "inviteButton"
                    visible: !screen.hasInvite
                    enabled: !screen.busy
                    text: "+  Пригласить"
                    onClicked: actionCall.createInvite()
                }
                Frame {
                    objectName: "inviteCard"
                    visible: screen.hasInvite
                    Layout.fillWidth: true
                    ColumnLayout {
                        anchors.fill: parent
                        spacing: Theme.spaceS
                        Label { text: "Код приглашения"; font.pixelSize: Theme.fontBody; font.weight: Font.Medium }
                        TextEdit {
                            objectName: "inviteCode"
                            readOnly: true
                            selectByMouse: true
                            color: Material.foreground
                            font.pixelSize: Theme.fontHeadline
                            font.bold: true
                            font.letterSpacing: 1.5
                            text: screen.inviteCode
                        }
                        TextEdit {
                            objectName: "inviteLink"
                            Layout.fillWidth: true
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.WrapAnywhere
                            color: Material.foreground
                            text: screen.inviteLink
                        }
                        Label {
                            visible: screen.inviteExpires.length > 0
                            color: Theme.muted
                            text: "Приглашение действует до " + screen.inviteExpires
                        }
                        QrCode {
                            objectName: "inviteQr"
                            Layout.alignment: Qt.AlignHCenter
                            Layout.preferredWidth: 180 + 24
                            Layout.preferredHeight: 180 + 24
                            text: screen.inviteLink
                            level: "L"
                            margin: 12
                        }
                        RowLayout {
                            spacing: Theme.spaceS
                            TonalButton {
                                objectName: "copyLinkButton"
                                text: "Скопировать ссылку"
                                onClicked: { Account.copyText(screen.inviteLink); snack.show("Скопировано", 4000) }
                            }
                            OutlinedButton {
                                objectName: "copyCodeButton"
                                text: "Скопировать код"
                                onClicked: { Account.copyText(screen.inviteCode); snack.show("Скопировано", 4000) }
                            }
                        }
                        Label {
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            color: Theme.muted
                            text: "Отправьте ссылку или продиктуйте код. Человек установит приложение, войдёт — и профили появятся сами."
                        }
                    }
                }
                Label {
                    objectName: "noMembers"
                    visible: familyModel.count === 0
                    Layout.fillWidth: true
                    wrapMode: Text.WordWrap
                    color: Theme.muted
                    text: "Пока никого нет. Пригласите — и человек сам получит профили после входа."
                }
                ListView {
                    id: memberList
                    Layout.fillWidth: true
                    implicitHeight: contentHeight
                    interactive: false
                    spacing: Theme.spaceS
                    model: familyModel
                    delegate: Frame {
                        id: memberCard
                        required property int index
                        required property var memberId
                        required property string name
                        objectName: "member_" + index
                        width: memberList.width
                        RowLayout {
                            anchors.fill: parent
                            Icon { name: "person"; size: Theme.iconM; color: Theme.muted }
                            Label {
                                Layout.fillWidth: true
                                elide: Text.ElideRight
                                text: memberCard.name.length > 0 ? memberCard.name : "участник"
                            }
                            TextButton {
                                objectName: "revokeMember_" + memberCard.index
                                text: "Отключить"
                                enabled: !screen.busy
                                onClicked: {
                                    revokeDialog.memberId = memberCard.memberId
                                    revokeDialog.memberName = memberCard.name
                                    revokeDialog.open()
                                }
                            }
                        }
                    }
                }
            }

            // Everybody else.
            ColumnLayout {
                objectName: "joinView"
                visible: familyModel.role !== "member" && !familyModel.canInvite
                Layout.fillWidth: true
                spacing: Theme.spaceM
                Label { text: "У меня есть приглашение"; font.pixelSize: Theme.fontTitle; font.weight: Font.Medium }
                Label { text: "Введите код, который Вам прислали"; color: Theme.muted }
                TextField {
                    id: joinField
                    objectName: "joinField"
                    Layout.fillWidth: true
                    placeholderText: "Код вида TREV-XXXX-XXXX"
                }
                FilledButton {
                    objectName: "joinButton"
                    enabled: !screen.busy
                    text: "Присоединиться"
                    onClicked: actionCall.join(joinField.text)
                }
            }
        }
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: revokeDialog
        objectName: "revokeDialog"
        property var memberId: 0
        property string memberName: ""
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        Label {
            width: parent.width
            wrapMode: Text.WordWrap
            text: "Отключить «" + revokeDialog.memberName + "» от подписки? Доступ пропадёт в течение минуты."
        }
        footer: RowLayout {
            spacing: Theme.spaceS
            Item { Layout.fillWidth: true }
            TextButton { objectName: "revokeCancel"; text: "Отмена"; onClicked: revokeDialog.reject() }
            TextButton { objectName: "revokeConfirm"; text: "Отключить"; Layout.rightMargin: Theme.spaceS; onClicked: revokeDialog.accept() }
        }
        onAccepted: actionCall.revoke(memberId)
    }

    Dialog {
        font.capitalization: Theme.buttonCapitalization
        id: leaveDialog
        objectName: "leaveDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        width: Math.min(420, screen.width - 48)
        modal: true
        Label {
            width: parent.width
            wrapMode: Text.WordWrap
            text: "Выйти из семейной подписки? Профили пропадут, пока у Вас не будет своей подписки."
        }
        footer: RowLayout {
            spacing: Theme.spaceS
            Item { Layout.fillWidth: true }
            TextButton { objectName: "leaveCancel"; text: "Отмена"; onClicked: leaveDialog.reject() }
            TextButton { objectName: "leaveConfirm"; text: "Выйти"; Layout.rightMargin: Theme.spaceS; onClicked: leaveDialog.accept() }
        }
        onAccepted: actionCall.leave()
    }

    SnackBar { id: snack; objectName: "snack" }
}
