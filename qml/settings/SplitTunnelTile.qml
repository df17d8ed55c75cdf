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

    ListRow {
        objectName: "splitTunnelHeader"
        iconName: "call_split"
        title: "Раздельное туннелирование"
        subtitle: Settings.splitTunnelMode === Settings.SplitInclude ? "Только эти приложения — через ВПН"
                : Settings.splitTunnelMode === Settings.SplitExclude ? "Эти приложения — в обход ВПН"
                : "Выключено — весь трафик через ВПН"
        onClicked: tile.expanded = !tile.expanded
        Icon { name: tile.expanded ? "expand_less" : "expand_more"; size: Theme.iconL; color: Theme.muted }
    }

    ColumnLayout {
        objectName: "splitTunnelBody"
        visible: tile.expanded
        Layout.fillWidth: true
        Layout.leftMargin: Theme.spaceHuge
        Layout.rightMargin: Theme.spaceL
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
                    Layout.leftMargin: Theme.spaceHuge
                    Layout.topMargin: -12
                    Layout.bottomMargin: Theme.spaceXs
                    text: option.modelData.hint
                    font.pixelSize: Theme.fontCaption
                    color: Theme.muted
                    wrapMode: Text.WordWrap
                }
            }
        }

        ColumnLayout {
            objectName: "splitTunnelList"
            visible: Settings.splitTunnelMode !== Settings.SplitOff
            Layout.fillWidth: true
            Layout.topMargin: Theme.spaceS
            spacing: Theme.spaceS
            Label { text: "Список приложений"; font.pixelSize: Theme.fontLabel }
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
                font.pixelSize: Theme.fontCaption
                color: Theme.muted
                wrapMode: Text.WordWrap
                maximumLineCount: 3
                elide: Text.ElideRight
            }
            Flow {
                Layout.fillWidth: true
                spacing: Theme.spaceS
                TextButton {
                    objectName: "splitPickRunning"
                    iconName: "apps"
                    text: "Из запущенных…"
                    onClicked: tile.form.pickFromRunning()
                }
                TextButton {
                    objectName: "splitPickFile"
                    iconName: "folder_open"
                    text: "Выбрать файл…"
                    onClicked: tile.form.pickFromFile()
                }
            }
        }
    }
}
