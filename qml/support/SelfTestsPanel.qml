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
    spacing: Theme.spaceS

    SelfTests { id: tests }

    readonly property var rowsModel: [
        { icon: "public", title: "Видимый IP" },
        { icon: "dns", title: "DNS-резолвер" },
        { icon: "speed", title: "Скорость скачивания" }
    ]

    Label {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        font.pixelSize: Theme.fontLabel
        color: Theme.muted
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
            implicitHeight: rowLayout.implicitHeight + 2 * Theme.spaceM
            radius: Theme.radiusS
            color: Theme.transparent
            border.width: Theme.borderWidth
            border.color: Theme.divider

            RowLayout {
                id: rowLayout
                anchors.fill: parent
                anchors.margins: Theme.spaceM
                spacing: Theme.spaceM
                Icon {
                    name: row.modelData.icon
                    size: Theme.iconL
                    color: Theme.muted
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: Theme.spaceXxs
                    Label {
                        Layout.fillWidth: true
                        text: row.modelData.title
                        font.weight: Font.DemiBold
                    }
                    Label {
                        objectName: "selfTestSubtitle" + row.index
                        Layout.fillWidth: true
                        wrapMode: Text.WrapAnywhere
                        font.pixelSize: Theme.fontLabel
                        text: row.subtitle
                        color: row.failed ? Theme.error : Theme.muted
                    }
                }
                TonalButton {
                    id: checkButton
                    objectName: "selfTestButton" + row.index
                    enabled: !row.busy
                    busy: row.busy
                    text: "Проверить"
                    onClicked: row.runRequested()
                }
            }
        }
    }
}
