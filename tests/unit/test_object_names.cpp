// The objectName tables of qml/common/Names.qml (read here through object_names.h, which the
// build makes from it): every name is on its screen, and the screen tests find objects
// only through the tables. Read from the sources, so names shown only in some state count.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include "object_names.h"

namespace {

// The macro comes from the build and has to expand to a string literal, as QStringLiteral needs
// one.
const QString kSource = QStringLiteral(TREVALUNE_SOURCE_DIR);

struct Token {
    // Line ends are kept as tokens because a QML binding may end at one without a semicolon.
    enum Kind { Word, String, Symbol, Newline } kind;
    QString text;
    // Matches symbols only, so a brace or bracket inside a string literal is not taken for
    // structure.
    bool is(char c) const { return kind == Symbol && text == QLatin1Char(c); }
};

// Words (dotted paths in one), string literals, symbols and line ends; comments dropped.
QList<Token> lex(const QString& s)
{
    QList<Token> out;
    const qsizetype n = s.size();
    for (qsizetype i = 0; i < n;) {
        const QChar c = s[i];
        if (s.mid(i, 2) == QLatin1String("//")) {
            const qsizetype end = s.indexOf(QLatin1Char('\n'), i);
            // Stops at the line end without consuming it, so a binding followed by a comment still
            // gets its Newline token.
            i = end < 0 ? n : end;
        } else if (s.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = s.indexOf(QLatin1String("*/"), i + 2);
            i = end < 0 ? n : end + 2;
        } else if (c == QLatin1Char('"') || c == QLatin1Char('\'') || c == QLatin1Char('`')) {
            QString text;
            qsizetype j = i + 1;
            for (; j < n && s[j] != c; ++j) {
                // The backslash is dropped and the next character is taken as it stands, so an
                // escaped quote does not end the literal.
                if (s[j] == QLatin1Char('\\') && j + 1 < n) ++j;
                text += s[j];
            }
            out.append(Token{Token::String, text});
            i = j + 1;
        } else if (c == QLatin1Char('\n')) {
            out.append(Token{Token::Newline, {}});
            ++i;
        } else if (c.isSpace()) {
            ++i;
        } else if (c.isLetter() || c == QLatin1Char('_') || c == QLatin1Char('$')) {
            qsizetype j = i;
            auto wordChar = [](QChar x) { return x.isLetterOrNumber() || x == QLatin1Char('_') || x == QLatin1Char('$'); };
            // A dot joins the word only when a letter or underscore follows, so
            // Names.home.connectButton is one token while a trailing dot stays outside.
            while (j < n && (wordChar(s[j]) || (s[j] == QLatin1Char('.') && j + 1 < n && (s[j + 1].isLetter() || s[j + 1] == QLatin1Char('_')))))
                ++j;
            out.append(Token{Token::Word, s.mid(i, j - i)});
            i = j;
        } else {
            // Digits land here too, one symbol for each character.
            out.append(Token{Token::Symbol, QString(c)});
            ++i;
        }
    }
    return out;
}

// One object declaration of a QML file: its type, id and objectName bindings, and the
// types of the files it names (a Loader's source).
struct Element {
    QString type;
    QString id;
    // One token list for each objectName binding, kept unevaluated until Screens::expression turns
    // it into patterns.
    QList<QList<Token>> names;
    QStringList loads;
};

struct QmlFile {
    QList<Element> elements; // in the order they close: the root last
    QString rootId;
    // The pointer leads into elements, so it holds only while that list is unchanged; null when no
    // element has the id.
    const Element* byId(const QString& id) const
    {
        for (const Element& e : elements)
            if (e.id == id) return &e;
        return nullptr;
    }
};

// Walks the tokens once with two stacks. braces has an entry for each open brace, open has one for
// each open element, so the true entries of braces always match open in number. Code braces have
// to be stacked too, or the end of a function body would close the element around it.
QmlFile parse(const QList<Token>& t)
{
    QmlFile f;
    QList<bool> braces; // true: an element's brace, false: code
    QList<Element> open;
    for (int k = 0; k < t.size(); ++k) {
        const Token& tok = t[k];
        if (tok.is('{')) {
            // The word before the brace decides: its last dotted part must start with a capital.
            // "Controls.Button {" opens a Button, while "function f() {" has a ")" before the
            // brace and opens code.
            const QString before = k > 0 && t[k - 1].kind == Token::Word ? t[k - 1].text.section(QLatin1Char('.'), -1) : QString();
            const bool element = !before.isEmpty() && before.front().isUpper();
            braces.append(element);
            if (element) open.append({before, {}, {}, {}});
        } else if (tok.kind == Token::String && tok.text.endsWith(QLatin1String(".qml")) && !open.isEmpty()) {
            // Path and ending are cut off, so "../home/HomeScreen.qml" becomes "HomeScreen", the
            // key used in Screens.
            open.last().loads << tok.text.section(QLatin1Char('/'), -1).chopped(4);
        } else if (tok.is('}')) {
            // takeLast runs for code braces as well, which keeps the stack level; a closing brace
            // too many is ignored.
            if (braces.isEmpty() || !braces.takeLast()) continue;
            f.elements.append(open.takeLast());
            // No element is open any more, so the one just closed is the root.
            if (open.isEmpty()) f.rootId = f.elements.last().id;
        } else if (tok.kind == Token::Word && (tok.text == QLatin1String("objectName") || tok.text == QLatin1String("id"))
                   && k + 1 < t.size() && t[k + 1].is(':') && !braces.isEmpty() && braces.last()
                   && (k == 0 || t[k - 1].kind == Token::Newline || t[k - 1].is('{') || t[k - 1].is(';'))) {
            // A binding of the element (not a typed parameter such as "id: int"): up to the end
            // of the line, a ';' or the element's end.
            QList<Token> expr;
            // Inside brackets a line end does not finish the expression, so a call or a
            // parenthesised choice may span lines.
            int depth = 0;
            int j = k + 2;
            for (; j < t.size(); ++j) {
                const Token& u = t[j];
                if (u.is('(') || u.is('[')) ++depth;
                if (u.is(')') || u.is(']')) --depth;
                if (depth < 0 || (depth == 0 && (u.kind == Token::Newline || u.is(';') || u.is('}')))) break;
                expr.append(u);
            }
            if (tok.text == QLatin1String("id")) {
                if (!expr.isEmpty()) open.last().id = expr.first().text;
            } else {
                open.last().names.append(expr);
            }
            // Steps back so the loop meets the terminator next; a "}" skipped here would leave its
            // element open.
            k = j - 1;
        }
    }
    return f;
}

// The objectNames of the module's files as patterns: '*' for a part made at run time.
class Screens {
public:
    // Reads every QML file under qml once. Files are keyed by base name, as QML types are, so
    // names have to be unique across folders: a later file replaces an earlier one of the same
    // name.
    Screens()
    {
        QDirIterator it(kSource + QStringLiteral("/qml"), {QStringLiteral("*.qml")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly)) continue;
            const QString type = QFileInfo(path).baseName();
            m_files.insert(type, parse(lex(QString::fromUtf8(file.readAll()))));
            m_typeOfFile.insert(QDir(kSource).relativeFilePath(path), type);
        }
    }

    bool has(const QString& file) const { return m_typeOfFile.contains(file); }

    // Every name an object of the file may carry, with the names of the files it uses.
    QSet<QString> patternsOf(const QString& file) const { return patterns(m_typeOfFile.value(file), {}, 0); }

    QSet<QString> all() const
    {
        QSet<QString> out;
        for (auto it = m_files.cbegin(); it != m_files.cend(); ++it) out |= patterns(it.key(), {}, 0);
        return out;
    }

private:
    // '@' stands for the instance's own name (objectName + "Text").
    QStringList expression(const QList<Token>& expr, const QmlFile& f) const
    {
        if (expr.isEmpty()) return {};
        if (expr.size() == 1 && expr.first().kind == Token::String) return {expr.first().text};
        QString suffix;
        if (expr.first().kind == Token::Word && expr.first().text.endsWith(QLatin1String(".objectName"))) {
            for (const Token& u : expr)
                if (u.kind == Token::String) suffix += u.text;
            const QString ref = expr.first().text.section(QLatin1Char('.'), 0, 0);
            // The name depends on where the file is used, so it is left open: root.objectName +
            // "Text" gives "@Text", which namesOf fills in.
            if (ref == f.rootId) return {QLatin1Char('@') + suffix};
            QStringList out;
            // Refers to another element of the same file: its names are worked out first and the
            // suffix is added, so row.objectName + "Icon" gives "itemIcon" if row is called
            // "item".
            if (const Element* base = f.byId(ref))
                for (const QList<Token>& name : base->names)
                    for (const QString& p : expression(name, f)) out << p + suffix;
            return out;
        }
        // A name that begins with a choice: (wide ? "left" : "right") + index + "Row" has the
        // strings left and right before the bracket and Row behind it, giving "left*Row" and
        // "right*Row".
        if (expr.first().is('(')) {
            const qsizetype close = std::find_if(expr.begin(), expr.end(), [](const Token& u) { return u.is(')'); }) - expr.begin();
            QStringList firsts;
            for (qsizetype i = 0; i < close; ++i)
                if (expr[i].kind == Token::String) firsts << expr[i].text;
            for (qsizetype i = close; i < expr.size(); ++i)
                if (expr[i].kind == Token::String) suffix += expr[i].text;
            QStringList out;
            for (const QString& first : firsts) out << first + QLatin1Char('*') + suffix;
            return out;
        }
        QString pattern;
        bool part = false;
        for (const Token& u : expr) {
            if (u.is('+')) continue;
            if (u.kind == Token::String) {
                pattern += u.text;
                part = false;
            } else if (!part) {
                // A run of tokens that are not strings becomes a single star, however long:
                // "server" + model.index + "Row" gives "server*Row", and a call with its brackets
                // also counts as one part.
                pattern += QLatin1Char('*');
                part = true;
            }
        }
        return {pattern};
    }

    QStringList namesOf(const Element& e, const QmlFile& f, const QStringList& instance) const
    {
        QStringList out;
        for (const QList<Token>& name : e.names)
            for (const QString& p : expression(name, f)) {
                if (!p.startsWith(QLatin1Char('@'))) out << p;
                else
                    for (const QString& i : instance) out << i + p.mid(1);
            }
        return out;
    }

    // Collects the names from one file and, recursively, from the module files it uses. instance
    // holds the names given where the file is used; it is a copy because it may be replaced below.
    QSet<QString> patterns(const QString& type, QStringList instance, int depth) const
    {
        const auto found = m_files.constFind(type);
        // The depth limit ends the recursion when files use each other in a circle; the type
        // checks below stop only direct self-use.
        if (found == m_files.cend() || depth > 12) return {};
        const QmlFile& f = *found;
        // Without a name from outside, the root's own names serve as the instance; the root is the
        // last element because it closes last.
        if (instance.isEmpty() && !f.elements.isEmpty()) instance = namesOf(f.elements.last(), f, {});
        QSet<QString> out;
        for (const Element& e : f.elements) {
            const QStringList names = namesOf(e, f, instance);
            for (const QString& n : names) out.insert(n);
            // The names given at this place become the instance names inside the used file, so one
            // component yields different names for each use.
            if (m_files.contains(e.type) && e.type != type) out |= patterns(e.type, names, depth + 1);
            for (const QString& loaded : e.loads)
                if (loaded != type) out |= patterns(loaded, {}, depth + 1);
        }
        return out;
    }

    QHash<QString, QmlFile> m_files;       // by type name
    QHash<QString, QString> m_typeOfFile;  // "qml/home/HomeScreen.qml" -> "HomeScreen"
};

// The names C++ sets itself (setObjectName(QStringLiteral("x"))).
QSet<QString> namesSetIn(const QString& file)
{
    QFile f(kSource + QLatin1Char('/') + file);
    // A file that cannot be read gives an empty set, so the test then reports all of its names as
    // missing.
    if (!f.open(QIODevice::ReadOnly)) return {};
    QSet<QString> out;
    static const QRegularExpression set(QStringLiteral("setObjectName\\(QStringLiteral\\(\"([^\"]+)\"\\)\\)"));
    for (const QRegularExpressionMatch& m : set.globalMatch(QString::fromUtf8(f.readAll()))) out.insert(m.captured(1));
    return out;
}

// Brings a table name into the form Screens produces, so "server%1Row" becomes "server*Row" and
// the two can be compared as equal text.
QString patternOf(const char* name) { return QString::fromLatin1(name).replace(QLatin1String("%1"), QLatin1String("*")); }

// The table has an entry for each name, so screens repeat; each is taken once, in table order, to
// give one data row.
QStringList screens()
{
    QStringList out;
    for (const names::Entry& e : names::kEntries)
        if (!out.contains(QLatin1String(e.screen))) out << QLatin1String(e.screen);
    return out;
}

// The call the token at k is an argument of and its position; empty when it is none.
std::pair<QString, int> argumentOf(const QList<Token>& t, qsizetype k)
{
    // Walks backwards from the token. depth counts bracket groups closed on the way, whose commas
    // belong to other calls. In tryCompare(item, "text", 1) the walk from "text" meets one comma,
    // then the open bracket, and returns tryCompare with position 1.
    int depth = 0;
    int commas = 0;
    for (qsizetype j = k - 1; j >= 0; --j) {
        if (t[j].is(')') || t[j].is(']') || t[j].is('}')) {
            ++depth;
        } else if (t[j].is('(') || t[j].is('[') || t[j].is('{')) {
            if (depth-- > 0) continue;
            if (t[j].is('(') && j > 0 && t[j - 1].kind == Token::Word) return {t[j - 1].text, commas};
            // The nearest open bracket belongs to a list, an object or a plain group, so the token
            // is not a direct argument of a call.
            return {};
        } else if (t[j].is(',') && depth == 0) {
            ++commas;
        }
    }
    return {};
}

// Whether the string at k stands for a property rather than an object: a quoted key of an
// object literal, or the property tryCompare(object, "property", value) waits on.
bool namesAProperty(const QList<Token>& t, qsizetype k)
{
    // The token before matters: in a choice such as x ? "a" : "b" the "a" also has a colon behind
    // it, but a question mark before it, so it is not taken for a key.
    if (k + 1 < t.size() && t[k + 1].is(':') && k > 0 && (t[k - 1].is('{') || t[k - 1].is(',') || t[k - 1].kind == Token::Newline))
        return true;
    return argumentOf(t, k) == std::pair<QString, int>(QStringLiteral("tryCompare"), 1);
}

// Whether the text is a name an object may carry: one of the names, or a name a pattern makes.
bool isObjectName(const QString& text, const QSet<QString>& names)
{
    if (text.isEmpty()) return false;
    if (names.contains(text)) return true;
    for (const QString& p : names) {
        const qsizetype star = p.indexOf(QLatin1Char('*'));
        // Skips plain names, already compared above, and patterns that start with a star, since a
        // bare "*" would match every string.
        if (star <= 0) continue;
        const QString head = p.left(star);
        // The fixed beginning alone counts too, as a test could write it and append the rest
        // itself.
        if (text == head) return true;
        const QString tail = p.mid(p.lastIndexOf(QLatin1Char('*')) + 1);
        // The length check makes the star stand for at least one character: "server*Row" accepts
        // "server3Row" but not "serverRow".
        if (text.size() > head.size() + tail.size() && text.startsWith(head) && text.endsWith(tail)) return true;
    }
    return false;
}

}

class ObjectNamesTest : public QObject {
    Q_OBJECT

private slots:
    void everyNameIsOnItsScreen_data()
    {
        QTest::addColumn<QString>("screen");
        for (const QString& screen : screens()) QTest::newRow(qPrintable(screen)) << screen;
    }

    void everyNameIsOnItsScreen()
    {
        QFETCH(QString, screen);
        // Static, so the QML sources are parsed once and shared by the rows of all screens.
        static const Screens qml;
        QString file;
        QStringList names;
        for (const names::Entry& e : names::kEntries)
            if (screen == QLatin1String(e.screen)) {
                // The last entry's file is kept, so all entries of a screen have to name the same
                // one.
                file = QLatin1String(e.file);
                names << patternOf(e.name);
            }
        const bool isQml = file.endsWith(QLatin1String(".qml"));
        // Checked on its own, because a file that is gone would otherwise look like one that lacks
        // all its names.
        QVERIFY2(isQml ? qml.has(file) : QFile::exists(kSource + QLatin1Char('/') + file), qPrintable(file + " is not there"));
        const QSet<QString> present = isQml ? qml.patternsOf(file) : namesSetIn(file);
        QStringList missing;
        for (const QString& name : names)
            if (!present.contains(name)) missing << name;
        QVERIFY2(missing.isEmpty(), qPrintable(file + " has no " + missing.join(QLatin1String(", "))));
    }

    // A screen test names an object only through the tables (Names.home.connectButton), and
    // only names the tables hold.
    void screenTestsUseTheTables()
    {
        const QSet<QString> objectNames = Screens().all();
        QHash<QString, QSet<QString>> tables;
        // Tables are kept by screen with the placeholder removed, so an entry "server%1" is looked
        // up as "server".
        for (const names::Entry& e : names::kEntries)
            tables[QLatin1String(e.screen)].insert(QString::fromLatin1(e.name).remove(QLatin1String("%1")));
        QStringList wrong;
        QDirIterator it(kSource + QStringLiteral("/tests/quick"), {QStringLiteral("tst_*.qml")}, QDir::Files);
        int files = 0;
        while (it.hasNext()) {
            const QString path = it.next();
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            ++files;
            const QString where = QFileInfo(path).fileName() + QStringLiteral(": ");
            const QList<Token> tokens = lex(QString::fromUtf8(file.readAll()));
            for (qsizetype k = 0; k < tokens.size(); ++k) {
                const Token& t = tokens[k];
                // Catches a name written out as a literal; strings that stand for properties may
                // have the same text and are let through.
                if (t.kind == Token::String && isObjectName(t.text, objectNames) && !namesAProperty(tokens, k))
                    wrong << where + QLatin1Char('"') + t.text + QLatin1Char('"');
                if (t.kind != Token::Word || !t.text.startsWith(QLatin1String("Names."))) continue;
                const QStringList parts = t.text.split(QLatin1Char('.'));
                // Only the first three parts count, so Names.home.server.arg passes if home holds
                // "server". An unknown screen gives an empty set and is reported as well.
                if (parts.size() < 3 || !tables.value(parts[1]).contains(parts[2])) wrong << where + t.text;
            }
        }
        // With no files found the loop would check nothing and the test would pass, for instance
        // after the folder was moved.
        QVERIFY(files > 0);
        QVERIFY2(wrong.isEmpty(), qPrintable(QStringLiteral("not through the tables: ") + wrong.join(QLatin1String(", "))));
    }
};

// The QML is only read as text, so a core application without a GUI is enough.
QTEST_GUILESS_MAIN(ObjectNamesTest)
#include "test_object_names.moc"
