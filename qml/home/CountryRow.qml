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
    spacing: 4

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
        spacing: 8
        GlyphIcon { name: "public"; size: 18; color: row.Material.hintTextColor }
        Label {
            Layout.fillWidth: true
            text: "Куда выходить"
            font.pixelSize: 14
            color: row.Material.hintTextColor
        }
        ToolButton {
            objectName: "countryRefresh"
            visible: row.connected && countryModel.count > 0
            enabled: !row.refreshing
            implicitWidth: 36
            implicitHeight: 36
            contentItem: BusyLabel {
                busy: row.refreshing
                text: "↻"
                color: row.Material.foreground
                font.pixelSize: 16
            }
            ToolTip.visible: hovered
            ToolTip.text: "Обновить пинг"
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
            topPadding: 6
            bottomPadding: 6
            onClicked: {
                if (row.connected) switchCall.selectCountryOutbound(tag)
                else pickCall.pickCountry(tag)
            }
            contentItem: RowLayout {
                spacing: 10
                GlyphIcon {
                    name: country.picked ? "radio_on" : "radio_off"
                    size: 18
                    color: country.picked ? Theme.primary : country.Material.hintTextColor
                }
                Label {
                    objectName: "countryTag_" + country.index
                    Layout.fillWidth: true
                    text: country.tag
                    font.pixelSize: 14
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
        spacing: 8
        BusyIndicator { visible: row.refreshing; running: visible; Layout.preferredWidth: 16; Layout.preferredHeight: 16; padding: 0 }
        Label {
            text: row.refreshing ? "Измеряю серверы…" : "Нажмите ↻ чтобы измерить пинг."
            font.italic: !row.refreshing
            font.pixelSize: 12
            color: row.Material.hintTextColor
        }
    }

    RowLayout {
        objectName: "countriesEmpty"
        visible: !countryModel.loading && countryModel.count === 0
        Label {
            Layout.fillWidth: true
            text: "Скоро добавим страны."
            color: row.Material.hintTextColor
        }
        Button {
            objectName: "countriesRetry"
            flat: true
            text: "Повторить"
            onClicked: prefetchCall.prefetchCountries()
        }
    }
}
