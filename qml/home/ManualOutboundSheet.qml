pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The running engine's servers with their latencies; a tap switches at once.
Drawer {
    id: sheet
    objectName: "manualOutboundSheet"
    property real heightShare: 0.6
    // A message for the row to show; it outlives the sheet.
    signal notify(string text, int ms)
    readonly property bool refreshing: refreshCall.busy

    function load() {
        loadCall.load()
    }
    function doRefresh() {
        refreshCall.refreshLatencies()
    }
    function pick(tag) {
        const call = pickComponent.createObject(sheet) as OutboundsCall
        if (!call.pick(tag))
            call.destroy()
    }

    parent: Overlay.overlay
    edge: Qt.BottomEdge
    width: parent ? parent.width : 400
    height: (parent ? parent.height : 600) * heightShare
    modal: true
    // Each opening starts afresh: the selector read once, the latencies measured when stale.
    onAboutToShow: {
        outboundModel.clear()
        heightShare = 0.6
        load()
        if (!Home.latencyFresh()) afterFrame.start()
    }

    OutboundListModel { id: outboundModel }
    OutboundsCall { id: loadCall; outbounds: outboundModel }
    HomeCall { id: refreshCall }
    Timer {
        id: afterFrame
        interval: 0
        onTriggered: sheet.doRefresh()
    }
    // One call per switch: a tap on another server while one is on its way goes too.
    Component {
        id: pickComponent
        OutboundsCall {
            id: pickCall
            outbounds: outboundModel
            onFinished: result => {
                sheet.notify(result.text, result.ok ? 2000 : 3000)
                if (result.ok) sheet.close()
                pickCall.destroy()
            }
        }
    }

    background: Rectangle {
        color: Theme.surfaceRaised
        radius: Theme.radiusL
        Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 16; color: parent.color }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: Theme.spaceL
        anchors.rightMargin: Theme.spaceL
        spacing: Theme.spaceS
        Rectangle {
            objectName: "manualSheetHandle"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: Theme.spaceM
            width: 36
            height: 4
            radius: Theme.radiusXs
            color: Theme.muted
            DragHandler {
                target: null
                yAxis.enabled: true
                xAxis.enabled: false
                property real startShare: 0.6
                onActiveChanged: if (active) startShare = sheet.heightShare
                onTranslationChanged: {
                    const h = sheet.parent ? sheet.parent.height : 600
                    sheet.heightShare = Math.max(0.3, Math.min(0.92, startShare - translation.y / h))
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: "Выбрать сервер"
                font.pixelSize: Theme.fontTitle
                font.bold: true
            }
            IconButton {
                objectName: "sortToggle"
                visible: Home.anyLatency
                iconName: "sort"
                iconSize: Theme.iconM
                ink: outboundModel.sortByPing ? Theme.primary : sheet.Material.foreground
                tip: outboundModel.sortByPing ? "Сортировка по пингу (вкл.)" : "Сортировать по пингу"
                onClicked: outboundModel.sortByPing = !outboundModel.sortByPing
            }
            IconButton {
                objectName: "refreshPing"
                enabled: !sheet.refreshing
                busy: sheet.refreshing
                iconName: "refresh"
                iconSize: Theme.iconM
                tip: "Обновить пинг"
                onClicked: sheet.doRefresh()
            }
        }
        Label {
            Layout.fillWidth: true
            text: "Переключение применяется сразу, без переподключения."
            color: Theme.muted
            wrapMode: Text.WordWrap
        }
        MenuSeparator { Layout.fillWidth: true }

        BusyIndicator {
            objectName: "manualSheetLoading"
            Layout.alignment: Qt.AlignHCenter
            visible: outboundModel.loading
            running: visible
        }
        ColumnLayout {
            objectName: "manualSheetFailed"
            Layout.alignment: Qt.AlignHCenter
            visible: !outboundModel.loading && !outboundModel.hasSelector
            Label { Layout.alignment: Qt.AlignHCenter; text: "Не удалось получить список серверов." }
            OutlinedButton {
                objectName: "manualSheetRetry"
                Layout.alignment: Qt.AlignHCenter
                text: "Повторить"
                onClicked: sheet.load()
            }
        }
        RowLayout {
            objectName: "manualSheetNote"
            visible: !outboundModel.loading && outboundModel.hasSelector && !Home.anyLatency
            spacing: Theme.spaceS
            BusyIndicator { visible: sheet.refreshing; running: visible; Layout.preferredWidth: 18; Layout.preferredHeight: 18; padding: 0 }
            Label {
                text: sheet.refreshing ? "Измеряю серверы…" : "Нажмите кнопку обновления, чтобы измерить пинг."
                font.italic: !sheet.refreshing
                color: Theme.muted
            }
        }
        ListView {
            id: list
            objectName: "manualSheetList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: !outboundModel.loading && outboundModel.hasSelector
            clip: true
            model: outboundModel
            delegate: ItemDelegate {
                id: rowItem
                required property int index
                required property string tag
                required property string iconName
                required property bool current
                required property bool pending
                required property bool measured
                required property var ms
                objectName: "outbound_" + index
                width: list.width
                enabled: !current && !pending
                onClicked: sheet.pick(tag)
                contentItem: RowLayout {
                    spacing: Theme.spaceM
                    Icon {
                        name: HomeTexts.iconOf(rowItem.iconName)
                        size: Theme.iconM
                        color: rowItem.current ? Theme.primary : Theme.muted
                    }
                    Label {
                        objectName: "outboundTag_" + rowItem.index
                        Layout.fillWidth: true
                        text: rowItem.tag
                        font.weight: rowItem.current ? Font.Bold : Font.Medium
                        elide: Text.ElideRight
                        color: rowItem.Material.foreground
                    }
                    BusyIndicator {
                        visible: rowItem.pending
                        running: visible
                        Layout.preferredWidth: 18
                        Layout.preferredHeight: 18
                        padding: 0
                    }
                    LatencyBadge {
                        objectName: "outboundLatency_" + rowItem.index
                        visible: !rowItem.pending && measured
                        measured: rowItem.measured
                        ms: rowItem.ms
                    }
                    Icon {
                        visible: !rowItem.pending && rowItem.current
                        name: "check"
                        size: Theme.iconS
                        color: Theme.primary
                    }
                }
            }
        }
    }
}
