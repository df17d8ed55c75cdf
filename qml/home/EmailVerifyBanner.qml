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
    readonly property color ink: "#5A4612"
    readonly property color action: "#8A6A1F"

    implicitHeight: Math.max(texts.implicitHeight, actions.implicitHeight) + 20
    color: "#FFF3D6"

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
        anchors.leftMargin: 16
        anchors.rightMargin: 8
        anchors.topMargin: 10
        anchors.bottomMargin: 10
        spacing: 12
        HomeIcon {
            Layout.alignment: Qt.AlignTop
            name: "warning"
            size: 22
            color: banner.action
        }
        ColumnLayout {
            id: texts
            Layout.fillWidth: true
            spacing: 2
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
                font.pixelSize: 13
                text: banner.resultText.length > 0 ? banner.resultText
                      : "Подтвердите " + banner.email + " — это единственный способ восстановить пароль."
            }
        }
        ColumnLayout {
            id: actions
            spacing: 0
            Button {
                id: resend
                objectName: "resendEmailButton"
                Layout.alignment: Qt.AlignRight
                flat: true
                enabled: !banner.busy
                font.capitalization: Font.MixedCase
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
            Button {
                id: change
                objectName: "changeEmailButton"
                Layout.alignment: Qt.AlignRight
                flat: true
                enabled: !banner.busy
                font.capitalization: Font.MixedCase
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
