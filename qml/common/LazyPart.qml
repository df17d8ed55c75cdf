import QtQuick

// A part of a screen that most starts never show (a banner, a card for one profile or one
// failure): built when it is first due and kept from then on, so a screen holds only what
// it has shown, and a part's own state outlives its hiding. Takes no room in a layout while
// it is not due.
Loader {
    // Whether the part shows now; the part keeps its own rule as well.
    property bool due: false

    active: false
    visible: due
    onDueChanged: if (due) active = true
    Component.onCompleted: if (due) active = true
}
