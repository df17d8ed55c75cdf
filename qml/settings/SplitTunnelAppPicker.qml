import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// The running programs to tick for split tunnelling; closes with the new list, or with
// none when cancelled.
AppDialog {
    id: dialog
    objectName: "appPicker"
    property var current: []
    property alias picker: programs

    title: "Запущенные программы"
    width: Math.min(488, parent ? parent.width - 48 : 488)

    ProgramPicker {
        id: programs
        onDone: programs => dialog.finish(programs)
    }
    Component.onCompleted: programs.current = dialog.current

    Item {
        implicitWidth: 440
        implicitHeight: 460

        BusyIndicator {
            objectName: "pickerLoading"
            anchors.centerIn: parent
            visible: programs.loading
            running: visible
        }
        Label {
            objectName: "pickerFailed"
            anchors.centerIn: parent
            width: parent.width - 32
            visible: programs.failed
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            color: Material.hintTextColor
            text: "Не удалось получить список программ.\nВпишите имя процесса вручную — поле осталось ниже в настройках."
        }
        ColumnLayout {
            anchors.fill: parent
            visible: !programs.loading && !programs.failed
            spacing: 4
            TextField {
                objectName: "pickerSearch"
                Layout.fillWidth: true
                placeholderText: "🔍  Поиск по имени…"
                onTextChanged: programs.search = text
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Label {
                    objectName: "pickerNothing"
                    anchors.centerIn: parent
                    visible: programs.windowed.length + programs.background.length === 0
                    text: "Ничего не найдено."
                    color: Material.hintTextColor
                }
                Flickable {
                    id: flick
                    anchors.fill: parent
                    clip: true
                    contentHeight: groups.implicitHeight
                    ScrollBar.vertical: ScrollBar {}
                    ColumnLayout {
                        id: groups
                        width: flick.width
                        spacing: 0
                        Repeater {
                            onItemAdded: (index, item) => item.ticked.connect(programs.setTicked)
                            model: [
                                { caption: "Открытые приложения", rows: programs.windowed, key: "windowed" },
                                { caption: "Фоновые процессы", rows: programs.background, key: "background" }
                            ]
                            ColumnLayout {
                                id: group
                                required property var modelData
                                signal ticked(string name, bool on)
                                Layout.fillWidth: true
                                visible: modelData.rows.length > 0
                                spacing: 0
                                Label {
                                    objectName: "pickerCaption_" + group.modelData.key
                                    Layout.topMargin: 8
                                    text: group.modelData.caption
                                    font.pixelSize: 12
                                    font.bold: true
                                    color: Material.hintTextColor
                                }
                                Repeater {
                                    model: group.modelData.rows
                                    onItemAdded: (index, item) => item.toggled.connect(() => group.ticked(item.text, item.checked))
                                    CheckBox {
                                        id: row
                                        required property var modelData
                                        objectName: "pick_" + modelData.name
                                        Layout.fillWidth: true
                                        topPadding: 2
                                        bottomPadding: 2
                                        text: modelData.name
                                        font.family: "monospace"
                                        checked: modelData.ticked
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        Button {
            objectName: "pickerCancel"
            flat: true
            text: "Отмена"
            onClicked: dialog.finish(null)
        }
        Button {
            objectName: "pickerDone"
            highlighted: true
            text: "Готово"
            onClicked: programs.finish()
        }
    }
}
