import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Help: the service's contacts, the problem report, the network self-tests and the
// frequent questions. Links open outside; a link that does not open shows nothing.
Page {
    id: screen
    objectName: "helpScreen"

    header: AppBar { title: "Помощь" }

    Connections {
        target: Help
        function onNotice(text: string) { snack.show(text, 4000) }
    }

    component SectionTitle: Label {
        Layout.fillWidth: true
        leftPadding: Theme.spaceL
        topPadding: Theme.spaceL
        bottomPadding: Theme.spaceXs
        font.pixelSize: Theme.fontBody
        font.weight: Font.DemiBold
        color: Theme.primary
    }
    component Divider: Rectangle {
        Layout.fillWidth: true
        implicitHeight: 1
        color: Theme.divider
    }
    component LinkRow: ItemDelegate {
        id: linkRow
        property string subtitle
        Layout.fillWidth: true
        contentItem: ColumnLayout {
            spacing: Theme.spaceXxs
            Label {
                Layout.fillWidth: true
                text: linkRow.text
                wrapMode: Text.WordWrap
            }
            Label {
                Layout.fillWidth: true
                text: linkRow.subtitle
                wrapMode: Text.WordWrap
                font.pixelSize: Theme.fontLabel
                color: Theme.muted
            }
        }
    }
    component FaqTile: ItemDelegate {
        id: tile
        property string question
        property string answer
        property bool expanded: false
        Layout.fillWidth: true
        onClicked: expanded = !expanded
        contentItem: ColumnLayout {
            spacing: Theme.spaceS
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: tile.question
                    font.weight: Font.DemiBold
                    wrapMode: Text.WordWrap
                }
                Icon {
                    name: tile.expanded ? "expand_less" : "expand_more"
                    size: Theme.iconL
                    color: Theme.muted
                }
            }
            Label {
                objectName: tile.objectName + "Answer"
                Layout.fillWidth: true
                visible: tile.expanded
                text: tile.answer
                wrapMode: Text.WordWrap
                lineHeight: 1.4
                horizontalAlignment: Text.AlignLeft
                verticalAlignment: Text.AlignTop
            }
        }
    }

    Flickable {
        id: flick
        objectName: "helpList"
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(720, flick.width)
            x: (flick.width - width) / 2
            spacing: 0

            SectionTitle { text: "Контакты" }
            LinkRow {
                objectName: "helpEmail"
                text: "Электронная почта поддержки"
                subtitle: Help.supportEmail
                onClicked: Help.launch(Help.mailUrl)
            }
            Divider {}
            LinkRow {
                objectName: "helpTelegram"
                text: "Чат с поддержкой в Telegram"
                subtitle: Help.supportTelegram
                onClicked: Help.launch(Help.supportTelegramUrl)
            }
            Divider {}
            LinkRow {
                objectName: "helpNews"
                text: "Новости и обновления сервиса"
                subtitle: Help.newsChannel
                onClicked: Help.launch(Help.newsChannelUrl)
            }
            Divider {}
            LinkRow {
                objectName: "helpReport"
                text: "Сообщить о проблеме"
                subtitle: "Отправит диагностику разработчикам. Без личных данных."
                onClicked: Navigator.open(Route.ReportSheet)
            }
            Divider {}

            SectionTitle { text: "Диагностика" }
            SelfTestsPanel {
                Layout.fillWidth: true
                Layout.leftMargin: Theme.spaceL
                Layout.rightMargin: Theme.spaceL
            }
            Item { implicitHeight: 12 }
            Divider {}

            SectionTitle { text: "Частые вопросы" }
            Repeater {
                model: Help.faqQuestions.length
                delegate: FaqTile {
                    required property int index
                    objectName: "faq" + index
                    question: Help.faqQuestions[index]
                    answer: Help.faqAnswers[index]
                }
            }
            Item { implicitHeight: 24 }
        }
    }

    SnackBar { id: snack; objectName: "snack" }
}
