pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The countries profile's exit country, listed inline; while connected a tap switches the
// running engine, before that it only stores the choice. Each connected period gets at
// most one automatic latency measurement from here.
ColumnLayout {
    id: row
    objectName: "countryRow"
    readonly property bool connected: Vpn.status === Vpn.Connected
    // The country shown as picked: the running engine's while connected, else the stored one.
    readonly property string picked: countryModel.pickedTag
    readonly property bool refreshing: refreshCall.busy
    property bool autoRequested: false
    Layout.fillWidth: true
    visible: Home.profile === "countries"
    spacing: Theme.spaceXs

    function doRefresh() {
        refreshCall.refreshLatencies()
    }
    function considerAutoMeasure() {
        if (!visible) return
        if (!connected) {
            autoRequested = false
            return
        }
        if (!autoRequested && !refreshing && !Home.latencyFresh()) {
            autoRequested = true
            afterFrame.restart()
        }
    }
    onConnectedChanged: considerAutoMeasure()
    onVisibleChanged: considerAutoMeasure()
    Component.onCompleted: considerAutoMeasure()

    CountryListModel { id: countryModel; connected: row.connected }
    HomeCall { id: refreshCall }
    Timer {
        id: afterFrame
        interval: 0
        onTriggered: if (row.visible) row.doRefresh()
    }
    HomeCall {
        id: switchCall
        onFinished: result => {
            if (!result.ok) snack.show("Не удалось переключить. Попробуйте ещё раз.", 3000)
        }
    }
    HomeCall { id: pickCall }
    HomeCall { id: prefetchCall }
    SnackBar { id: snack; objectName: "countrySnack"; parent: Overlay.overlay }

    RowLayout {
        Layout.fillWidth: true
        spacing: Theme.spaceS
        Icon { name: "public"; size: Theme.iconS; color: Theme.muted }
        Label {
            Layout.fillWidth: true
            text: "Куда выходить"
            font.pixelSize: Theme.fontBody
            color: Theme.muted
        }
        IconButton {
            objectName: "countryRefresh"
            visible: row.connected && countryModel.count > 0
            enabled: !row.refreshing
            busy: row.refreshing
            iconName: "refresh"
            iconSize: Theme.iconM
            tip: "Обновить пинг"
            onClicked: row.doRefresh()
        }
    }

    BusyIndicator {
        objectName: "countriesLoading"
        Layout.alignment: Qt.AlignHCenter
        visible: countryModel.loading && countryModel.count === 0
        running: visible
    }

    ListView {
        id: list
        Layout.fillWidth: true
        implicitHeight: contentHeight
        interactive: false
        model: countryModel
        delegate: ItemDelegate {
            id: country
            required property int index
            required property string tag
            required property bool picked
            required property bool measured
            required property var ms
            objectName: "country_" + index
            width: list.width
            topPadding: Theme.spaceS
            bottomPadding: Theme.spaceS
            onClicked: {
                if (row.connected) switchCall.selectCountryOutbound(tag)
                else pickCall.pickCountry(tag)
            }
            contentItem: RowLayout {
                spacing: Theme.spaceM
                Icon {
                    name: country.picked ? "radio_button_checked" : "radio_button_unchecked"
                    size: Theme.iconS
                    color: country.picked ? Theme.primary : Theme.muted
                }
                Label {
                    objectName: "countryTag_" + country.index
                    Layout.fillWidth: true
                    text: country.tag
                    font.pixelSize: Theme.fontBody
                    font.weight: country.picked ? Font.Bold : Font.Medium
                    color: country.Material.foreground
                }
                LatencyBadge {
                    objectName: "countryLatency_" + country.index
                    measured: country.measured
                    ms: country.ms
                }
            }
        }
    }

    RowLayout {
        objectName: "countryNote"
        visible: row.connected && countryModel.count > 0 && !Home.anyLatency
        spacing: Theme.spaceS
        BusyIndicator { visible: row.refreshing; running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16; padding: 0 }
        Label {
            text: row.refreshing ? "Измеряю серверы…" : "Нажмите ↻ чтобы измерить пинг."
            font.italic: !row.refreshing
            font.pixelSize: Theme.fontCaption
            color: Theme.muted
        }
    }

    RowLayout {
        objectName: "countriesEmpty"
        visible: !countryModel.loading && countryModel.count === 0
        Label {
            Layout.fillWidth: true
            text: "Скоро добавим страны."
            color: Theme.muted
        }
        TextButton {
            objectName: "countriesRetry"
            text: "Повторить"
            onClicked: prefetchCall.prefetchCountries()
        }
    }
}
