pragma ComponentBehavior: Bound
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
            color: Theme.muted
            text: "Не удалось получить список программ.\nВпишите имя процесса вручную — поле осталось ниже в настройках."
        }
        ColumnLayout {
            anchors.fill: parent
            visible: !programs.loading && !programs.failed
            spacing: Theme.spaceXs
            TextField {
                objectName: "pickerSearch"
                Layout.fillWidth: true
                placeholderText: "Поиск по имени…"
                leftPadding: Theme.iconM + Theme.spaceM
                Icon {
                    anchors.left: parent.left
                    anchors.verticalCenter: parent.verticalCenter
                    name: "search"
                    size: Theme.iconM
                    color: Theme.muted
                }
                onTextChanged: programs.search = text
            }
            Item {
                Layout.fillWidth: true
                Layout.fillHeight: true
                Label {
                    objectName: "pickerNothing"
                    anchors.centerIn: parent
                    visible: programs.count === 0
                    text: "Ничего не найдено."
                    color: Theme.muted
                }
                ListView {
                    id: list
                    anchors.fill: parent
                    clip: true
                    model: programs
                    ScrollBar.vertical: ScrollBar {}
                    // Each group's caption heads its first row (a section delegate cannot be
                    // made in a bound component on this toolkit version).
                    section.property: "group"
                    delegate: Column {
                        id: row
                        required property string name
                        required property bool ticked
                        required property string group
                        readonly property bool firstOfGroup: ListView.section !== ListView.previousSection
                        width: list.width
                        Repeater {
                            model: row.firstOfGroup ? 1 : 0
                            Label {
                                objectName: "pickerCaption_" + row.group
                                topPadding: Theme.spaceS
                                text: row.group === "windowed" ? "Открытые приложения" : "Фоновые процессы"
                                font.pixelSize: Theme.fontCaption
                                font.bold: true
                                color: Theme.muted
                            }
                        }
                        CheckBox {
                            id: box
                            objectName: "pick_" + row.name
                            width: row.width
                            topPadding: Theme.spaceXxs
                            bottomPadding: Theme.spaceXxs
                            text: row.name
                            font.family: "monospace"
                            checked: row.ticked
                            onToggled: {
                                programs.setTicked(row.name, box.checked)
                                box.checked = Qt.binding(() => row.ticked)
                            }
                        }
                    }
                }
            }
        }
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "pickerCancel"
            text: "Отмена"
            onClicked: dialog.finish(null)
        }
        FilledButton {
            objectName: "pickerDone"
            text: "Готово"
            onClicked: programs.finish()
        }
    }
}
