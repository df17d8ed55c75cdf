pragma Singleton
import QtQuick

// The window's design system: the type scale, spacing, radii, icon sizes and the colour
// roles of both schemes. Screens take every size and colour from here; only this file
// holds literal values. Each text colour role is paired with the surfaces it is drawn on
// and the pairs' contrast is checked in both schemes (tests/quick/tst_theme.qml).
QtObject {
    // Set by the root element from the window's resolved theme.
    property bool dark: false

    // ---- Type scale (pixels) ----
    readonly property int fontSmall: 11         // chart axes, tiny counters
    readonly property int fontCaption: 12       // hints under fields, chips, time stamps
    readonly property int fontLabel: 13         // secondary lines, subtitles
    readonly property int fontBody: 14          // running text, buttons
    readonly property int fontBodyLarge: 16     // card titles, list-row titles
    readonly property int fontTitle: 18         // app bar, section and sheet titles
    readonly property int fontTitleLarge: 20    // dialog titles, prominent values
    readonly property int fontHeadline: 22      // screen headlines, amounts
    readonly property int fontDisplay: 28       // gate headlines
    readonly property int fontDisplayLarge: 32  // screen titles, the balance
    readonly property int titleSize: fontDisplayLarge
    // Buttons are in sentence case: the Material style capitalises by default.
    readonly property int buttonCapitalization: Font.MixedCase
    readonly property string monoFamily: "monospace"

    // ---- Icons ----
    readonly property string iconFamily: "Material Icons"
    readonly property int iconXs: 14
    readonly property int iconS: 16
    readonly property int iconM: 20
    readonly property int iconL: 24
    readonly property int iconXl: 32
    readonly property int iconHero: 48
    readonly property int iconDisplay: 64

    // ---- Spacing (a 4-pixel grid) ----
    readonly property int spaceXxs: 2
    readonly property int spaceXs: 4
    readonly property int spaceS: 8
    readonly property int spaceM: 12
    readonly property int spaceL: 16
    readonly property int spaceXl: 24
    readonly property int spaceXxl: 32
    readonly property int spaceHuge: 48

    // ---- Radii ----
    // The corner of Material's own buttons, which the filled button keeps.
    readonly property int radiusButton: 2
    readonly property int radiusXs: 4
    readonly property int radiusS: 8
    readonly property int radiusM: 12
    readonly property int radiusL: 16
    readonly property int radiusXl: 24
    // Rounded to a pill (the scene clamps a radius to half the shorter side).
    readonly property int radiusPill: 999

    // ---- Sizes ----
    readonly property int formWidth: 360
    readonly property int mascotLarge: 96
    readonly property int mascotSize: 88
    readonly property int mascotMedium: 72
    readonly property int mascotSmall: 56
    readonly property int mascotTiny: 32
    readonly property int controlHeight: 48
    readonly property int rowLeadingWidth: 24
    readonly property int borderWidth: 1
    readonly property int activeBorderWidth: 2

    // ---- Colour roles ----
    // The window and the surfaces on it. `background` and `surfaceRaised` are the Material
    // style's own window and dialog colours (what windows, and dialogs, menus and sheets
    // draw); the contrast test checks them against the style. (A Material background set on
    // the window would become every button's fill, so the style keeps its own.)
    readonly property color background: dark ? "#303030" : "#FAFAFA"
    readonly property color surfaceRaised: dark ? "#424242" : "#FFFFFF"
    // Cards and bubbles set apart from the background.
    readonly property color surfaceVariant: dark ? "#3B3833" : "#F3EEE6"
    // A quiet box on the background: the surface at half strength.
    readonly property color surfaceQuiet: alpha(background, 0.5)
    readonly property color surfaceDisabled: dark ? "#2A2826" : "#E9E4DC"
    readonly property color textOnSurface: dark ? "#EDE0D4" : "#1F1B16"
    // Secondary text: hints, subtitles, captions. Replaces the style's hint colour, which
    // reads at about 2:1 in the dark scheme.
    readonly property color muted: dark ? "#C4BBAE" : "#5E5850"
    // Text of a disabled control: visibly off, still legible.
    readonly property color disabledText: dark ? "#A39A8E" : "#756E65"
    readonly property color outline: dark ? "#998F82" : "#7D766C"
    readonly property color divider: dark ? "#4D4A45" : "#DDD6CC"

    readonly property color seed: "#E8B86D"
    readonly property color primary: dark ? seed : "#7C5800"
    readonly property color textOnPrimary: dark ? "#422C00" : "#FFFFFF"
    readonly property color primaryContainer: dark ? "#5C4300" : "#FFDEA6"
    readonly property color textOnPrimaryContainer: dark ? "#FFDEA6" : "#271900"
    // Tonal buttons, badges and chips.
    readonly property color secondaryContainer: dark ? "#5B4A2A" : "#F6E3BE"
    readonly property color textOnSecondaryContainer: dark ? "#F3E1BF" : "#2A1F00"

    readonly property color appBar: primary
    readonly property color textOnAppBar: textOnPrimary

    // Errors: text and icons in `error`; filled red buttons, the error connect button and
    // counters in `errorFill` with `textOnError`.
    readonly property color error: dark ? "#FFB4AB" : "#C11A2A"
    readonly property color errorFill: dark ? "#C11A2A" : "#D03543"
    readonly property color textOnError: "#FFFFFF"
    readonly property color errorContainer: dark ? "#93000A" : "#FFDAD6"
    readonly property color textOnErrorContainer: dark ? "#FFDAD6" : "#410002"
    readonly property color errorEdge: "#C11A2A"

    readonly property color warning: dark ? "#E8C15A" : "#7D620E"
    readonly property color warningContainer: dark ? "#4A3A1E" : "#FFF3D6"
    readonly property color textOnWarningContainer: dark ? "#F3DDB4" : "#5A4612"
    // Actions and icons on a warning container.
    readonly property color warningAction: dark ? "#E8C15A" : "#8A6A1F"

    readonly property color success: dark ? "#81C784" : "#2E7D32"
    readonly property color successFill: "#2E7D32"
    readonly property color textOnSuccess: "#FFFFFF"

    // Announcements.
    readonly property color info: dark ? "#8FB4EC" : "#2B5CA8"
    readonly property color infoContainer: dark ? "#1D2A3D" : "#E8F1FF"
    readonly property color textOnInfoContainer: dark ? "#D6E4FA" : "#17375E"

    // The teal of the connection-failure cards, the add-on badges and the referral levels.
    readonly property color tertiary: dark ? "#7FD1C4" : "#00695C"

    // Server latency.
    readonly property color latencyGood: dark ? "#5FD17F" : "#1B7F3B"
    readonly property color latencyFair: dark ? "#E8C15A" : "#8A6300"
    readonly property color latencyBad: dark ? "#FFA69E" : "#B3261E"

    // The warm gradient of the trial card and the referral balance, with its text.
    readonly property color warmStart: "#96521A"
    readonly property color warmEnd: "#7A3F0E"
    readonly property color textOnWarm: "#FFFFFF"
    readonly property color textOnWarmMuted: "#F3E1CF"
    readonly property color chartBar: dark ? "#E89B3C" : "#A8641A"

    // Imported-profile cards carry the profile's own gradient: white text, a green edge.
    readonly property color textOnProfileCard: "#FFFFFF"
    readonly property color profileActiveEdge: "#4CD964"
    readonly property color textOnProfileCardActive: "#B9F6CA"

    // The snack bar (plain and as an alert) and the reconnect bar.
    readonly property color snackFill: "#323232"
    readonly property color textOnSnack: "#FFFFFF"
    readonly property color snackActionInk: seed
    readonly property color alertFill: "#C11A2A"

    readonly property color transparent: "transparent"
    // The mascot's face on its primary-coloured body.
    readonly property color mascotInk: "#422C00"

    // Tints: a light wash of a role behind its own text (cards, strips, chips), and edges.
    readonly property color redHue: "#D03543"
    readonly property color amberHue: "#E8A91A"
    readonly property color errorTint: alpha(redHue, 0.10)
    readonly property color errorStripFill: alpha(redHue, 0.08)
    readonly property color errorStripEdge: alpha(redHue, 0.18)
    readonly property color errorTintEdge: alpha(errorEdge, 0.35)
    readonly property color warningTint: alpha(amberHue, 0.12)
    readonly property color tertiaryTint: alpha(tertiary, 0.12)
    readonly property color tertiaryEdge: alpha(tertiary, 0.30)
    readonly property color primaryTint: alpha(primary, 0.14)
    readonly property color primaryTintLight: alpha(primary, 0.10)
    readonly property color selectedFill: alpha(primary, dark ? 0.10 : 0.16)

    // A role at an opacity: tints and edges of cards and chips.
    function alpha(role: color, opacity: real): color {
        return Qt.rgba(role.r, role.g, role.b, opacity)
    }
}
