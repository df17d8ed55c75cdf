import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Split tunnelling: the mode, the program list as typed, and two ways to fill it.
ColumnLayout {
    id: tile
    objectName: "splitTunnelTile"
    required property SettingsForm form
    property bool expanded: false
    readonly property var modeTexts: [
        { mode: Settings.SplitOff, key: "off", title: "Выключено", hint: "Весь трафик идёт через ВПН." },
        { mode: Settings.SplitInclude, key: "include", title: "Только эти приложения — через ВПН",
          hint: "Остальные приложения ходят напрямую, как без ВПН." },
        { mode: Settings.SplitExclude, key: "exclude", title: "Эти приложения — в обход ВПН",
          hint: "Указанные приложения идут напрямую; остальное через ВПН." }
    ]
    Layout.fillWidth: true
    spacing: 0

    // The field follows the stored text whenever that differs, keeping the cursor when it fits.
    function syncField() {
        const stored = Settings.splitTunnelAppsRaw
        if (appsField.text === stored) return
        const cursor = appsField.cursorPosition
        appsField.text = stored
        if (cursor <= stored.length) appsField.cursorPosition = cursor
    }
    Connections {
        target: Settings
        function onSplitTunnelAppsRawChanged() { tile.syncField() }
    }
    Component.onCompleted: syncField()

    SettingsTile {
        objectName: "splitTunnelHeader"
        glyph: "🔀"
        title: "Раздельное туннелирование"
        subtitle: Settings.splitTunnelMode === Settings.SplitInclude ? "Только эти приложения — через ВПН"
                : Settings.splitTunnelMode === Settings.SplitExclude ? "Эти приложения — в обход ВПН"
                : "Выключено — весь трафик через ВПН"
        onClicked: tile.expanded = !tile.expanded
        Label { text: tile.expanded ? "▴" : "▾"; font.pixelSize: 16 }
    }

    ColumnLayout {
        objectName: "splitTunnelBody"
        visible: tile.expanded
        Layout.fillWidth: true
        Layout.leftMargin: 56
        Layout.rightMargin: 16
        spacing: 0

        Repeater {
            model: tile.modeTexts
            ColumnLayout {
                id: option
                required property var modelData
                Layout.fillWidth: true
                spacing: 0
                RadioButton {
                    objectName: "splitMode_" + option.modelData.key
                    Layout.fillWidth: true
                    checked: Settings.splitTunnelMode === option.modelData.mode
                    text: option.modelData.title
                    onClicked: {
                        checked = Qt.binding(() => Settings.splitTunnelMode === option.modelData.mode)
                        if (Settings.splitTunnelMode !== option.modelData.mode) tile.form.chooseSplitMode(option.modelData.mode)
                    }
                }
                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: 48
                    Layout.topMargin: -12
                    Layout.bottomMargin: 4
                    text: option.modelData.hint
                    font.pixelSize: 12
                    color: Material.hintTextColor
                    wrapMode: Text.WordWrap
                }
            }
        }

        ColumnLayout {
            objectName: "splitTunnelList"
            visible: Settings.splitTunnelMode !== Settings.SplitOff
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 6
            Label { text: "Список приложений"; font.pixelSize: 13 }
            ScrollView {
                Layout.fillWidth: true
                Layout.preferredHeight: Math.min(8, Math.max(3, appsField.lineCount)) * 20 + 24
                TextArea {
                    id: appsField
                    objectName: "splitAppsField"
                    font.family: "monospace"
                    placeholderText: "Telegram.exe\nchrome.exe\nspotify.exe"
                    wrapMode: TextEdit.NoWrap
                    onTextChanged: if (text !== Settings.splitTunnelAppsRaw) Settings.setSplitTunnelAppsRaw(text)
                    Keys.onReturnPressed: event => appsField.finishEdit(event)
                    Keys.onEnterPressed: event => appsField.finishEdit(event)
                    function finishEdit(event) {
                        // Shift+Enter starts a new line; Enter alone ends the edit.
                        if (event.modifiers & Qt.ShiftModifier) {
                            event.accepted = false
                            return
                        }
                        appsField.focus = false
                        tile.form.finishListEdit()
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                text: "По одному имени процесса на строку. Точное имя можно посмотреть в Диспетчере задач → вкладка «Подробности», столбец «Имя»."
                font.pixelSize: 12
                color: Material.hintTextColor
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            Flow {
                Layout.fillWidth: true
                spacing: 8
                Button {
                    objectName: "splitPickRunning"
                    text: "▦  Из запущенных…"
                    flat: true
                    onClicked: tile.form.pickFromRunning()
                }
                Button {
                    objectName: "splitPickFile"
                    text: "📁  Выбрать файл…"
                    flat: true
                    onClicked: tile.form.pickFromFile()
                }
            }
        }
    }
}
