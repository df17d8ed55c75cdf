pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The support conversations: queued new ones, the list, and the sheet that starts one.
Page {
    id: screen
    objectName: "supportListScreen"

    SupportListPage { id: page }
    Component.onCompleted: page.refreshThreads()

    header: AppBar {
        title: "Поддержка"
        ToolButton {
            objectName: "refreshButton"
            text: "⟳"
            font.pixelSize: 20
            enabled: !page.busy
            ToolTip.visible: hovered
            ToolTip.text: "Обновить"
            onClicked: page.refreshThreads()
        }
    }

    // The banner, the errors, the queued new conversations and the empty view sit above the
    // list (a list header cannot be made in a bound component on this toolkit version).
    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        ColumnLayout {
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: list.columnWidth
            spacing: 4
            Item { Layout.preferredHeight: 12 }

            SupportUnreachableBanner {}
            ErrorLine { objectName: "supportError"; text: Support.unreachable ? "" : page.errorText }

            Repeater {
                model: Support.pendingNewThreads
                delegate: RowLayout {
                    id: pending
                    required property string title
                    required property string caption
                    required property int index
                    objectName: "pendingRow_" + index
                    Layout.fillWidth: true
                    Layout.margins: 8
                    spacing: 14
                    Label { text: "◷"; font.pixelSize: 20; Layout.preferredWidth: 26; horizontalAlignment: Text.AlignHCenter }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label { Layout.fillWidth: true; text: pending.title; elide: Text.ElideRight; maximumLineCount: 1 }
                        Label {
                            objectName: "pendingCaption_" + pending.index
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            color: Material.hintTextColor
                            font.pixelSize: 13
                            text: pending.caption
                        }
                    }
                }
            }

            ColumnLayout {
                objectName: "supportEmpty"
                Layout.fillWidth: true
                Layout.topMargin: 48
                visible: Support.threadsLoaded && Support.threads.count === 0 && Support.pendingNewThreads.count === 0
                spacing: 12
                Label { Layout.alignment: Qt.AlignHCenter; text: "🎧"; font.pixelSize: 56 }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.pixelSize: 20
                    font.weight: Font.Medium
                    text: "Здесь будет переписка с поддержкой"
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 440
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: Material.hintTextColor
                    text: "Напишите нам — обычно отвечаем в течение дня. Сведения о вашем подключении приложение приложит само."
                }
            }
        }
        ListView {
            id: list
            objectName: "threadList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            // Room below the last conversation for the write button.
            bottomMargin: 96
            clip: true
            spacing: 4
            readonly property real columnWidth: Math.min(720, width - 32)
            readonly property real columnX: (width - columnWidth) / 2
            onDragEnded: if (verticalOvershoot < -60) page.refreshThreads()
            ScrollBar.vertical: ScrollBar {}
            model: Support.threads

            delegate: ThreadTile {
                x: list.columnX
                width: list.columnWidth
            }
        }
    }

    RoundButton {
        objectName: "writeButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 24
        highlighted: true
        radius: 16
        padding: 18
        text: "✎  Написать"
        onClicked: sheet.open()
    }

    NewThreadSheet {
        id: sheet
        onCreated: id => { if (id.length > 0 && screen.StackView.status === StackView.Active) Navigator.push(Route.Conversation, { threadId: id }) }
    }
}
