import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Adds an imported profile from pasted text. A plain "http://" address is fetched only
// after the person confirmed the warning that it travels unprotected.
Dialog {
    font.capitalization: Theme.buttonCapitalization
    id: dialog
    objectName: "importDialog"

    property alias text: field.text
    property string errorText: ""
    // The "http://" address the person agreed to fetch unprotected.
    property string confirmedPlain: ""
    readonly property bool busy: importCall.busy
    readonly property bool plainHttp: field.text.trim().toLowerCase().startsWith("http://")

    function parseErrorText(code) {
        switch (code) {
        case "empty":
            return "Поле пустое."
        case "invalid_json":
            return "Это не похоже на корректный конфиг."
        case "invalid_uri":
            return "Ссылка не распознана. Проверьте формат."
        case "unknown_format":
            return "Не удалось распознать. Проверьте, что вставили настройки или ссылку целиком."
        case "uri_format_pending":
            return "Такие ссылки пока не поддерживаются. Попробуйте прислать настройки целиком."
        case "sub_fetch_failed":
            return "Подписка недоступна. Проверьте ссылку и интернет."
        case "sub_invalid_response":
            return "В подписке нет распознаваемых профилей."
        }
        return "Не удалось обработать конфиг."
    }

    function add() {
        if (busy)
            return
        const text = field.text.trim()
        if (text.length === 0) {
            errorText = "Поле пустое."
            return
        }
        if (plainHttp && confirmedPlain !== text) {
            confirmedPlain = text
            return
        }
        errorText = ""
        importCall.importProfile(text)
    }

    parent: Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 48 : 480)
    modal: true
    closePolicy: Popup.NoAutoClose
    title: "Добавить профиль"
    onOpened: {
        errorText = ""
        confirmedPlain = ""
        field.forceActiveFocus()
    }

    GateCall {
        id: importCall
        onFinished: result => {
            if (result.outcome === "ok") {
                dialog.close()
                return
            }
            dialog.errorText = result.outcome === "parse" ? dialog.parseErrorText(result.code)
                                                          : "Не удалось загрузить подписку. Проверьте интернет и попробуйте снова."
        }
    }

    ColumnLayout {
        width: dialog.availableWidth
        spacing: Theme.spaceS
        Label {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            color: Theme.muted
            text: "Вставьте настройки, ссылку или адрес подписки — так, как вам их прислали."
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(Math.max(field.implicitHeight, 4 * 22 + 24), 8 * 22 + 24)
            TextArea {
                id: field
                objectName: "importField"
                wrapMode: TextEdit.Wrap
                placeholderText: "Настройки, ссылка или адрес подписки"
                enabled: !dialog.busy
            }
        }
        Label {
            objectName: "importPlainWarning"
            Layout.fillWidth: true
            visible: dialog.plainHttp && dialog.confirmedPlain === field.text.trim()
            wrapMode: Text.WordWrap
            color: Theme.warning
            text: "Адрес начинается с «http://»: подписка придёт по сети без защиты, и её могут подменить или прочитать по пути. Нажмите «Добавить» ещё раз, чтобы всё равно загрузить."
        }
        Label {
            objectName: "importError"
            Layout.fillWidth: true
            visible: dialog.errorText.length > 0
            wrapMode: Text.WordWrap
            color: Theme.error
            text: dialog.errorText
        }
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "importCancel"
            text: "Отмена"
            enabled: !dialog.busy
            onClicked: dialog.close()
        }
        FilledButton {
            objectName: "importAdd"
            text: "Добавить"
            busy: dialog.busy
            enabled: !dialog.busy
            onClicked: dialog.add()
        }
    }
}
