import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Trevalune

// The root element: the window, its theme and the one navigator every screen and hook uses.
ApplicationWindow {
    id: window
    objectName: "mainWindow"
    title: "Тревалун"
    width: 960
    height: 720
    minimumWidth: 640
    minimumHeight: 560
    visible: true
    Material.theme: Settings.themeMode === Settings.Dark ? Material.Dark
                    : Settings.themeMode === Settings.Light ? Material.Light : Material.System
    Material.primary: Theme.primary
    Material.accent: Theme.primary
    Material.foreground: Theme.textOnSurface
    font.capitalization: Theme.buttonCapitalization

    Binding {
        target: Theme
        property: "dark"
        value: window.Material.theme === Material.Dark
    }

    StackView {
        id: stack
        objectName: "navigator"
        anchors.fill: parent
        initialItem: AuthGate {}
        Component.onCompleted: Navigator.attach(stack)
        Component.onDestruction: Navigator.detach(stack)
    }

    Connections {
        target: Navigator
        function onPushRequested(file: string, properties: var) {
            stack.push(Qt.resolvedUrl(file), properties)
        }
        function onPopRequested() {
            stack.pop()
        }
        function onPopToFirstRequested() {
            stack.pop(null)
        }
        function onDialogRequested(id: int, file: string, properties: var) {
            const component = Qt.createComponent(Qt.resolvedUrl(file))
            const popup = component.status === Component.Ready ? component.createObject(stack, properties) : null
            if (!popup) {
                console.warn("no dialog " + file + ": " + component.errorString())
                Navigator.answer(id, undefined)
                return
            }
            popup.answered.connect(value => {
                Navigator.answer(id, value)
                popup.destroy()
            })
            popup.open()
        }
    }
}
