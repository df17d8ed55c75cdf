import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtTest
import Trevalune

// The design system's parts: an icon is one glyph of the bundled font, the four buttons and
// a dialog's standard buttons are in sentence case, list rows line up their leading slots
// and chevrons whatever their contents.
Item {
    id: root
    width: 480
    height: 400

    Component {
        id: iconComponent
        Icon { size: 24 }
    }
    Component {
        id: buttonsComponent
        Column {
            property alias filled: filled
            property alias tonal: tonal
            property alias outlined: outlined
            property alias plain: plain
            FilledButton { id: filled; text: "Выйти" }
            TonalButton { id: tonal; text: "Выйти" }
            OutlinedButton { id: outlined; text: "Выйти"; iconName: "logout" }
            TextButton { id: plain; text: "Выйти" }
        }
    }
    Component {
        id: dialogComponent
        AppDialog {
            title: "Выйти?"
            standardButtons: Dialog.Ok | Dialog.Cancel
        }
    }
    Component {
        id: rowsComponent
        ColumnLayout {
            width: 420
            spacing: 0
            property alias first: first
            property alias second: second
            property alias third: third
            ListRow { id: first; iconName: "credit_card"; title: "Карта"; chevron: true }
            ListRow {
                id: second
                iconName: "account_balance"
                title: "СБП"
                subtitle: "Оплата по коду из приложения банка, без комиссии"
                value: "Выгодно"
                chevron: true
            }
            ListRow {
                id: third
                leading: CheckBox { checked: true }
                title: "Выделенный IP"
                Label { text: "+ 199 ₽" }
                chevron: true
            }
        }
    }

    TestCase {
        name: "DesignSystemParts"
        when: windowShown

        function glyphOf(icon) {
            for (let i = 0; i < icon.children.length; ++i)
                if (icon.children[i].text !== undefined) return icon.children[i]
            return null
        }

        function test_icon_is_one_glyph_data() {
            return [{ tag: "settings", name: "settings" }, { tag: "chevron_right", name: "chevron_right" },
                    { tag: "arrow_back", name: "arrow_back" }]
        }
        function test_icon_is_one_glyph(data) {
            const icon = createTemporaryObject(iconComponent, root, { name: data.name })
            verify(icon)
            const glyph = glyphOf(icon)
            verify(glyph)
            compare(glyph.font.family, Theme.iconFamily)
            // A ligature draws the name as one square glyph; without the font it would be
            // the name's letters, several times as wide.
            verify(glyph.contentWidth > 12 && glyph.contentWidth <= 26, "width " + glyph.contentWidth)
            compare(icon.width, 24)
        }

        function test_buttons_in_sentence_case() {
            const b = createTemporaryObject(buttonsComponent, root)
            verify(b)
            for (const button of [b.filled, b.tonal, b.outlined, b.plain]) {
                compare(button.font.capitalization, Font.MixedCase, button.toString())
                compare(button.text, "Выйти")
            }
        }

        function test_dialog_buttons_in_sentence_case() {
            const d = createTemporaryObject(dialogComponent, root)
            verify(d)
            d.open()
            tryVerify(() => d.opened)
            const box = d.footer
            verify(box)
            verify(box.count >= 2)
            for (let i = 0; i < box.count; ++i)
                compare(box.itemAt(i).font.capitalization, Font.MixedCase, box.itemAt(i).text)
        }

        function test_rows_line_up() {
            const rows = createTemporaryObject(rowsComponent, root)
            verify(rows)
            waitForRendering(rows)
            // Each row's content: the leading slot, the title column, the trailing row, the
            // value and the chevron.
            const titles = [rows.first, rows.second, rows.third].map(r => r.contentItem.children[1])
            const x0 = titles[0].mapToItem(rows, 0, 0).x
            for (const t of titles) compare(t.mapToItem(rows, 0, 0).x, x0)
            const chevrons = [rows.first, rows.second, rows.third].map(r => {
                const content = r.contentItem
                const last = content.children[content.children.length - 1]
                return last.mapToItem(rows, 0, 0).x + last.width
            })
            compare(chevrons[1], chevrons[0])
            compare(chevrons[2], chevrons[0])
            compare(chevrons[0], rows.width - rows.first.rightPadding)
        }
    }
}
