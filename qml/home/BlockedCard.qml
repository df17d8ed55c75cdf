import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Trevalune

// Access is suspended: the notice's text and the way to support.
HomeCard {
    id: card
    objectName: "blockedCard"
    readonly property var notice: Auth.notice
    // The notice's text; the fixed text when it has none.
    property string text: notice.text !== undefined ? notice.text : ""

    tint: Theme.errorTint
    edge: Theme.errorTintEdge

    RowLayout {
        spacing: Theme.spaceS
        Icon {
            name: "pause_circle_outline"
            size: Theme.iconL
            color: Theme.error
        }
        Label {
            text: "Доступ приостановлен"
            color: Theme.error
            font.pixelSize: Theme.fontBodyLarge
            font.bold: true
        }
    }
    Label {
        objectName: "blockedBody"
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        color: Theme.muted
        text: HomeTexts.blockedBody(card.text)
    }
    RedButton {
        objectName: "blockedSupport"
        text: "Написать в поддержку"
        onClicked: Navigator.push(Route.SupportList)
    }
}
