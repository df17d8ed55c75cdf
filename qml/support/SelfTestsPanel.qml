import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Three on-demand network checks of the help screen: the address web sites see, the
// resolver that answers and the download speed. Results live as long as the panel.
ColumnLayout {
    id: panel
    objectName: "selfTestsPanel"
    spacing: 8

    SelfTests { id: tests }

    readonly property var rowsModel: [
        { icon: "🌐", title: "Видимый IP" },
        { icon: "🗄", title: "DNS-резолвер" },
        { icon: "⏱", title: "Скорость скачивания" }
    ]

    Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pointSize: 9.375 // 12.5 px at 96 dpi
        color: Material.hintTextColor
        text: "Эти проверки показывают, как Ваше подключение видят сайты: какой адрес им виден и с какой скоростью скачиваются файлы. Если включён режим прокси, проверки идут мимо ВПН и показывают Вашу обычную сеть — так сделано специально, чтобы было с чем сравнить."
    }

    Repeater {
        model: panel.rowsModel
        onItemAdded: (index, item) => {
            item.subtitle = Qt.binding(() => tests.subtitles[index])
            item.failed = Qt.binding(() => tests.failed[index])
            item.busy = Qt.binding(() => tests.running[index])
            item.runRequested.connect(() => tests.run(index))
        }
        delegate: Rectangle {
            id: row
            required property var modelData
            required property int index
            objectName: "selfTestRow" + index
            property string subtitle
            property bool failed: false
            property bool busy: false
            signal runRequested()
            Layout.fillWidth: true
            implicitHeight: rowLayout.implicitHeight + 24
            radius: 10
            color: "transparent"
            border.width: 1
            border.color: Material.dividerColor

            RowLayout {
                id: rowLayout
                anchors.fill: parent
                anchors.margins: 12
                spacing: 12
                Label {
                    text: row.modelData.icon
                    font.pixelSize: 20
                    color: Material.hintTextColor
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        font.weight: Font.DemiBold
                    }
                    Label {
                        objectName: "selfTestSubtitle" + row.index
                        Layout.fillWidth: true
                        wrapMode: Text.WrapAnywhere
                        font.pixelSize: 13
                        text: row.subtitle
                        color: row.failed ? "#C11A2A" : Material.hintTextColor
                    }
                }
                Button {
                    id: checkButton
                    objectName: "selfTestButton" + row.index
                    readonly property bool busy: row.busy
                    enabled: !busy
                    flat: true
                    Material.foreground: Theme.primary
                    background: Rectangle {
                        implicitHeight: 36
                        radius: 18
                        color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, checkButton.enabled ? 0.16 : 0.08)
                    }
                    implicitWidth: Math.max(110, implicitContentWidth + leftPadding + rightPadding)
                    contentItem: Item {
                        implicitWidth: 80
                        implicitHeight: 20
                        Label {
                            anchors.centerIn: parent
                            text: "Проверить"
                            visible: !checkButton.busy
                            color: Theme.primary
                            font.weight: Font.Medium
                        }
                        BusyIndicator {
                            anchors.centerIn: parent
                            width: 16
                            height: 16
                            padding: 0
                            visible: checkButton.busy
                            running: visible
                        }
                    }
                    onClicked: row.runRequested()
                }
            }
        }
    }
}
