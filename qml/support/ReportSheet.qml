import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The problem report: what happened and when, a few optional words, one button. Sending
// gathers the diagnostics, closes this sheet and opens the progress sheet.
ReportSheetFrame {
    id: sheet
    objectName: "reportSheet"

    ReportForm {
        id: form
        onRefused: text => snack.show(text, 4000)
        onStaged: {
            sheet.finish(true)
            Navigator.open(Route.ReportProgressSheet)
        }
    }
    onClosed: form.sheetClosed()

    Label {
        width: parent.width
        text: "Сообщить о проблеме"
        font.pixelSize: Theme.fontTitleLarge
        font.weight: Font.DemiBold
        wrapMode: Text.WordWrap
    }
    Label {
        width: parent.width
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: "Мы прикрепим техническую информацию о подключении. Личная переписка и история сайтов не отправляются."
    }
    Label { text: "Что произошло?"; font.weight: Font.DemiBold; topPadding: Theme.spaceXs }
    Flow {
        width: parent.width
        spacing: Theme.spaceS
        Repeater {
            model: Help.categoryLabels
            delegate: ChoiceChip {
                required property int index
                required property string modelData
                objectName: "categoryChip" + index
                text: modelData
            }
            onItemAdded: (index, item) => {
                item.selected = Qt.binding(() => form.category === index)
                item.clicked.connect(() => form.tapCategory(index))
            }
        }
    }
    Label { text: "Когда?"; font.weight: Font.DemiBold; topPadding: Theme.spaceXs }
    Flow {
        width: parent.width
        spacing: Theme.spaceS
        Repeater {
            model: Help.whenLabels
            delegate: ChoiceChip {
                required property int index
                required property string modelData
                objectName: "whenChip" + index
                text: modelData
            }
            onItemAdded: (index, item) => {
                item.selected = Qt.binding(() => form.when === index)
                item.clicked.connect(() => form.tapWhen(index))
            }
        }
    }
    Label { text: "Сообщение (необязательно)"; font.weight: Font.DemiBold; topPadding: Theme.spaceXs }
    ScrollView {
        width: parent.width
        height: Math.min(Math.max(messageField.implicitHeight, messageField.lineHeight * 2 + 28), messageField.lineHeight * 4 + 28)
        TextArea {
            id: messageField
            objectName: "reportMessage"
            readonly property real lineHeight: fontMetrics.lineSpacing
            wrapMode: TextEdit.Wrap
            placeholderText: "Опишите коротко: что вы делали, что увидели."
            onTextChanged: form.message = text
            FontMetrics { id: fontMetrics; font: messageField.font }
        }
    }
    FilledButton {
        objectName: "reportSendButton"
        width: parent.width
        text: "Отправить"
        busy: form.sending
        enabled: !form.sending
        onClicked: form.send()
    }

    SnackBar { id: snack; objectName: "reportSnack"; parent: sheet.contentItem }
}
