/*
 * Runs ECMAScript regular expressions on PCRE2 by rewriting each pattern into PCRE2 syntax and
 * handing it to QRegularExpression. The constructor reads the flags, lets the translator count the
 * groups and then descend through the pattern once, and compiles the result. Case folding, line
 * anchors and dot behaviour are spelled out in the translated text as explicit character sets and
 * assertions, and group numbers are kept, so captures can be read back by number. Matching goes
 * through one raw call that skips PCRE2's own subject check, so the subject has to be validated
 * before that call, once per operation.
 */
#include "core/ecma_regex.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include <QChar>
#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

constexpr char32_t kMaxCodePoint = 0x10FFFF;
constexpr int kMaxRepeat = 65535; // PCRE2's largest counted repeat

// A set of code points as sorted, disjoint, non-adjacent ranges.
class CharSet {
public:
    // Appends without sorting; the next read through ranges() puts the list in order. An empty
    // span (lo above hi) is dropped, so callers need not test for it.
    void add(char32_t lo, char32_t hi)
    {
        if (lo > hi) return;
        m_ranges.push_back({lo, hi});
        m_normal = false;
    }
    void add(char32_t c) { add(c, c); }
    void addSet(const CharSet& other)
    {
        for (const auto& r : other.ranges()) add(r.first, r.second);
    }

    // The reference points into this set's own vector, so adding to the set while iterating over
    // it would invalidate the loop.
    const std::vector<std::pair<char32_t, char32_t>>& ranges() const
    {
        normalize();
        return m_ranges;
    }
    bool contains(char32_t c) const
    {
        const auto& r = ranges();
        // Finds the first range that starts after c; the one before it is the only range that can
        // hold c. With 0-9 and A-Z, 'B' finds no later range and steps back to A-Z, while ':'
        // steps back to 0-9 and fails the upper bound.
        auto it = std::upper_bound(r.begin(), r.end(), c,
                                   [](char32_t v, const std::pair<char32_t, char32_t>& x) { return v < x.first; });
        if (it == r.begin()) return false;
        --it;
        return c >= it->first && c <= it->second;
    }
    // Looking at single ranges is enough because normalize() joins touching ones: a span that is
    // fully in the set lies inside one range.
    bool covers(char32_t lo, char32_t hi) const
    {
        for (const auto& r : ranges())
            if (r.first <= lo && r.second >= hi) return true;
        return false;
    }
    bool empty() const { return ranges().empty(); }
    // Collects the gaps between ranges, with next as the first code point not yet accounted for.
    // The digits 0x30-0x39 give 0-0x2F and 0x3A-0x10FFFF; an empty set gives the whole code space.
    CharSet complement() const
    {
        CharSet out;
        char32_t next = 0;
        for (const auto& r : ranges()) {
            if (r.first > next) out.add(next, r.first - 1);
            next = r.second + 1;
        }
        // A last range that ends at kMaxCodePoint leaves next one above it, and then there is no
        // tail to add.
        if (next <= kMaxCodePoint) out.add(next, kMaxCodePoint);
        return out;
    }
    // Cuts lo-hi out and keeps what sticks out on either side. Removing 0xD800-0xDFFF from the
    // full range leaves 0-0xD7FF and 0xE000-0x10FFFF.
    CharSet without(char32_t lo, char32_t hi) const
    {
        CharSet out;
        for (const auto& r : ranges()) {
            if (r.second < lo || r.first > hi) {
                out.add(r.first, r.second);
                continue;
            }
            // lo - 1 cannot wrap below zero here, since a range that starts before lo means lo is
            // at least 1.
            if (r.first < lo) out.add(r.first, lo - 1);
            if (r.second > hi) out.add(hi + 1, r.second);
        }
        return out;
    }

private:
    // Sorts and merges lazily, so a run of add() calls costs one sort at the first read. It is
    // const because readers call it, which is why both members are mutable.
    void normalize() const
    {
        if (m_normal) return;
        std::sort(m_ranges.begin(), m_ranges.end());
        std::vector<std::pair<char32_t, char32_t>> merged;
        for (const auto& r : m_ranges) {
            // The + 1 joins neighbours as well as overlaps: 0-4 and 5-9 become 0-9. covers()
            // relies on this, and so does the range count that emitRaw() compares. Since the input
            // is sorted, only the last merged range can touch the next one.
            if (!merged.empty() && r.first <= merged.back().second + 1)
                merged.back().second = std::max(merged.back().second, r.second);
            else
                merged.push_back(r);
        }
        m_ranges.swap(merged);
        m_normal = true;
    }
    mutable std::vector<std::pair<char32_t, char32_t>> m_ranges;
    mutable bool m_normal = true;
};

// Characters that case-insensitive matching treats as one, grouped by their canonical form.
struct CaseGroups {
    std::vector<std::vector<char32_t>> groups; // only groups of two or more
    // Index into groups for a character that has case partners; a character without any has no
    // entry.
    std::unordered_map<char32_t, int> groupOf;
};

// Buckets the code points 0 to last by canon() and keeps the buckets with at least two members.
// Surrogates are left out. The order of the groups follows the hash map and carries no meaning.
CaseGroups buildGroups(char32_t last, char32_t (*canon)(char32_t))
{
    std::unordered_map<char32_t, std::vector<char32_t>> byCanon;
    for (char32_t c = 0; c <= last; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        byCanon[canon(c)].push_back(c);
    }
    CaseGroups g;
    for (auto& [k, members] : byCanon) {
        if (members.size() < 2) continue;
        // The index is the size before the push below, and the members are read before they are
        // moved away, so these two steps must stay in this order.
        for (char32_t c : members) g.groupOf[c] = int(g.groups.size());
        g.groups.push_back(std::move(members));
    }
    return g;
}

// Canonicalize without the "u" flag: the single-character upper case, except that a
// non-ASCII character never maps onto ASCII.
char32_t legacyCanon(char32_t c)
{
    // The cast needs c to fit in one UTF-16 unit, which holds because legacyGroups() stops at
    // 0xFFFF.
    const QString upper = QString(QChar(char16_t(c))).toUpper();
    // A character whose upper case is longer than one unit stays itself: U+00DF becomes "SS" and
    // so gets no partner.
    if (upper.size() != 1) return c;
    const char32_t u = upper.at(0).unicode();
    // U+017F upper-cases to 'S', but stays apart from s and S here.
    if (c >= 128 && u < 128) return c;
    return u;
}

// Canonicalize with the "u" flag: simple case folding.
char32_t unicodeCanon(char32_t c) { return QChar::toCaseFolded(c); }

const CaseGroups& legacyGroups()
{
    // Built on first use and kept for the life of the process, since it walks 65536 characters.
    static const CaseGroups g = buildGroups(0xFFFF, legacyCanon);
    return g;
}

const CaseGroups& unicodeGroups()
{
    // Separate from the legacy table because this one walks the whole code space; that cost falls
    // on the first pattern that needs case closure with both "i" and "u".
    static const CaseGroups g = buildGroups(kMaxCodePoint, unicodeCanon);
    return g;
}

// Returns the set plus the case partners of its members. A character belongs to at most one group,
// so one pass is enough and nothing has to be repeated until stable.
CharSet closeOverCase(const CharSet& set, bool unicode)
{
    const CaseGroups& cases = unicode ? unicodeGroups() : legacyGroups();
    CharSet out = set;
    // Picks the cheaper of two equal routes. A small set such as {a} looks up each of its members;
    // a large one, such as the complement of a single letter with over a million members, tests
    // each case group against the set instead.
    qint64 size = 0;
    for (const auto& r : set.ranges()) size += qint64(r.second) - r.first + 1;
    if (size <= qint64(cases.groups.size())) {
        for (const auto& r : set.ranges())
            for (char32_t c = r.first; c <= r.second; ++c) {
                const auto it = cases.groupOf.find(c);
                if (it != cases.groupOf.end())
                    for (char32_t m : cases.groups[it->second]) out.add(m);
            }
        return out;
    }
    for (const auto& group : cases.groups) {
        // Tests the unchanged input, not out: out grows in this loop and would have to be sorted
        // again for each lookup.
        const bool hit = std::any_of(group.begin(), group.end(), [&](char32_t c) { return set.contains(c); });
        if (hit)
            for (char32_t c : group) out.add(c);
    }
    return out;
}

// ASCII letters and digits stand for themselves and the rest become hex escapes, '.' for instance
// \x{2e}. No character can then act as an operator, so the result fits both inside and outside a
// class.
QString hexChar(char32_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return QString(QChar(char16_t(c)));
    return QStringLiteral("\\x{%1}").arg(uint(c), 0, 16);
}

// Spelled out rather than left to PCRE2's \s, which without Unicode properties leaves out
// characters such as U+2028 and U+FEFF.
CharSet whiteSpaceSet()
{
    CharSet s;
    s.add(0x09, 0x0D); // TAB LF VT FF CR
    s.add(0x20);
    s.add(0xA0);
    s.add(0x1680);
    s.add(0x2000, 0x200A);
    s.add(0x2028, 0x2029);
    s.add(0x202F);
    s.add(0x205F);
    s.add(0x3000);
    s.add(0xFEFF);
    return s;
}

// The characters '.' does not match. The multiline forms of ^ and $ in term() repeat this list as
// text, so both must change together.
CharSet lineTerminatorSet()
{
    CharSet s;
    s.add('\n');
    s.add('\r');
    s.add(0x2028, 0x2029);
    return s;
}

CharSet digitSet()
{
    CharSet s;
    s.add('0', '9');
    return s;
}

CharSet wordSet(bool unicodeCaseless)
{
    CharSet s;
    s.add('A', 'Z');
    s.add('a', 'z');
    s.add('0', '9');
    s.add('_');
    if (unicodeCaseless) { // with "iu", the long s and the Kelvin sign fold into \w
        s.add(0x017F);
        s.add(0x212A);
    }
    return s;
}

// With "u" these, along with '/', are the characters a plain backslash may precede; escape() uses
// the same list. The slash is not in it, so both callers test for it themselves.
bool isSyntaxChar(char32_t c)
{
    switch (c) {
    case '^': case '$': case '\\': case '.': case '*': case '+': case '?':
    case '(': case ')': case '[': case ']': case '{': case '}': case '|':
        return true;
    default:
        return false;
    }
}

bool isHex(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs isHex(c) to hold; whatever is not a digit or a lower-case letter is computed as upper
// case.
int hexValue(char32_t c)
{
    if (c >= '0' && c <= '9') return int(c - '0');
    if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
    return int(c - 'A' + 10);
}
bool isAsciiLetter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char32_t c) { return c >= '0' && c <= '9'; }
bool isHigh(char32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool isLow(char32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// What peek() gives past the end. It lies above the code space and equals no pattern character, so
// lookahead tests such as isHex(peek(3)) simply fail at the end without a bounds check.
constexpr char32_t kEnd = 0xFFFFFFFF;

// One class atom: a single character, or a set from a class escape (\d, \s, ...).
struct ClassAtom {
    // Decides which member counts: set when true, c when false. A range endpoint must be a plain
    // character, so parseClassBody() looks at this first.
    bool isSet = false;
    char32_t c = 0;
    CharSet set;
};

// Translates one ECMAScript pattern into PCRE2 syntax (no PCRE2 options needed).
class Translator {
public:
    // Keeps a reference to the pattern, so the string has to outlive the translator.
    Translator(const QString& pattern, bool icase, bool multiline, bool dotAll, bool unicode)
        : p(pattern), m_icase(icase), m_multiline(multiline), m_dotAll(dotAll), m_unicode(unicode)
    {
    }

    // prescan() must come first: whether \2 is a back reference or an octal escape depends on the
    // number of groups in the whole pattern, including those further on.
    QString run()
    {
        prescan();
        QString out = disjunction();
        // disjunction() stops at the end or at a ')' it did not open, so text left over here
        // starts with a stray ')'.
        if (!atEnd()) fail("unmatched ')'");
        return out;
    }

    // Filled by prescan(), so it is valid only after run() has begun; the constructor of EcmaRegex
    // reads both results afterwards.
    int captureCount = 0;
    // Each group name with its capture number, in pattern order.
    QList<std::pair<QString, int>> names;

private:
    // Reports the reading position i, which is still 0 while prescan() runs because that scan has
    // an index of its own.
    [[noreturn]] void fail(const char* what) const
    {
        throw RegexError(QStringLiteral("invalid regular expression /%1/: %2 at %3")
                             .arg(p, QString::fromLatin1(what))
                             .arg(i)
                             .toStdString());
    }
    bool atEnd() const { return i >= p.size(); }
    char32_t peek(qsizetype off = 0) const
    {
        const qsizetype k = i + off;
        return k < p.size() ? char32_t(p.at(k).unicode()) : kEnd;
    }
    char32_t take()
    {
        if (atEnd()) fail("unexpected end of pattern");
        return char32_t(p.at(i++).unicode());
    }
    bool hasNamedGroups() const { return !names.isEmpty(); }

    // Counts capturing groups and collects group names, so that back references and
    // forward references resolve in one pass.
    void prescan()
    {
        int count = 0;
        for (qsizetype k = 0; k < p.size(); ++k) {
            const QChar c = p.at(k);
            if (c == u'\\') {
                // Skips the escaped character, so that \( is not counted as a group and \[ does
                // not open a class.
                ++k;
            } else if (c == u'[') {
                // A parenthesis inside a class is plain text. The class ends at the first
                // unescaped ']', so [] is an empty class and not the start of one holding ']'.
                for (++k; k < p.size() && p.at(k) != u']'; ++k)
                    if (p.at(k) == u'\\') ++k;
            } else if (c == u'(') {
                if (k + 1 < p.size() && p.at(k + 1) == u'?') {
                    // "(?<" opens a named group unless '=' or '!' follows, which makes it a
                    // lookbehind. Other "(?" forms capture nothing and are not counted.
                    if (k + 2 < p.size() && p.at(k + 2) == u'<' && k + 3 < p.size() && p.at(k + 3) != u'='
                        && p.at(k + 3) != u'!') {
                        // Named and plain groups share one numbering that starts at 1: (a)(?<y>b)
                        // ends with a count of 2 and the pair y, 2.
                        ++count;
                        const qsizetype close = p.indexOf(u'>', k + 3);
                        if (close < 0) fail("unterminated group name");
                        const QString name = p.mid(k + 3, close - k - 3);
                        if (!validGroupName(name)) fail("invalid group name");
                        for (const auto& n : names)
                            if (n.first == name) fail("duplicate group name");
                        names.append({name, count});
                    }
                } else {
                    ++count;
                }
            }
        }
        captureCount = count;
    }

    // The first character must be a letter, '$' or '_'; digits, combining marks and the two
    // zero-width joiners are accepted after it.
    static bool validGroupName(const QString& name)
    {
        if (name.isEmpty()) return false;
        for (qsizetype k = 0; k < name.size(); ++k) {
            const QChar c = name.at(k);
            if (c == u'$' || c == u'_' || c.isLetter()) continue;
            if (k > 0 && (c.isNumber() || c.isMark() || c == QChar(0x200C) || c == QChar(0x200D))) continue;
            return false;
        }
        return true;
    }

    QString disjunction()
    {
        QString out = alternative();
        while (peek() == '|') {
            ++i;
            out += u'|';
            out += alternative();
        }
        return out;
    }

    // Leaves '|' and ')' for the caller. An alternative may be empty, as in (a|), and then
    // contributes no text.
    QString alternative()
    {
        QString out;
        while (!atEnd() && peek() != '|' && peek() != ')') out += term();
        return out;
    }

    // Assertions are recognised before parseAtom() is tried, because that would take the "(?<" of
    // a lookbehind for a named group and reject "(?=". They also differ from atoms in whether a
    // quantifier may follow.
    QString term()
    {
        const char32_t c = peek();
        if (c == '^') {
            ++i;
            noQuantifier();
            // The double negative reads "no character before that is not a line terminator". It
            // holds at the start of the text and after any of the four terminators, without
            // relying on PCRE2's newline setting. The form for '$' mirrors it.
            return m_multiline ? QStringLiteral("(?<![^\\n\\r\\x{2028}\\x{2029}])") : QStringLiteral("\\A");
        }
        if (c == '$') {
            ++i;
            noQuantifier();
            // \z and not '$', because PCRE2's '$' also matches before a newline that ends the
            // text.
            return m_multiline ? QStringLiteral("(?![^\\n\\r\\x{2028}\\x{2029}])") : QStringLiteral("\\z");
        }
        if (c == '\\' && (peek(1) == 'b' || peek(1) == 'B')) {
            const bool boundary = peek(1) == 'b';
            i += 2;
            noQuantifier();
            return wordBoundary(boundary);
        }
        if (c == '(' && peek(1) == '?' && (peek(2) == '=' || peek(2) == '!')) {
            const bool positive = peek(2) == '=';
            i += 3;
            QString atom = (positive ? QStringLiteral("(?=") : QStringLiteral("(?!")) + disjunction();
            expect(')');
            atom += u')';
            // With "u" a lookahead cannot be repeated. Without it (?=a)* is accepted, so the
            // quantifier is passed on.
            if (m_unicode) {
                noQuantifier();
                return atom;
            }
            return atom + quantifier();
        }
        if (c == '(' && peek(1) == '?' && peek(2) == '<' && (peek(3) == '=' || peek(3) == '!')) {
            const bool positive = peek(3) == '=';
            i += 4;
            QString atom = (positive ? QStringLiteral("(?<=") : QStringLiteral("(?<!")) + disjunction();
            expect(')');
            noQuantifier();
            return atom + u')';
        }
        const QString atom = parseAtom();
        return atom + quantifier();
    }

    QString wordBoundary(bool boundary) const
    {
        // PCRE2's own \b will do as long as word characters are the ASCII ones. With "iu" U+017F
        // and U+212A are word characters too, so the boundary has to be built from lookarounds.
        if (!(m_unicode && m_icase)) return boundary ? QStringLiteral("\\b") : QStringLiteral("\\B");
        const QString w = emitSet(wordSet(true));
        // A boundary has a word character on exactly one side; the negated form wants one on both
        // sides or on neither. Each %1 is replaced by the same class.
        return boundary ? QStringLiteral("(?:(?<=%1)(?!%1)|(?<!%1)(?=%1))").arg(w)
                        : QStringLiteral("(?:(?<=%1)(?=%1)|(?<!%1)(?!%1))").arg(w);
    }

    void expect(char32_t c)
    {
        if (peek() != c) fail(c == ')' ? "missing ')'" : "unexpected character");
        ++i;
    }

    // Called after assertions and after a complete quantifier. Besides rejecting ^* and a**, it
    // keeps a*+ from reaching PCRE2, which would read it as a possessive quantifier.
    void noQuantifier()
    {
        const char32_t c = peek();
        if (c == '*' || c == '+' || c == '?') fail("nothing to repeat");
        if (c == '{') {
            int a, b;
            qsizetype len;
            // Without "u" a brace that does not form a quantifier is ordinary text and may follow;
            // with "u" it is an error in either case.
            if (bracedQuantifier(i, a, b, len) || m_unicode) fail("nothing to repeat");
        }
    }

    // Reads "{n}", "{n,}" or "{n,m}" at `at`; max -1 is unbounded.
    bool bracedQuantifier(qsizetype at, int& min, int& max, qsizetype& len) const
    {
        // Only looks ahead: i is not moved, and the caller adds len if it accepts the quantifier.
        // The output values count only when the result is true.
        if (at >= p.size() || p.at(at) != u'{') return false;
        qsizetype k = at + 1;
        auto number = [&](int& v) {
            const qsizetype start = k;
            qint64 n = 0;
            while (k < p.size() && p.at(k).isDigit() && p.at(k).unicode() < 128) {
                // The cap keeps a very long run of digits from overflowing. The value is then cut
                // to INT_MAX, still far above kMaxRepeat, so quantifier() rejects it.
                n = std::min<qint64>(n * 10 + (p.at(k).unicode() - '0'), qint64(1) << 40);
                ++k;
            }
            v = int(std::min<qint64>(n, INT_MAX));
            return k > start;
        };
        if (!number(min)) return false;
        // {3} has no second number, so both bounds are 3.
        max = min;
        if (k < p.size() && p.at(k) == u',') {
            ++k;
            // For {3,} number() finds no digits and has already stored 0, so max is set to -1
            // afterwards. Text such as {,5} has failed on the first number.
            if (!number(max)) max = -1;
        }
        if (k >= p.size() || p.at(k) != u'}') return false;
        len = k + 1 - at;
        return true;
    }

    // Returns empty text and consumes nothing when no quantifier follows, so callers can append
    // the result unconditionally.
    QString quantifier()
    {
        QString q;
        const char32_t c = peek();
        if (c == '*' || c == '+' || c == '?') {
            q = QChar(char16_t(c));
            ++i;
        } else if (c == '{') {
            int min, max;
            qsizetype len;
            if (!bracedQuantifier(i, min, max, len)) {
                if (m_unicode) fail("incomplete quantifier");
                // The brace stays unread and becomes the next atom: a{x is the three literals a, {
                // and x.
                return {};
            }
            if (max >= 0 && min > max) fail("numbers out of order in quantifier");
            // An unbounded max of -1 passes this test, leaving min as the bound to check.
            if (min > kMaxRepeat || max > kMaxRepeat) fail("quantifier too large");
            i += len;
            q = max < 0 ? QStringLiteral("{%1,}").arg(min)
                        : (min == max ? QStringLiteral("{%1}").arg(min) : QStringLiteral("{%1,%2}").arg(min).arg(max));
        } else {
            return {};
        }
        if (peek() == '?') {
            ++i;
            q += u'?';
        }
        // One quantifier with an optional lazy '?' is the limit; another one directly behind it
        // has nothing to repeat.
        noQuantifier();
        return q;
    }

    QString parseAtom()
    {
        const char32_t c = peek();
        switch (c) {
        case '.': {
            ++i;
            // The option is confined to this group, so the rest of the translated pattern is
            // unaffected.
            if (m_dotAll) return QStringLiteral("(?s:.)");
            return emitSet(lineTerminatorSet().complement());
        }
        case '(': {
            ++i;
            // A named group is written as a plain "(", which gives it the number prescan()
            // counted. Its name never reaches PCRE2; lookups go through names instead.
            QString open = QStringLiteral("(");
            if (peek() == '?') {
                if (peek(1) == ':') {
                    i += 2;
                    open = QStringLiteral("(?:");
                } else if (peek(1) == '<') {
                    const qsizetype close = p.indexOf(u'>', i + 2);
                    if (close < 0) fail("unterminated group name");
                    i = close + 1; // the name was checked by prescan
                } else {
                    fail("invalid group");
                }
            }
            QString atom = open + disjunction();
            expect(')');
            return atom + u')';
        }
        case ')':
            fail("unmatched ')'");
        case '[':
            ++i;
            return characterClass();
        case '\\':
            ++i;
            return atomEscape();
        case '*':
        case '+':
        case '?':
            fail("nothing to repeat");
        case '{': {
            int a, b;
            qsizetype len;
            // {2} at the start of a term has nothing to repeat, while a brace such as the one in
            // {x is a literal without "u".
            if (m_unicode || bracedQuantifier(i, a, b, len)) fail("nothing to repeat");
            ++i;
            return literal('{');
        }
        case '}':
        case ']':
            if (m_unicode) fail("lone quantifier bracket");
            ++i;
            return literal(c);
        default:
            ++i;
            return literal(combineRawSurrogates(c));
        }
    }

    // A raw high surrogate followed by a raw low surrogate is one character to PCRE2.
    char32_t combineRawSurrogates(char32_t c)
    {
        // c has already been consumed; the low half is consumed here. D83D followed by DE00
        // becomes U+1F600.
        if (isHigh(c) && isLow(peek())) {
            const char32_t low = take();
            return QChar::surrogateToUcs4(char16_t(c), char16_t(low));
        }
        return c;
    }

    QString literal(char32_t c) const
    {
        if (c >= 0xD800 && c <= 0xDFFF) return QStringLiteral("(?!)"); // a lone surrogate never matches valid text
        if (!m_icase) return hexChar(c);
        // An ASCII letter folds only with its pair (PCRE2 adds the long s and the Kelvin
        // sign to s and k, as ECMAScript does only with "u").
        if (isAsciiLetter(c) && (m_unicode || ((c | 0x20) != 's' && (c | 0x20) != 'k')))
            return QStringLiteral("(?i:%1)").arg(QChar(char16_t(c)));
        // Takes the characters left over, including s and k without "u". For s the closure is S
        // and s, written as [Ss], where (?i:s) would also accept U+017F.
        CharSet s;
        s.add(c);
        const CharSet closed = closeOverCase(s, m_unicode);
        // No case partner was found, so a plain character is enough; a class would match the same.
        if (closed.ranges().size() == 1 && closed.ranges().front().first == closed.ranges().front().second)
            return hexChar(c);
        return emitRaw(closed);
    }

    // The set as one PCRE2 atom, after case closure when case-insensitive.
    QString emitSet(const CharSet& set) const { return emitRaw(m_icase ? closeOverCase(set, m_unicode) : set); }

    QString emitRaw(const CharSet& in) const
    {
        CharSet set = in;
        // Without "u" a class that takes every surrogate unit also takes a whole pair.
        if (!m_unicode && set.covers(0xD800, 0xDFFF)) set.add(0x10000, kMaxCodePoint);
        // PCRE2 matches whole code points and has no use for surrogates in a class. This must
        // follow the test above, which needs to see whether they were all there.
        set = set.without(0xD800, 0xDFFF);
        // A class without members cannot be written as [] in PCRE2, where the ']' would be taken
        // as a member. A lookahead that never holds does the same job.
        if (set.empty()) return QStringLiteral("(?!)");
        // The shorter of the set and its complement: a negated class of a few characters
        // stays small when PCRE2 copies it for a counted repeat.
        const CharSet rest = set.complement().without(0xD800, 0xDFFF);
        const bool negated = rest.ranges().size() < set.ranges().size();
        // Nothing is excluded, so [^] would be needed, and PCRE2 reads the ']' there as a member.
        // The dot form matches any character, newlines included.
        if (negated && rest.empty()) return QStringLiteral("(?s:.)");
        QString out = negated ? QStringLiteral("[^") : QStringLiteral("[");
        for (const auto& r : (negated ? rest : set).ranges()) {
            out += hexChar(r.first);
            if (r.second != r.first) {
                // Two neighbours are written side by side, three or more with a dash: a-b becomes
                // ab and a-c stays a-c.
                if (r.second > r.first + 1) out += u'-';
                out += hexChar(r.second);
            }
        }
        return out + u']';
    }

    QString backReference(int n) const
    {
        // The braces keep a digit that follows from joining the number. (a)\1 becomes
        // (a)(?:(?(1)\g{1})), in which the condition has no second branch and so matches nothing
        // when group 1 is unset.
        const QString ref = QStringLiteral("\\g{%1}").arg(n);
        // A group that did not take part matches the empty text.
        return QStringLiteral("(?:(?(%1)%2))").arg(n).arg(m_icase ? QStringLiteral("(?i:%1)").arg(ref) : ref);
    }

    // Annex B octal escape; the first digit has been read.
    char32_t legacyOctal(char32_t first)
    {
        // first must be '0' to '7'; atomEscape() and classAtom() handle 8 and 9 themselves.
        char32_t v = first - '0';
        if (peek() >= '0' && peek() <= '7') {
            v = v * 8 + (take() - '0');
            // A third digit is read only after a first digit up to 3, which keeps the value within
            // one byte: \101 is 65 and \377 is 255, but \400 is \40 followed by a literal 0.
            if (first <= '3' && peek() >= '0' && peek() <= '7') v = v * 8 + (take() - '0');
        }
        return v;
    }

    // \uXXXX (and, with "u", \u{...} and escaped surrogate pairs); `ok` false when absent.
    char32_t unicodeEscape(bool& ok)
    {
        ok = false;
        if (m_unicode && peek() == '{') {
            qsizetype k = i + 1;
            char32_t v = 0;
            while (k < p.size() && isHex(p.at(k).unicode())) {
                v = v * 16 + hexValue(p.at(k).unicode());
                // Checked after each digit, so v is at most 0x10FFFF before the next
                // multiplication and cannot overflow however many digits follow.
                if (v > kMaxCodePoint) fail("code point out of range");
                ++k;
            }
            if (k == i + 1 || k >= p.size() || p.at(k) != u'}') fail("invalid unicode escape");
            i = k + 1;
            ok = true;
            return v;
        }
        // Nothing has been consumed at this point, so without "u" the caller can treat the escape
        // as a literal 'u' and go on with the text behind it.
        if (!(isHex(peek(0)) && isHex(peek(1)) && isHex(peek(2)) && isHex(peek(3)))) return 0;
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v * 16 + hexValue(take());
        ok = true;
        if (isHigh(v) && peek() == '\\' && peek(1) == 'u' && isHex(peek(2)) && isHex(peek(3)) && isHex(peek(4))
            && isHex(peek(5))) {
            char32_t low = 0;
            for (int k = 2; k < 6; ++k) low = low * 16 + hexValue(peek(k));
            if (isLow(low)) {
                // Steps over the second escape, which was only peeked at: backslash, u and four
                // digits.
                i += 6;
                return QChar::surrogateToUcs4(char16_t(v), char16_t(low));
            }
        }
        return v;
    }

    // A character escape shared by atoms and classes; returns false when `e` is none.
    bool characterEscape(char32_t e, char32_t& out)
    {
        switch (e) {
        case 't': out = 9; return true;
        case 'n': out = 10; return true;
        case 'v': out = 11; return true;
        case 'f': out = 12; return true;
        case 'r': out = 13; return true;
        case 'x':
            if (isHex(peek()) && isHex(peek(1))) {
                // The two digits are taken in separate statements because the order of two take()
                // calls within one expression is not fixed. \x41 gives 4 * 16 + 1 = 65.
                out = char32_t(hexValue(take()) * 16);
                out += hexValue(take());
                return true;
            }
            if (m_unicode) fail("invalid hexadecimal escape");
            out = 'x';
            return true;
        case 'u': {
            bool ok = false;
            const char32_t v = unicodeEscape(ok);
            if (ok) {
                out = v;
                return true;
            }
            if (m_unicode) fail("invalid unicode escape");
            out = 'u';
            return true;
        }
        default:
            return false;
        }
    }

    QString atomEscape()
    {
        if (atEnd()) fail("\\ at end of pattern");
        const char32_t e = take();
        if (e >= '1' && e <= '9') {
            // Starts again at the digit already taken and moves a separate index, so i still
            // stands behind the first digit if this proves to be no back reference.
            qsizetype k = i - 1;
            qint64 n = 0;
            while (k < p.size() && isDigit(p.at(k).unicode()) && n < 100000) n = n * 10 + (p.at(k++).unicode() - '0');
            // With two groups \2 is a reference. \12 is not, since 12 exceeds 2, and without "u"
            // it is read as octal: 1 * 8 + 2 = 10, a newline. The digit loop above stops early on
            // long runs, so n stays small enough for an int.
            if (n <= captureCount) {
                i = k;
                return backReference(int(n));
            }
            if (m_unicode) fail("invalid escape");
            if (e >= '8') return literal(e);
            return literal(legacyOctal(e));
        }
        if (e == '0') {
            if (isDigit(peek())) {
                if (m_unicode) fail("invalid decimal escape");
                return literal(legacyOctal(e));
            }
            return literal(0);
        }
        if (e == 'k') {
            // \k is an ordinary k unless "u" is set or the pattern has a named group somewhere,
            // even one further on.
            if (!(m_unicode || hasNamedGroups())) return literal('k');
            if (peek() != '<') fail("invalid named reference");
            const qsizetype close = p.indexOf(u'>', i + 1);
            if (close < 0) fail("invalid named reference");
            const QString name = p.mid(i + 1, close - i - 1);
            // The name is turned into its number here; prescan() has collected all names, so a
            // reference may stand before its group.
            for (const auto& n : names)
                if (n.first == name) {
                    i = close + 1;
                    return backReference(n.second);
                }
            fail("invalid named reference");
        }
        switch (e) {
        case 'd': return emitSet(digitSet());
        case 'D': return emitSet(digitSet().complement());
        case 'w': return emitSet(wordSet(m_unicode && m_icase));
        // The word set must already include U+017F and U+212A with "iu". If they were left in the
        // complement, the case closure in emitSet() would bring s, S, k and K into \W.
        case 'W': return emitSet(wordSet(m_unicode && m_icase).complement());
        case 's': return emitSet(whiteSpaceSet());
        case 'S': return emitSet(whiteSpaceSet().complement());
        case 'c':
            // The remainder gives the control code for either case: 'J' is 74 and 'j' is 106, and
            // both leave 10.
            if (isAsciiLetter(peek())) return literal(take() % 32);
            if (m_unicode) fail("invalid control escape");
            --i; // "\c" without a letter is a backslash followed by "c"
            return literal('\\');
        case 'p':
        case 'P':
            if (m_unicode) fail("property escapes are not supported");
            return literal(e);
        default:
            break;
        }
        char32_t c = 0;
        if (characterEscape(e, c)) return literal(c);
        // With "u" a backslash before any other character is an error; without it the character
        // stands for itself.
        if (m_unicode && !(isSyntaxChar(e) || e == '/')) fail("invalid escape");
        return literal(combineRawSurrogates(e));
    }

    ClassAtom classAtom()
    {
        ClassAtom a;
        const char32_t c = take();
        if (c != '\\') {
            a.c = combineRawSurrogates(c);
            return a;
        }
        if (atEnd()) fail("\\ at end of pattern");
        const char32_t e = take();
        auto setAtom = [&](CharSet s) {
            a.isSet = true;
            a.set = std::move(s);
            return a;
        };
        switch (e) {
        case 'd': return setAtom(digitSet());
        case 'D': return setAtom(digitSet().complement());
        case 'w': return setAtom(wordSet(m_unicode && m_icase));
        case 'W': return setAtom(wordSet(m_unicode && m_icase).complement());
        case 's': return setAtom(whiteSpaceSet());
        case 'S': return setAtom(whiteSpaceSet().complement());
        // Inside a class \b is the backspace character, not a word boundary.
        case 'b': a.c = 8; return a;
        case '-': a.c = '-'; return a;
        case 'c':
            // A class without "u" also accepts a digit or an underscore after \c: \c1 is 49 % 32 =
            // 17.
            if (isAsciiLetter(peek()) || (!m_unicode && (isDigit(peek()) || peek() == '_'))) {
                a.c = take() % 32;
                return a;
            }
            if (m_unicode) fail("invalid class control escape");
            // Hands the 'c' back, so it becomes the next member after the backslash.
            --i;
            a.c = '\\';
            return a;
        case 'k':
            if (m_unicode || hasNamedGroups()) fail("invalid escape in class");
            a.c = 'k';
            return a;
        case 'p':
        case 'P':
            if (m_unicode) fail("property escapes are not supported");
            a.c = e;
            return a;
        default:
            break;
        }
        if (isDigit(e)) {
            if (m_unicode) {
                if (e == '0' && !isDigit(peek())) {
                    a.c = 0;
                    return a;
                }
                fail("invalid class escape");
            }
            // There are no back references inside a class, so a digit is an octal escape, or
            // itself for 8 and 9.
            a.c = e >= '8' ? e : legacyOctal(e);
            return a;
        }
        char32_t v = 0;
        if (characterEscape(e, v)) {
            a.c = v;
            return a;
        }
        if (m_unicode && !(isSyntaxChar(e) || e == '/')) fail("invalid escape");
        a.c = combineRawSurrogates(e);
        return a;
    }

    // Translated classes by their source: the same large classes recur in the patterns
    // that are compiled per call (one per private name).
    static QHash<QString, QString>& classCache()
    {
        static QHash<QString, QString> cache;
        return cache;
    }

    QString characterClass()
    {
        const qsizetype start = i;
        // Both flags are part of the key because they change what a class contains: [k] yields one
        // set without "i", another with it, and a third with "iu".
        const QString flagKey = QString(QChar(m_icase ? u'i' : u'-')) + QChar(m_unicode ? u'u' : u'-');
        const qsizetype close = classEnd(start);
        if (close > 0) {
            const QString key = flagKey + p.mid(start, close - start);
            const auto hit = classCache().constFind(key);
            if (hit != classCache().constEnd()) {
                // A hit skips the parse, so the reading position has to be moved past the ']' by
                // hand.
                i = close;
                return *hit;
            }
            const QString out = parseClassBody();
            // Emptying the whole table keeps it bounded when many different classes pass through.
            // A rejected class never gets this far, since parsing it throws.
            if (classCache().size() > 512) classCache().clear();
            classCache().insert(key, out);
            return out;
        }
        // No closing bracket was found; parsing anyway lets the parser report the error at its own
        // position.
        return parseClassBody();
    }

    // Index just past the "]" that closes the class starting at `from`, or -1.
    qsizetype classEnd(qsizetype from) const
    {
        for (qsizetype k = from; k < p.size(); ++k) {
            if (p.at(k) == u'\\') ++k;
            else if (p.at(k) == u']') return k + 1;
        }
        return -1;
    }

    QString parseClassBody()
    {
        bool negate = false;
        if (peek() == '^') {
            negate = true;
            ++i;
        }
        CharSet set;
        auto addAtom = [&](const ClassAtom& a) {
            if (a.isSet) set.addSet(a.set);
            else set.add(a.c);
        };
        for (;;) {
            if (atEnd()) fail("unterminated character class");
            // An empty class ends here at once. [] then yields an empty set that never matches,
            // and [^] its complement, which matches any character.
            if (peek() == ']') {
                ++i;
                break;
            }
            const ClassAtom a = classAtom();
            // A dash forms a range only when another member follows it. In [a-] it is left for the
            // next round as a literal, and in [-a] it has already been read as the first atom.
            if (peek() == '-' && peek(1) != ']' && peek(1) != kEnd) {
                ++i;
                const ClassAtom b = classAtom();
                // A set cannot be a range endpoint. Without "u" [\d-x] means the digits, a dash
                // and x.
                if (a.isSet || b.isSet) {
                    if (m_unicode) fail("invalid character class range");
                    addAtom(a);
                    set.add('-');
                    addAtom(b);
                } else {
                    if (a.c > b.c) fail("range out of order in character class");
                    set.add(a.c, b.c);
                }
                continue;
            }
            addAtom(a);
        }
        // Case closure must come before negation. For [^a] with "i" the set grows to A and a and
        // then both are excluded; the other way round, the complement would hold A and the closure
        // would bring a back.
        CharSet closed = m_icase ? closeOverCase(set, m_unicode) : set;
        if (negate) closed = closed.complement();
        return emitRaw(closed);
    }

    const QString& p;
    // Next unread UTF-16 unit of p; parsing methods move it forward past what they have
    // translated.
    qsizetype i = 0;
    const bool m_icase;
    const bool m_multiline;
    const bool m_dotAll;
    const bool m_unicode;
};

qsizetype advanceIndex(const QString& s, qsizetype i)
{
    // PCRE2 cannot start inside a surrogate pair, so an empty match steps over a whole one.
    if (i + 1 < s.size() && s.at(i).isHighSurrogate() && s.at(i + 1).isLowSurrogate()) return i + 2;
    // At the end of the text this gives size + 1, which ends the loops that run while pos <=
    // s.size().
    return i + 1;
}

QString nonNullMid(const QString& s, qsizetype start, qsizetype len)
{
    // An empty but non-null string marks a group that matched nothing, as opposed to the null
    // string used for a group that took no part.
    if (len <= 0) return QString(QLatin1String(""));
    return s.mid(start, len);
}

} // namespace

// PCRE2 checks the whole subject at every call; checking it once per operation keeps a
// search with many matches linear.
void EcmaRegex::requireValidUtf16(const QString& s)
{
    const qsizetype n = s.size();
    const char16_t* d = reinterpret_cast<const char16_t*>(s.constData());
    qsizetype k = 0;
    // Alternates between the block scan and single steps. A block holding a surrogate, or a tail
    // shorter than eight, is handled by the code below one character or pair at a time, after
    // which the block scan resumes.
    while (true) {
#if defined(__SSE2__) || defined(_M_X64)
        // Eight characters at a time up to the next surrogate: most texts hold none.
        const __m128i surrogateBits = _mm_set1_epi16(short(0xF800)), surrogate = _mm_set1_epi16(short(0xD800));
        // The bound keeps the load inside the text, and the load itself needs no alignment.
        for (; k + 8 <= n; k += 8) {
            const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + k));
            // Masking with 0xF800 turns every unit from D800 to DFFF into D800: DC12, for
            // instance. One comparison thus finds both halves of a pair.
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(block, surrogateBits), surrogate))) break;
        }
#endif
        if (k >= n) return;
        const char16_t c = d[k];
        if (!QChar::isSurrogate(c)) {
            ++k;
            continue;
        }
        // A high half with no low half behind it, or a low half on its own, falls through to the
        // throw.
        if (QChar::isHighSurrogate(c) && k + 1 < n && QChar::isLowSurrogate(d[k + 1])) {
            k += 2;
            continue;
        }
        throw RegexError("regular expression subject is not valid UTF-16");
    }
}

// Throws RegexError on bad flags or a pattern that cannot be translated or compiled, so an object
// that exists is ready to match.
EcmaRegex::EcmaRegex(const QString& pattern, const QString& flags)
    : m_source(pattern)
{
    bool icase = false, multiline = false, dotAll = false, unicode = false;
    for (const QChar f : flags) {
        bool* slot = nullptr;
        switch (f.unicode()) {
        case 'g': slot = &m_global; break;
        case 'i': slot = &icase; break;
        case 'm': slot = &multiline; break;
        case 's': slot = &dotAll; break;
        case 'u': slot = &unicode; break;
        case 'y': slot = &m_sticky; break;
        default: break;
        }
        // An unknown letter leaves slot null, and a repeated one finds its flag already set, so
        // both "x" and "gg" are rejected.
        if (!slot || *slot)
            throw RegexError(QStringLiteral("invalid regular expression flags \"%1\"").arg(flags).toStdString());
        *slot = true;
    }
    // Stores the flags in a fixed order regardless of how they were given: "mig" is kept as "gim".
    const std::pair<bool, QChar> order[] = {{m_global, u'g'}, {icase, u'i'}, {multiline, u'm'},
                                            {dotAll, u's'},   {unicode, u'u'}, {m_sticky, u'y'}};
    for (const auto& [on, ch] : order)
        if (on) m_flags += ch;

    Translator t(pattern, icase, multiline, dotAll, unicode);
    const QString translated = t.run();
    m_captureCount = t.captureCount;
    m_names = t.names;
    // No pattern options are passed, since the translated text already carries the effect of the
    // flags.
    m_re = QRegularExpression(translated);
    if (!m_re.isValid())
        throw RegexError(QStringLiteral("invalid regular expression /%1/: %2")
                             .arg(pattern, m_re.errorString())
                             .toStdString());
    // Captures and back references are addressed by number, so the translator's count has to agree
    // with the one PCRE2 arrived at; a difference would make toMatch() read the wrong groups.
    if (m_re.captureCount() != m_captureCount)
        throw RegexError(QStringLiteral("regular expression /%1/: group count mismatch").arg(pattern).toStdString());
    // Compiles and optimises now instead of during the first matches.
    m_re.optimize();
}

QRegularExpressionMatch EcmaRegex::rawMatchAt(const QString& s, qsizetype from, bool sticky) const
{
    // Without its own check PCRE2 relies on the caller: the text must be valid UTF-16, and from
    // must not lie between the halves of a pair.
    QRegularExpression::MatchOptions options = QRegularExpression::DontCheckSubjectStringMatchOption;
    if (sticky) options |= QRegularExpression::AnchorAtOffsetMatchOption;
    QRegularExpressionMatch m = m_re.match(s, from, QRegularExpression::NormalMatch, options);
    // Giving up, for example at the match limit, is reported as an error and not as "no match",
    // which would give the caller a wrong answer.
    if (!m.isValid())
        throw RegexError(QStringLiteral("regular expression /%1/ failed to match (match limit or invalid text)")
                             .arg(m_source)
                             .toStdString());
    return m;
}

std::optional<EcmaMatch> EcmaRegex::matchAt(const QString& s, qsizetype from, bool sticky) const
{
    // from may equal the length, where an empty match is still possible.
    if (from < 0 || from > s.size()) return std::nullopt;
    const QRegularExpressionMatch m = rawMatchAt(s, from, sticky);
    if (!m.hasMatch()) return std::nullopt;
    return toMatch(m, s);
}

EcmaMatch EcmaRegex::toMatch(const QRegularExpressionMatch& m, const QString& s) const
{
    EcmaMatch out;
    out.index = m.capturedStart(0);
    out.length = m.capturedLength(0);
    out.groups.reserve(m_captureCount + 1);
    for (int g = 0; g <= m_captureCount; ++g) {
        const qsizetype start = m.capturedStart(g);
        // A negative start means the group took no part. It gets a null string, while one that
        // matched empty text gets a non-null empty one.
        out.groups.append(start < 0 ? QString() : nonNullMid(s, start, m.capturedLength(g)));
    }
    for (const auto& [name, index] : m_names) out.named.insert(name, out.groups.at(index));
    return out;
}

bool EcmaRegex::test(const QString& s, Subject subject) const
{
    if (subject == Subject::check) requireValidUtf16(s);
    // Starts at 0 on each call; no position is remembered between calls, even for a sticky or
    // global expression.
    return rawMatchAt(s, 0, m_sticky).hasMatch();
}

std::optional<EcmaMatch> EcmaRegex::exec(const QString& s, qsizetype from) const
{
    requireValidUtf16(s);
    // The text has just been checked, so a low half here always ends a pair and the next index is
    // the start of a character.
    if (from > 0 && from < s.size() && s.at(from).isLowSurrogate()) ++from; // never inside a pair
    return matchAt(s, from, m_sticky);
}

QList<EcmaMatch> EcmaRegex::matchAll(const QString& s) const
{
    requireValidUtf16(s);
    QList<EcmaMatch> out;
    qsizetype pos = 0;
    // Runs on whether or not "g" was given. With "y" each match must begin at pos, so the first
    // gap ends the list.
    while (pos <= s.size()) {
        auto m = matchAt(s, pos, m_sticky);
        if (!m) break;
        // An empty match has to move on by a character or it would be found forever. a* on "baa"
        // yields an empty match at 0, then "aa" from 1, then an empty one at 3, and pos becomes 4.
        // It is computed before m is moved into the list.
        pos = m->length == 0 ? advanceIndex(s, m->end()) : m->end();
        out.append(std::move(*m));
    }
    return out;
}

QString EcmaRegex::expandReplacement(const QString& r, const QString& s, const EcmaMatch& m) const
{
    QString out;
    out.reserve(r.size());
    const qsizetype n = r.size();
    for (qsizetype k = 0; k < n; ++k) {
        const QChar c = r.at(k);
        // A '$' with nothing behind it is plain text.
        if (c != u'$' || k + 1 >= n) {
            out += c;
            continue;
        }
        const QChar d = r.at(k + 1);
        if (d == u'$') {
            out += u'$';
            ++k;
        } else if (d == u'&') {
            out += m.captured(0);
            ++k;
        } else if (d == u'`') {
            out += s.left(m.index);
            ++k;
        } else if (d == u'\'') {
            out += s.mid(m.end());
            ++k;
        } else if (d.unicode() >= '0' && d.unicode() <= '9') {
            int digits = (k + 2 < n && r.at(k + 2).unicode() >= '0' && r.at(k + 2).unicode() <= '9') ? 2 : 1;
            int index = d.unicode() - '0';
            if (digits == 2) index = index * 10 + (r.at(k + 2).unicode() - '0');
            // Two digits are preferred if such a group exists. With five groups $12 means group 1
            // followed by a literal 2.
            if (digits == 2 && index > m_captureCount) {
                digits = 1;
                index = d.unicode() - '0';
            }
            // A group that took no part adds nothing. A number without a group, $0 included, is
            // copied as written.
            if (index >= 1 && index <= m_captureCount) out += m.captured(index);
            else out += r.mid(k, 1 + digits);
            // Moves to the last digit; the loop's own step then goes past it.
            k += digits;
        } else if (d == u'<' && !m_names.isEmpty()) {
            const qsizetype close = r.indexOf(u'>', k + 2);
            // Without a closing '>' the two characters are text, and scanning continues right
            // behind them.
            if (close < 0) {
                out += QStringLiteral("$<");
                ++k;
            } else {
                // An unknown name, like a group that took no part, adds nothing.
                out += m.named.value(r.mid(k + 2, close - k - 2));
                k = close;
            }
        } else {
            // Not a reference: the '$' is kept and the next character is looked at on its own in
            // the next round.
            out += u'$';
        }
    }
    return out;
}

QString EcmaRegex::replace(const QString& s, const QString& replacement, Subject subject) const
{
    return replace(s, [&](const EcmaMatch& m) { return expandReplacement(replacement, s, m); }, subject);
}

QString EcmaRegex::replace(const QString& s, const std::function<QString(const EcmaMatch&)>& fn, Subject subject) const
{
    // Copies all groups into an EcmaMatch for each match, which fn needs. Callers of
    // replaceInPlace() can instead read captures on demand and append straight to the output.
    return replaceInPlace(s, [&](const EcmaMatchRef& m, QString& out) {
        EcmaMatch match;
        match.index = m.index();
        match.length = m.length();
        match.groups.reserve(m_captureCount + 1);
        for (int g = 0; g <= m_captureCount; ++g) match.groups.append(m.captured(g));
        for (const auto& [name, index] : m_names) match.named.insert(name, match.groups.at(index));
        out += fn(match);
    }, subject);
}

QString EcmaMatchRef::captured(int i) const
{
    const qsizetype start = m_raw.capturedStart(i);
    if (start < 0) return QString();
    return nonNullMid(m_subject, start, m_raw.capturedLength(i));
}

QString EcmaRegex::replaceInPlace(const QString& s, FunctionRef<void(const EcmaMatchRef&, QString&)> fn, Subject subject,
                                  StartHint hint) const
{
    if (subject == Subject::check) requireValidUtf16(s);
    // A sticky match must begin exactly at pos, so a hint that moves pos forward would change the
    // result.
    if (m_sticky) hint = nullptr;
    // Matches are taken one by one, as matchAll finds them; the text is copied only once one is found.
    QString out;
    qsizetype last = 0;
    qsizetype pos = 0;
    bool found = false;
    while (pos <= s.size()) {
        if (hint) {
            // The hint names the next position at which a match could start, or a negative value
            // if there is none. It must not go backwards or skip a possible match, because the
            // text it passes over is never searched.
            pos = hint(s, pos);
            if (pos < 0) break;
        }
        const QRegularExpressionMatch raw = rawMatchAt(s, pos, m_sticky);
        if (!raw.hasMatch()) break;
        const EcmaMatchRef m(raw, s);
        const qsizetype index = m.index();
        const qsizetype end = m.end();
        if (!found) {
            out.reserve(s.size() + 16);
            found = true;
        }
        // Copies the text between the previous match and this one; the view avoids a temporary
        // string.
        out += QStringView(s).mid(last, index - last);
        fn(m, out);
        last = end;
        if (!m_global) break;
        // After an empty match the character stepped over is not lost: last stays at end, so it is
        // copied with the next gap or the tail.
        pos = end == index ? advanceIndex(s, end) : end;
    }
    if (!found) return s;
    out += QStringView(s).mid(last);
    return out;
}

QStringList EcmaRegex::split(const QString& s) const
{
    requireValidUtf16(s);
    const qsizetype size = s.size();
    // Empty text gives no pieces if the separator can match it, and otherwise one empty piece.
    if (size == 0) return matchAt(s, 0, true) ? QStringList() : QStringList{s};
    QStringList out;
    // p is where the current piece begins and q where the next separator is looked for; they
    // differ only after an empty match at the start of a piece.
    qsizetype p = 0;
    qsizetype q = 0;
    while (q < size) {
        // The first position at or after q where a sticky match succeeds is where the
        // leftmost search finds one.
        const auto z = matchAt(s, q, false);
        // A separator found at the very end of the text splits nothing off.
        if (!z || z->index >= size) break;
        const qsizetype e = std::min(z->end(), size);
        // An empty match at the start of a piece would split off nothing, so the search moves on
        // by one character. With an empty pattern "ab" skips 0, splits at 1 into "a", skips again
        // and leaves "b".
        if (e == p) {
            q = advanceIndex(s, z->index);
            continue;
        }
        out.append(nonNullMid(s, p, z->index - p));
        // Captures are placed between the pieces: "a1b" split by (\d) gives a, 1, b. A group that
        // took no part adds a null string.
        for (int g = 1; g <= m_captureCount; ++g) out.append(z->groups.at(g));
        p = e;
        q = p;
    }
    // The rest is appended even when empty, so "a," split at the comma gives "a" and an empty
    // piece.
    out.append(nonNullMid(s, p, size - p));
    return out;
}

// Puts a backslash before syntax characters and '/', which are exactly the ones accepted with "u"
// as well. A dash is left alone, so the result is meant for use outside a class.
QString EcmaRegex::escape(const QString& text)
{
    QString out;
    out.reserve(text.size() * 2);
    for (const QChar c : text) {
        if (c.unicode() < 128 && (isSyntaxChar(c.unicode()) || c == u'/')) out += u'\\';
        out += c;
    }
    return out;
}
