import QtQuick

// The home screen's small line icons, drawn in one colour: bell, gear, calendar,
// calendarOff, pause, gift, warning, shield and chevron.
Canvas {
    id: icon
    property string name: "bell"
    property color color: "black"
    property real size: 22
    implicitWidth: size
    implicitHeight: size
    onColorChanged: requestPaint()
    onNameChanged: requestPaint()

    onPaint: {
        const c = getContext("2d")
        const s = width / 24
        c.reset()
        c.save()
        c.scale(s, s)
        c.strokeStyle = icon.color
        c.fillStyle = icon.color
        c.lineWidth = 2
        c.lineCap = "round"
        c.lineJoin = "round"
        c.beginPath()
        switch (icon.name) {
        case "bell":
            c.moveTo(6, 17)
            c.lineTo(6, 11)
            c.bezierCurveTo(6, 7, 8.5, 4.5, 12, 4.5)
            c.bezierCurveTo(15.5, 4.5, 18, 7, 18, 11)
            c.lineTo(18, 17)
            c.lineTo(20, 18.5)
            c.lineTo(4, 18.5)
            c.closePath()
            c.moveTo(10, 21)
            c.lineTo(14, 21)
            c.stroke()
            break
        case "gear":
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                c.moveTo(12 + Math.cos(a) * 6.5, 12 + Math.sin(a) * 6.5)
                c.lineTo(12 + Math.cos(a) * 9.5, 12 + Math.sin(a) * 9.5)
            }
            c.stroke()
            c.beginPath()
            c.arc(12, 12, 6, 0, 2 * Math.PI)
            c.stroke()
            c.beginPath()
            c.arc(12, 12, 2.5, 0, 2 * Math.PI)
            c.stroke()
            break
        case "calendar":
        case "calendarOff":
            c.rect(4, 6, 16, 14)
            c.moveTo(4, 10)
            c.lineTo(20, 10)
            c.moveTo(8, 3.5)
            c.lineTo(8, 7)
            c.moveTo(16, 3.5)
            c.lineTo(16, 7)
            if (icon.name === "calendarOff") {
                c.moveTo(3, 3)
                c.lineTo(21, 21)
            }
            c.stroke()
            break
        case "pause":
            c.arc(12, 12, 9, 0, 2 * Math.PI)
            c.moveTo(10, 8.5)
            c.lineTo(10, 15.5)
            c.moveTo(14, 8.5)
            c.lineTo(14, 15.5)
            c.stroke()
            break
        case "gift":
            c.rect(4, 9, 16, 4)
            c.rect(5.5, 13, 13, 7.5)
            c.moveTo(12, 9)
            c.lineTo(12, 20.5)
            c.moveTo(12, 9)
            c.bezierCurveTo(9, 4, 5.5, 6, 8.5, 9)
            c.moveTo(12, 9)
            c.bezierCurveTo(15, 4, 18.5, 6, 15.5, 9)
            c.stroke()
            break
        case "warning":
            c.moveTo(12, 3.5)
            c.lineTo(21.5, 20)
            c.lineTo(2.5, 20)
            c.closePath()
            c.moveTo(12, 9.5)
            c.lineTo(12, 14)
            c.stroke()
            c.beginPath()
            c.arc(12, 17, 1, 0, 2 * Math.PI)
            c.fill()
            break
        case "shield":
            c.moveTo(12, 3)
            c.lineTo(19.5, 6)
            c.lineTo(19.5, 11.5)
            c.bezierCurveTo(19.5, 16, 16, 19.5, 12, 21)
            c.bezierCurveTo(8, 19.5, 4.5, 16, 4.5, 11.5)
            c.lineTo(4.5, 6)
            c.closePath()
            c.stroke()
            break
        case "globe":
            c.arc(12, 12, 8.5, 0, 2 * Math.PI)
            c.moveTo(3.5, 12)
            c.lineTo(20.5, 12)
            c.moveTo(12, 3.5)
            c.bezierCurveTo(7.5, 8, 7.5, 16, 12, 20.5)
            c.moveTo(12, 3.5)
            c.bezierCurveTo(16.5, 8, 16.5, 16, 12, 20.5)
            c.stroke()
            break
        case "chevron":
            c.moveTo(9, 5.5)
            c.lineTo(15.5, 12)
            c.lineTo(9, 18.5)
            c.stroke()
            break
        }
        c.restore()
    }
}
