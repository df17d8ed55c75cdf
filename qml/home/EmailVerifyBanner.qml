import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The strip above the home screen while the account's address is not confirmed: the
// letter sent again, or the address changed.
Rectangle {
    id: banner
    objectName: "emailVerifyBanner"
    property string email: ""
    property string resultText: ""
    readonly property bool busy: call.busy
    readonly property color ink: Theme.textOnWarningContainer
    readonly property color action: Theme.warningAction

    implicitHeight: Math.max(texts.implicitHeight, actions.implicitHeight) + 20
    color: Theme.warningContainer

    CardCall {
        id: call
        onFinished: result => banner.resultText = HomeTexts.resendText(result, banner.email)
    }
    Connections {
        target: Navigator
        function onDialogAnswered(id: int, value: var) {
            if (id !== banner.changeDialog)
                return
            banner.changeDialog = 0
            if (typeof value === "string" && value.length > 0)
                banner.resultText = HomeTexts.sentText(value)
        }
    }
    property int changeDialog: 0

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spaceL
        anchors.rightMargin: Theme.spaceS
        anchors.topMargin: Theme.spaceM
        anchors.bottomMargin: Theme.spaceM
        spacing: Theme.spaceM
        Icon {
            Layout.alignment: Qt.AlignTop
            name: "warning_amber"
            size: Theme.iconL
            color: banner.action
        }
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            spacing: Theme.spaceXxs
            Label {
                text: "Email не подтверждён"
                color: banner.ink
                font.weight: Font.DemiBold
            }
            Label {
                objectName: "emailVerifyText"
                Layout.fillWidth: true
                wrapMode: Text.WordWrap
                color: banner.ink
                font.pixelSize: Theme.fontLabel
                text: banner.resultText.length > 0 ? banner.resultText
                      : "Подтвердите " + banner.email + " — это единственный способ восстановить пароль."
            }
        }
        ColumnLayout {
            id: actions
            spacing: 0
            TextButton {
                id: resend
                objectName: "resendEmailButton"
                Layout.alignment: Qt.AlignRight
                enabled: !banner.busy
                font.capitalization: Theme.buttonCapitalization
                text: "Отправить ещё раз"
                onClicked: {
                    if (call.resendVerificationEmail())
                        banner.resultText = ""
                }
                contentItem: BusyLabel {
                    text: resend.text
                    busy: banner.busy
                    font: resend.font
                    color: banner.action
                }
            }
            TextButton {
                id: change
                objectName: "changeEmailButton"
                Layout.alignment: Qt.AlignRight
                enabled: !banner.busy
                font.capitalization: Theme.buttonCapitalization
                text: "Адрес неверный? Изменить"
                onClicked: banner.changeDialog = Navigator.open(Route.ChangeEmailDialog, { currentAddress: banner.email })
                contentItem: Label {
                    text: change.text
                    font: change.font
                    color: banner.action
                    opacity: change.enabled ? 1 : 0.5
                }
            }
        }
    }
}
