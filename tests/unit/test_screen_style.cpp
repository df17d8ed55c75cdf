// The window's QML keeps to its design system: sizes and colours come from Theme's roles
// (only Theme.qml holds literal values), buttons are the four button components and the
// icon button, dialogs have sentence-case buttons, symbols are icons of the icon font and
// every icon name the screens use is a ligature of the bundled font. Read from the sources,
// so what a screen shows only in some state counts too.
#include <QDirIterator>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSet>
#include <QTest>
#include <QTextLayout>

namespace {

const QString kQml = QStringLiteral(TREVALUNE_SOURCE_DIR "/qml");

// Files whose screens still use literal values; each leaves this list when it is converted
// (a listed file that has nothing left to report fails, so the list only shrinks).
const QSet<QString> kNotYetConverted = {
};

// The components that are allowed to be a bare toolkit button or to hold the buttons' case.
const QSet<QString> kButtonComponents = {
    QStringLiteral("common/FilledButton.qml"), QStringLiteral("common/TonalButton.qml"),
    QStringLiteral("common/OutlinedButton.qml"), QStringLiteral("common/TextButton.qml"),
    QStringLiteral("common/IconButton.qml"),
};

// Emoji that are content, not icons: the greetings.
const QStringList kContentEmoji = {QStringLiteral("🌅"), QStringLiteral("☀️"), QStringLiteral("🌆"), QStringLiteral("🌙")};

struct Rule {
    QString what;
    QRegularExpression pattern;
};

const QList<Rule>& rules()
{
    static const QList<Rule> all = [] {
        const auto rx = [](const char* p) { return QRegularExpression(QString::fromUtf8(p)); };
        return QList<Rule>{
            {QStringLiteral("literal font size"), rx(R"re(\b(pixelSize|pointSize)\s*:\s*[0-9.]+\s*($|;|\}))re")},
            {QStringLiteral("literal spacing, padding, radius or size"),
             rx(R"re(\b(spacing|rowSpacing|columnSpacing|margins|leftMargin|rightMargin|topMargin|bottomMargin|padding|leftPadding|)re"
                R"re(rightPadding|topPadding|bottomPadding|horizontalPadding|verticalPadding|radius|border\.width|size|iconSize)\s*:\s*)re"
                R"re((0*[1-9][0-9]*(\.[0-9]+)?|0\.[0-9]*[1-9])\s*($|;|\}))re")},
            {QStringLiteral("literal colour"), rx(R"re("#[0-9A-Fa-f]{3,8}")re")},
            {QStringLiteral("named colour"),
             rx(R"re(\b([a-z]*[Cc]olor|foreground|background|buttonText)\s*:\s*"(transparent|white|black|red|green|blue|gray|grey|orange|yellow)")re")},
            {QStringLiteral("colour made in place"), rx(R"re(\bQt\.(rgba|hsla|hsva|darker|lighter|tint)\s*\()re")},
            {QStringLiteral("style colour instead of a role"), rx(R"re(\bMaterial\.(color\s*\(|hintTextColor\b|secondaryTextColor\b))re")},
        };
    }();
    return all;
}

const QRegularExpression& bareButton()
{
    static const QRegularExpression rx(QStringLiteral(R"re((^|:)\s*(Button|RoundButton|ToolButton|DelayButton)\s*\{)re"));
    return rx;
}

const QRegularExpression& dialogOrMenu()
{
    static const QRegularExpression rx(QStringLiteral(R"re(^\s*(Dialog|Menu)\s*\{)re"));
    return rx;
}

// A string literal that is a symbol or starts with one ("➤  Войти", "↻", "📋").
const QRegularExpression& standInGlyph()
{
    static const QRegularExpression rx(QString::fromUtf8(
        R"re("\s*([\x{2190}-\x{21FF}\x{2300}-\x{23FF}\x{2460}-\x{27BF}\x{2900}-\x{2BFF}\x{1F000}-\x{1FAFF}\x{203A}\x{2039}\x{221E}\x{2316}]|!"|\?"))re"));
    return rx;
}

QString withoutComment(const QString& line)
{
    // A "//" outside string literals starts a comment.
    QChar quote;
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line[i];
        if (!quote.isNull()) {
            if (c == QLatin1Char('\\')) ++i;
            else if (c == quote) quote = QChar();
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'')) {
            quote = c;
        } else if (c == QLatin1Char('/') && i + 1 < line.size() && line[i + 1] == QLatin1Char('/')) {
            return line.left(i);
        }
    }
    return line;
}

// What a file's text breaks, one line each: "12: literal font size: font.pixelSize: 13".
QStringList findings(const QString& file, const QString& text)
{
    QStringList out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const bool buttonComponent = kButtonComponents.contains(file);
    bool hasDialog = false;
    for (qsizetype n = 0; n < lines.size(); ++n) {
        const QString line = withoutComment(lines[n]);
        const auto report = [&](const QString& what) {
            out << QStringLiteral("%1: %2: %3").arg(n + 1).arg(what, line.trimmed());
        };
        for (const Rule& rule : rules())
            if (rule.pattern.match(line).hasMatch()) report(rule.what);
        if (!buttonComponent && bareButton().match(line).hasMatch())
            report(QStringLiteral("a toolkit button instead of Filled/Tonal/Outlined/TextButton or IconButton"));
        if (dialogOrMenu().match(line).hasMatch()) hasDialog = true;
        QRegularExpressionMatch glyph = standInGlyph().match(line);
        if (glyph.hasMatch()) {
            const QString literal = line.mid(glyph.capturedStart() + 1);
            const bool content = std::any_of(kContentEmoji.cbegin(), kContentEmoji.cend(),
                                             [&](const QString& e) { return literal.trimmed().startsWith(e); });
            if (!content) report(QStringLiteral("a symbol drawn as text instead of an Icon"));
        }
    }
    if (hasDialog && !text.contains(QLatin1String("Theme.buttonCapitalization")))
        out << QStringLiteral("a dialog or menu whose buttons keep the style's capitals (set font.capitalization: Theme.buttonCapitalization)");
    return out;
}

QStringList screenFiles()
{
    QStringList files;
    QDirIterator it(kQml, {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(kQml.size() + 1);
        if (relative != QLatin1String("common/Theme.qml")) files << relative;
    }
    files.sort();
    return files;
}

QString readQml(const QString& relative)
{
    QFile f(kQml + QLatin1Char('/') + relative);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll());
}

// Icon names as the screens write them: string literals of the icon properties.
QSet<QString> iconNames()
{
    static const QRegularExpression property(QStringLiteral(R"re(\b(name|iconName|icon|leadingIcon)\s*:\s*(.+)$)re"));
    // A literal compared with (`kind === "video"`) is a value, not a name.
    static const QRegularExpression literal(QStringLiteral(R"re((?<![=!]=\s)(?<![=!]==\s)"([a-z][a-z0-9_]*)")re"));
    QSet<QString> names;
    for (const QString& file : screenFiles()) {
        if (file == QLatin1String("common/Names.qml")) continue;
        for (const QString& raw : readQml(file).split(QLatin1Char('\n'))) {
            const QString line = withoutComment(raw);
            const QRegularExpressionMatch m = property.match(line);
            if (!m.hasMatch() || line.contains(QLatin1String("objectName"))) continue;
            for (auto it = literal.globalMatch(m.captured(2)); it.hasNext();) names << it.next().captured(1);
        }
    }
    return names;
}

}

class TestScreenStyle : public QObject {
    Q_OBJECT

private slots:
    // The rules find what they are meant to and leave theme roles alone.
    void rulesFind_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("found");
        QTest::newRow("pixel size") << "font.pixelSize: 13" << true;
        QTest::newRow("pixel size role") << "font.pixelSize: Theme.fontLabel" << false;
        QTest::newRow("point size in a group") << "Label { font.pointSize: 11 }" << true;
        QTest::newRow("spacing") << "spacing: 8" << true;
        QTest::newRow("zero spacing") << "spacing: 0" << false;
        QTest::newRow("margins") << "anchors.margins: 16" << true;
        QTest::newRow("margins role") << "anchors.margins: Theme.spaceL" << false;
        QTest::newRow("margins sum") << "anchors.margins: Theme.spaceL + 2" << false;
        QTest::newRow("radius") << "radius: 12" << true;
        QTest::newRow("icon size") << "size: 20" << true;
        QTest::newRow("border width") << "border.width: 1" << true;
        QTest::newRow("hex colour") << "color: \"#C11A2A\"" << true;
        QTest::newRow("hex in a choice") << "color: Theme.dark ? \"#FFF\" : Theme.muted" << true;
        QTest::newRow("named colour") << "color: \"white\"" << true;
        QTest::newRow("transparent") << "border.color: \"transparent\"" << true;
        QTest::newRow("rgba") << "color: Qt.rgba(1, 1, 1, 0.7)" << true;
        QTest::newRow("darker") << "color: Qt.darker(x, 1.05)" << true;
        QTest::newRow("hint colour") << "color: Material.hintTextColor" << true;
        QTest::newRow("secondary text colour") << "color: card.Material.secondaryTextColor" << true;
        QTest::newRow("role") << "color: Theme.muted" << false;
        QTest::newRow("role at an opacity") << "color: Theme.alpha(Theme.error, 0.08)" << false;
        QTest::newRow("bare button") << "    Button {" << true;
        QTest::newRow("tool button") << "ToolButton {" << true;
        QTest::newRow("delegate button") << "delegate: Button {" << true;
        QTest::newRow("filled button") << "FilledButton {" << false;
        QTest::newRow("glyph label") << "text: \"↻\"" << true;
        QTest::newRow("glyph before words") << "text: \"➤  Войти через Telegram\"" << true;
        QTest::newRow("emoji") << "text: \"📋\"" << true;
        QTest::newRow("glyph in a sentence") << "text: \"значок в трее → «Выйти».\"" << false;
        QTest::newRow("greeting") << "return \"🌅 Доброе утро\"" << false;
        QTest::newRow("comment") << "// spacing: 8 and #FFFFFF" << false;
        QTest::newRow("url with slashes") << "text: \"https://x\"; spacing: 4" << true;
    }
    void rulesFind()
    {
        QFETCH(QString, line);
        QFETCH(bool, found);
        const QStringList f = findings(QStringLiteral("area/Screen.qml"), line);
        QVERIFY2(f.isEmpty() != found, qPrintable(f.join(QLatin1Char('\n'))));
    }

    void dialogsNeedSentenceCase()
    {
        QVERIFY(!findings(QStringLiteral("a/D.qml"), QStringLiteral("Dialog {\n    title: \"x\"\n}")).isEmpty());
        QVERIFY(findings(QStringLiteral("a/D.qml"),
                         QStringLiteral("Dialog {\n    font.capitalization: Theme.buttonCapitalization\n}")).isEmpty());
    }

    // Every screen file keeps to the rules; the files not yet converted still have something
    // to convert (else they leave the list).
    void screensUseTheme_data()
    {
        QTest::addColumn<QString>("file");
        const QStringList files = screenFiles();
        QVERIFY(files.size() > 50);
        for (const QString& f : files) QTest::newRow(qPrintable(f)) << f;
        for (const QString& listed : kNotYetConverted)
            QVERIFY2(files.contains(listed), qPrintable(listed + " is listed as not converted but does not exist"));
    }
    void screensUseTheme()
    {
        QFETCH(QString, file);
        const QString text = readQml(file);
        QVERIFY(!text.isEmpty());
        const QStringList found = findings(file, text);
        if (kNotYetConverted.contains(file))
            QVERIFY2(!found.isEmpty(), qPrintable(file + " keeps to the theme: take it off the not-converted list"));
        else
            QVERIFY2(found.isEmpty(), qPrintable(file + ":\n" + found.join(QLatin1Char('\n'))));
    }

    // Every icon name written in the screens is one glyph of the bundled icon font.
    void iconNamesAreLigatures()
    {
        const int id = QFontDatabase::addApplicationFont(QStringLiteral(TREVALUNE_SOURCE_DIR "/data/fonts/MaterialIcons-Regular.ttf"));
        QVERIFY(id >= 0);
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        QVERIFY(families.contains(QStringLiteral("Material Icons")));
        QFont font(QStringLiteral("Material Icons"));
        font.setPixelSize(24);
        const QSet<QString> names = iconNames();
        QVERIFY(names.contains(QStringLiteral("chevron_right")));
        QStringList missing;
        for (const QString& name : names) {
            QTextLayout layout(name, font);
            layout.beginLayout();
            layout.createLine();
            layout.endLayout();
            qsizetype glyphs = 0;
            for (const QGlyphRun& run : layout.glyphRuns()) glyphs += run.glyphIndexes().size();
            if (glyphs != 1) missing << name;
        }
        missing.sort();
        QVERIFY2(missing.isEmpty(), qPrintable("not icons of the font: " + missing.join(QStringLiteral(", "))));
    }
};

QTEST_MAIN(TestScreenStyle)
#include "test_screen_style.moc"
