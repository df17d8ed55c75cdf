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
        IconButton {
            objectName: "refreshButton"
            iconName: "refresh"
            enabled: !page.busy
            tip: "Обновить"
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
            spacing: Theme.spaceXs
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
                    Layout.margins: Theme.spaceS
                    spacing: Theme.spaceL
                    Icon { name: "schedule"; size: Theme.iconL; color: Theme.muted }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: Theme.spaceXxs
                        Label { Layout.fillWidth: true; text: pending.title; elide: Text.ElideRight; maximumLineCount: 1 }
                        Label {
                            objectName: "pendingCaption_" + pending.index
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            color: Theme.muted
                            font.pixelSize: Theme.fontLabel
                            text: pending.caption
                        }
                    }
                }
            }

            ColumnLayout {
                objectName: "supportEmpty"
                Layout.fillWidth: true
                Layout.topMargin: Theme.spaceHuge
                visible: Support.threadsLoaded && Support.threads.count === 0 && Support.pendingNewThreads.count === 0
                spacing: Theme.spaceM
                Icon { Layout.alignment: Qt.AlignHCenter; name: "support_agent"; size: Theme.iconDisplay; color: Theme.muted }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.pixelSize: Theme.fontTitleLarge
                    font.weight: Font.Medium
                    text: "Здесь будет переписка с поддержкой"
                }
                Label {
                    Layout.alignment: Qt.AlignHCenter
                    Layout.maximumWidth: 440
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    color: Theme.muted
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
            bottomMargin: 2 * Theme.spaceHuge
            clip: true
            spacing: Theme.spaceXs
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

    FilledButton {
        objectName: "writeButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: Theme.spaceXl
        leftPadding: Theme.spaceXl
        rightPadding: Theme.spaceXl
        iconName: "edit"
        text: "Написать"
        onClicked: sheet.open()
    }

    NewThreadSheet {
        id: sheet
        onCreated: id => { if (id.length > 0 && screen.StackView.status === StackView.Active) Navigator.push(Route.Conversation, { threadId: id }) }
    }
}
