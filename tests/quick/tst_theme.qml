import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtTest
import Trevalune

// The theme's colour roles read in both schemes: the WCAG contrast ratio of every text and
// icon role on every surface the screens draw it on is at least 4.5:1 for text, 3:1 for large
// text, icons and graphics (disabled controls too, though the guidelines exempt them).
// Translucent roles are laid over the surface under them first.
Item {
    id: root
    width: 200
    height: 200

    // A dialog in each scheme, to read the style's own surface colours.
    Pane {
        id: lightPane
        Material.theme: Material.Light
    }
    Pane {
        id: darkPane
        Material.theme: Material.Dark
    }

    TestCase {
        name: "ThemeContrast"

        readonly property var minimum: ({ text: 4.5, large: 3.0, icon: 3.0, disabled: 3.0 })

        // Foreground role, then the surface as a stack of roles from the top one down to an
        // opaque one, and what the foreground is there.
        readonly property var pairs: [
            ["textOnSurface", ["background"], "text"],
            ["textOnSurface", ["surfaceRaised"], "text"],
            ["textOnSurface", ["surfaceVariant"], "text"],
            ["textOnSurface", ["surfaceDisabled"], "text"],
            ["textOnSurface", ["primaryTint", "background"], "text"],
            ["textOnSurface", ["selectedFill", "surfaceRaised"], "text"],
            ["textOnSurface", ["primaryTintLight", "background"], "text"],
            ["textOnSurface", ["primaryContainer"], "text"],
            ["textOnSurface", ["secondaryContainer"], "text"],
            ["textOnSurface", ["errorTint", "background"], "text"],
            ["textOnSurface", ["warningTint", "background"], "text"],
            ["textOnSurface", ["tertiaryTint", "background"], "text"],
            ["muted", ["background"], "text"],
            ["muted", ["surfaceRaised"], "text"],
            ["muted", ["surfaceVariant"], "text"],
            ["muted", ["primaryTint", "background"], "text"],
            ["muted", ["errorTint", "background"], "text"],
            ["muted", ["tertiaryTint", "background"], "text"],
            ["muted", ["primaryTintLight", "background"], "text"],
            ["muted", ["warningTint", "background"], "text"],
            ["disabledText", ["background"], "disabled"],
            ["disabledText", ["surfaceRaised"], "disabled"],
            ["disabledText", ["surfaceDisabled"], "disabled"],
            ["primary", ["background"], "text"],
            ["primary", ["surfaceRaised"], "text"],
            ["primary", ["surfaceVariant"], "text"],
            ["primary", ["primaryTint", "background"], "text"],
            ["primary", ["primaryTintLight", "background"], "text"],
            ["primary", ["selectedFill", "surfaceRaised"], "text"],
            ["textOnPrimary", ["primary"], "text"],
            ["textOnAppBar", ["appBar"], "text"],
            ["textOnPrimaryContainer", ["primaryContainer"], "text"],
            ["textOnSecondaryContainer", ["secondaryContainer"], "text"],
            ["error", ["background"], "text"],
            ["error", ["surfaceRaised"], "text"],
            ["error", ["errorTint", "background"], "text"],
            ["error", ["errorStripFill", "background"], "text"],
            ["error", ["errorStripFill", "surfaceRaised"], "text"],
            ["textOnError", ["errorFill"], "text"],
            ["textOnErrorContainer", ["errorContainer"], "text"],
            ["warning", ["background"], "text"],
            ["warning", ["surfaceRaised"], "text"],
            ["warning", ["warningTint", "background"], "text"],
            ["textOnWarningContainer", ["warningContainer"], "text"],
            ["warningAction", ["warningContainer"], "text"],
            ["primary", ["warningContainer"], "text"],
            ["success", ["background"], "text"],
            ["success", ["surfaceRaised"], "text"],
            ["textOnSuccess", ["successFill"], "text"],
            ["info", ["infoContainer"], "text"],
            ["textOnInfoContainer", ["infoContainer"], "text"],
            ["tertiary", ["background"], "text"],
            ["tertiary", ["surfaceRaised"], "text"],
            ["tertiary", ["tertiaryTint", "background"], "text"],
            ["latencyGood", ["background"], "text"],
            ["latencyGood", ["surfaceRaised"], "text"],
            ["latencyFair", ["background"], "text"],
            ["latencyFair", ["surfaceRaised"], "text"],
            ["latencyBad", ["background"], "text"],
            ["latencyBad", ["surfaceRaised"], "text"],
            ["textOnWarm", ["warmStart"], "text"],
            ["textOnWarm", ["warmEnd"], "text"],
            ["textOnWarmMuted", ["warmStart"], "text"],
            ["textOnWarmMuted", ["warmEnd"], "text"],
            ["warmEnd", ["textOnWarm"], "text"],
            ["chartBar", ["background"], "icon"],
            ["chartBar", ["surfaceRaised"], "icon"],
            ["textOnSnack", ["snackFill"], "text"],
            ["snackActionInk", ["snackFill"], "text"],
            ["textOnSnack", ["alertFill"], "text"],
            ["textOnSurface", ["divider"], "text"],
            ["outline", ["background"], "icon"],
            ["outline", ["surfaceRaised"], "icon"]
        ]

        function linear(c) {
            return c <= 0.04045 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4)
        }
        function luminance(c) {
            return 0.2126 * linear(c.r) + 0.7152 * linear(c.g) + 0.0722 * linear(c.b)
        }
        // `top` laid over the opaque `under`.
        function over(top, under) {
            return { r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
                     b: top.b * top.a + under.b * (1 - top.a), a: 1 }
        }
        function role(name) {
            const c = Theme[name]
            verify(c !== undefined, "Theme has no role " + name)
            return { r: c.r, g: c.g, b: c.b, a: c.a }
        }
        function surface(stack) {
            let c = role(stack[stack.length - 1])
            compare(c.a, 1, stack[stack.length - 1] + " is the opaque bottom of a surface")
            for (let i = stack.length - 2; i >= 0; --i) c = over(role(stack[i]), c)
            return c
        }
        function ratio(a, b) {
            const la = luminance(a), lb = luminance(b)
            return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
        }

        function cleanup() {
            Theme.dark = false
        }

        function test_contrast_data() {
            const rows = []
            for (const scheme of ["light", "dark"])
                for (const p of pairs)
                    rows.push({ tag: scheme + ": " + p[0] + " on " + p[1].join(" over "), dark: scheme === "dark",
                                fg: p[0], on: p[1], kind: p[2] })
            return rows
        }
        function test_contrast(data) {
            Theme.dark = data.dark
            const bg = surface(data.on)
            const fg = over(role(data.fg), bg)
            const r = ratio(fg, bg)
            verify(r >= minimum[data.kind], data.tag + ": " + r.toFixed(2) + ":1, needs " + minimum[data.kind] + ":1")
        }

        // The roles named after the style's surfaces are what the style draws.
        function test_style_surfaces_data() {
            return [{ tag: "light", dark: false, pane: lightPane }, { tag: "dark", dark: true, pane: darkPane }]
        }
        function test_style_surfaces(data) {
            Theme.dark = data.dark
            verify(Qt.colorEqual(data.pane.Material.dialogColor, Theme.surfaceRaised),
                   "dialog colour " + data.pane.Material.dialogColor + ", Theme.surfaceRaised " + Theme.surfaceRaised)
            verify(Qt.colorEqual(data.pane.Material.backgroundColor, Theme.background),
                   "window colour " + data.pane.Material.backgroundColor + ", Theme.background " + Theme.background)
        }
    }
}
