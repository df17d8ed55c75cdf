import QtQuick
import QtQuick.Controls
import Trevalune

// Shown once when the window hides while the system proxy carries the traffic.
AppDialog {
    id: dialog
    objectName: "captureNoticeDialog"

    title: "Приложение свернулось, ВПН работает"

    Label {
        width: dialog.availableWidth
        wrapMode: Text.WordWrap
        text: "Окно спряталось в трей — ВПН остался включённым, и интернет идёт через приложение. Это нужно, чтобы защита не пропадала при сворачивании.\n\n"
              + "Если завершить приложение принудительно — например, из диспетчера задач, — интернет пропадёт до следующего запуска Тревалуна: при старте он вернёт настройки сети сам. Лезть в настройки Windows не нужно.\n\n"
              + "Чтобы выйти правильно: значок в трее → «Выйти»."
    }

    footer: DialogButtonBox {
        TextButton {
            objectName: "captureNoticeOk"
            text: "Понятно"
            onClicked: dialog.close()
        }
    }
}
