#include "engines/singbox_observation.h"

#include <QRegularExpression>
#include <algorithm>
#include <array>
#include <bit>
#include <string_view>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "core/swallowed.h"
#include "core/ecma_regex.h"

namespace {

const EcmaRegex& outboundTagRe()
{
    static const EcmaRegex re(QStringLiteral("outbound[/.][\\w_-]+\\[([^\\]\\n]+)\\]"), QStringLiteral("i"));
    return re;
}

const EcmaRegex& sniRe()
{
    static const EcmaRegex re(QStringLiteral("(?:server_name|sni|servername)[=:\\s]+([a-z0-9][a-z0-9.\\-_]{0,127})"),
                              QStringLiteral("i"));
    return re;
}

const EcmaRegex& trailingNumberRe()
{
    static const EcmaRegex re(QStringLiteral("(\\d+)\\s*$"));
    return re;
}

// How often engine lines hold an ASCII character: digits and blanks often, then the letters
// by their frequency in English; anything else counts as rare.
constexpr std::array<quint8, 128> kCharRank = [] {
    std::array<quint8, 128> rank{};
    rank.fill(255);
    constexpr char common[] = "0123456789 etaoinsrhldcumfpgwybvkxjqz";
    for (quint8 k = 0; common[k]; ++k) rank[uchar(common[k])] = k;
    return rank;
}();

// A search for the word looks first for its rarest character.
qsizetype anchorOf(QStringView word)
{
    qsizetype best = 0;
    int bestRank = -1;
    for (qsizetype k = 0; k < word.size(); ++k) {
        const char16_t c = word[k].unicode();
        const int rank = c < 128 ? kCharRank[c] : 255;
        if (rank > bestRank) {
            best = k;
            bestRank = rank;
        }
    }
    return best;
}

bool containsWord(QStringView text, QStringView word)
{
    const qsizetype anchor = anchorOf(word);
    const QChar c = word[anchor];
    const qsizetype last = text.size() - word.size() + anchor; // the anchor of the last place the word fits
    for (qsizetype i = text.indexOf(c, anchor); i >= 0 && i <= last; i = text.indexOf(c, i + 1))
        if (text.mid(i - anchor, word.size()) == word) return true;
    return false;
}

bool containsAny(QStringView text, std::initializer_list<QStringView> words)
{
    return std::any_of(words.begin(), words.end(), [&](QStringView w) { return containsWord(text, w); });
}

// QString::toLower in one pass. Outside ASCII a character of the Basic Multilingual Plane
// lowers to the single character QChar::toLower gives, except U+0130, which lowers to two
// ("i" and U+0307): that one, and surrogate pairs, take QString::toLower itself.
QString lowerCase(const QString& s)
{
    const char16_t* d = QStringView(s).utf16();
    const qsizetype n = s.size();
    QString out(n, Qt::Uninitialized);
    char16_t* o = reinterpret_cast<char16_t*>(out.data());
    for (qsizetype k = 0; k < n; ++k) {
        const char16_t c = d[k];
        if (c < 128) {
            o[k] = c >= u'A' && c <= u'Z' ? char16_t(c | 0x20) : c;
            continue;
        }
        if (c == 0x0130 || QChar::isSurrogate(c)) return s.toLower();
        o[k] = char16_t(QChar::toLower(char32_t(c)));
    }
    return out;
}

bool isEcmaSpace(char16_t c)
{
    switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

// Without regular-expression white space (and line terminators) at either end, as
// String.prototype.trim gives it.
QString trimmedEcma(const QString& s)
{
    qsizetype a = 0, b = s.size();
    while (a < b && isEcmaSpace(s.at(a).unicode())) ++a;
    while (b > a && isEcmaSpace(s.at(b - 1).unicode())) --b;
    return (a == 0 && b == s.size()) ? s : s.mid(a, b - a);
}

// `lower`: the line in lower case, where a tag's "outbound" stands too.
std::optional<QString> rawOutboundTag(const QString& line, const QString& lower)
{
    if (!containsWord(lower, u"outbound")) return std::nullopt;
    const auto m = outboundTagRe().exec(line);
    if (!m) return std::nullopt;
    const QString tag = trimmedEcma(m->captured(1));
    if (tag.isEmpty() || tag.size() > 64) return std::nullopt;
    return tag;
}

std::optional<QString> channelTag(const std::optional<QString>& raw)
{
    if (!raw || isServiceOutboundTag(*raw) || raw->toLower() == QLatin1String("proxy")) return std::nullopt;
    return raw;
}

std::optional<QString> extractSni(const QString& lower)
{
    if (!containsWord(lower, u"sni") && !containsWord(lower, u"server")) return std::nullopt;
    const auto m = sniRe().exec(lower);
    if (!m) return std::nullopt;
    const QString sni = trimmedEcma(m->captured(1));
    if (!sni.contains(u'.') || sni.contains(u'/') || sni.contains(u'\\')) return std::nullopt;
    return sni;
}

bool isMissingLibraryLine(const QString& text)
{
    return containsAny(text, {u".dll", u"failed to load", u"loadlibrary", u"load library", u"not be found", u"cannot find",
                              u"no such file"});
}

bool isQuietLevel(const std::optional<QString>& level)
{
    return level == QLatin1String("info") || level == QLatin1String("debug") || level == QLatin1String("trace");
}

bool isBenignLogLevel(const QString& line)
{
    const std::optional<QString> level = engineLineLevel(line);
    return isQuietLevel(level) || level == QLatin1String("warn");
}

// The route's own connection tag, or one of our inbounds' tags as older versions used. A
// line under another inbound is some other engine's (a server's log pasted or mixed in).
bool reportedForRoutedConnection(const QString& line, const QSet<QString>& ownInbounds)
{
    static const QRegularExpression re(QStringLiteral("(?:^|[\\s\\]])(?:(connection)|inbound/[\\w-]+\\[([^\\]\\n]*)\\]): "));
    if (!containsWord(line, u"connection") && !containsWord(line, u"inbound/")) return false;
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch()) return false;
    if (!m.captured(1).isEmpty()) return true;
    return ownInbounds.contains(m.captured(2).trimmed());
}

// The words lineKind asks the lower-case line about, each by its bit.
namespace word {
enum : quint32 {
    connectionEstats = 1u << 0,
    realityVerificationFailed = 1u << 1,
    realityHandshakeFailed = 1u << 2,
    dialTcp = 1u << 3,
    dialColon = 1u << 4,
    connectColon = 1u << 5,
    connectionRefused = 1u << 6,
    activelyRefused = 1u << 7,
    rejectedRu = 1u << 8,
    ioTimeout = 1u << 9,
    noRouteToHost = 1u << 10,
    networkUnreachable = 1u << 11,
    tlsColonHandshake = 1u << 12,
    tlsHandshake = 1u << 13,
    error = 1u << 14,
    fail = 1u << 15,
    eof = 1u << 16,
    tlsFailedToVerify = 1u << 17,
    x509 = 1u << 18,
    tlsConnect = 1u << 19,
    spaceOk = 1u << 20,
    done = 1u << 21,
    established = 1u << 22,
    tcpOpen = 1u << 23,
    tcpDial = 1u << 24,
    tcpConnect = 1u << 25,
    refused = 1u << 26,
    timeout = 1u << 27,
};
}

// In bit order.
constexpr std::u16string_view kKindWords[] = {
    u"connectionestats", u"reality verification failed", u"reality handshake failed", u"dial tcp", u"dial:", u"connect:",
    u"connection refused", u"actively refused", u"отверг запрос", u"i/o timeout", u"no route to host",
    u"network is unreachable", u"tls: handshake", u"tls handshake", u"error", u"fail", u"eof",
    u"tls: failed to verify certificate", u"x509: ", u"tls connect", u" ok", u"done", u"established", u"tcp open",
    u"tcp dial", u"tcp connect", u"refused", u"timeout",
};
static_assert(std::size(kKindWords) <= 32);

// The kind words by the five low bits of their first two characters (a few pairs share an
// entry: every candidate is compared in full).
const std::array<quint32, 1024>& kindWordsByPair()
{
    static const std::array<quint32, 1024> table = [] {
        std::array<quint32, 1024> t{};
        for (size_t w = 0; w < std::size(kKindWords); ++w)
            t[((kKindWords[w][0] & 0x1f) << 5) | (kKindWords[w][1] & 0x1f)] |= quint32(1) << w;
        return t;
    }();
    return table;
}

// Which kind words the text holds, found in one pass.
quint32 kindWordsIn(QStringView text)
{
    const std::array<quint32, 1024>& byPair = kindWordsByPair();
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    quint32 found = 0;
    for (qsizetype i = 0; i + 1 < n; ++i) {
        quint32 candidates = byPair[((d[i] & 0x1f) << 5) | (d[i + 1] & 0x1f)] & ~found;
        if (!candidates) [[likely]]
            continue;
        for (; candidates; candidates &= candidates - 1) {
            const int w = std::countr_zero(candidates);
            const std::u16string_view word = kKindWords[w];
            if (qsizetype(word.size()) <= n - i && std::u16string_view(d + i, word.size()) == word) found |= quint32(1) << w;
        }
    }
    return found;
}

std::optional<SingboxLogObservationKind> lineKind(const QString& l, bool& refusedOut)
{
    using Kind = SingboxLogObservationKind;
    const quint32 w = kindWordsIn(l);
    const auto any = [w](quint32 words) { return (w & words) != 0; };
    if (any(word::connectionEstats)) return Kind::tlsFragmentUnsupported;
    if (any(word::realityVerificationFailed | word::realityHandshakeFailed)) return Kind::realityFail;
    const bool dial = any(word::dialTcp | word::dialColon | word::connectColon);
    const bool refused = any(word::connectionRefused | word::activelyRefused | word::rejectedRu);
    if (dial && (refused || any(word::ioTimeout | word::noRouteToHost | word::networkUnreachable))) {
        refusedOut = refused;
        return Kind::tcpTimeout;
    }
    if (any(word::tlsColonHandshake | word::tlsHandshake) && any(word::error | word::fail | word::eof)) return Kind::tlsFail;
    if (any(word::tlsFailedToVerify | word::x509)) return Kind::tlsFail;
    if (any(word::tlsHandshake | word::tlsConnect) && any(word::spaceOk | word::done | word::established))
        return Kind::tlsHandshakeOk;
    if (any(word::tcpOpen | word::tcpDial | word::tcpConnect)) {
        if (any(word::error | word::fail | word::refused | word::timeout)) return std::nullopt;
        return Kind::tcpDial;
    }
    return std::nullopt;
}

// ASCII letters in lower case, and the two other characters whose lower case is one
// (U+0130 begins "i" + U+0307, the Kelvin sign is "k"); the rest stays as it is.
char16_t foldedForWords(char16_t c)
{
    if (c >= u'A' && c <= u'Z') return char16_t(c | 0x20);
    if (c == 0x0130) return u'i';
    if (c == 0x212A) return u'k';
    return c;
}

bool foldedStartsWith(const char16_t* d, qsizetype n, QLatin1StringView word)
{
    if (n < word.size()) return false;
    for (qsizetype k = 0; k < word.size(); ++k)
        if (foldedForWords(d[k]) != char16_t(word[k].unicode())) return false;
    return true;
}

// The words without which no rule of lineKind matches, each with the place of a pair of its
// characters that engine lines seldom hold.
struct GateWord {
    QLatin1StringView text;
    qsizetype pair;
};
constexpr GateWord kGateWords[] = {
    {QLatin1StringView("connect:"), 6}, {QLatin1StringView("dial"), 1}, {QLatin1StringView("estats"), 4},
    {QLatin1StringView("reality"), 5},  {QLatin1StringView("tls"), 0},  {QLatin1StringView("tcp "), 1},
    {QLatin1StringView("x509"), 0},
};

// Five bits of a character, the same for both cases of an ASCII letter; the two other
// characters whose lower case is an ASCII letter count as that letter.
quint32 pairBits(char16_t c) { return (c < 128 ? c : foldedForWords(c)) & 0x1f; }

// The gate words by the five bits of each character of their pair (a few pairs share an entry:
// every candidate is compared in full).
const std::array<quint8, 1024>& gateWordsByPair()
{
    static const std::array<quint8, 1024> table = [] {
        std::array<quint8, 1024> t{};
        for (size_t w = 0; w < std::size(kGateWords); ++w) {
            const GateWord& g = kGateWords[w];
            t[(pairBits(g.text[g.pair].unicode()) << 5) | pairBits(g.text[g.pair + 1].unicode())] |= quint8(1u << w);
        }
        return t;
    }();
    return table;
}
static_assert(std::size(kGateWords) <= 8);

// Whether a gate word stands where its pair begins at `at` (a pair of the line there).
bool gateWordAt(const char16_t* d, qsizetype n, qsizetype at)
{
    for (quint32 candidates = gateWordsByPair()[(pairBits(d[at]) << 5) | pairBits(d[at + 1])]; candidates;
         candidates &= candidates - 1) {
        const GateWord& g = kGateWords[std::countr_zero(candidates)];
        const qsizetype start = at - g.pair;
        if (start >= 0 && foldedStartsWith(d + start, n - start, g.text)) return true;
    }
    return false;
}

// Whether a gate word's pair begins at one of [from, to), character by character.
bool gateWordInPairs(const char16_t* d, qsizetype n, qsizetype from, qsizetype to)
{
    const std::array<quint8, 1024>& byPair = gateWordsByPair();
    quint32 previous = pairBits(d[from]);
    for (qsizetype i = from + 1; i <= to; ++i) {
        const quint32 current = pairBits(d[i]);
        const quint32 key = (previous << 5) | current;
        previous = current;
        if (byPair[key] && gateWordAt(d, n, i - 1)) [[unlikely]]
            return true;
    }
    return false;
}

// Whether the line holds one of the gate words ("connectionestats", "reality …", "dial …",
// "connect:", "tls …", "x509: ", "tcp …"), compared as the lower-case line would be. No copy:
// most engine lines tell nothing and end here.
bool mayTellSomething(QStringView line)
{
    const char16_t* d = line.utf16();
    const qsizetype n = line.size();
    if (n < 2) return false;
    qsizetype i = 0;
#if defined(__SSE2__) || defined(_M_X64)
    // Eight pairs at a time, each compared with the gate words' pairs ("t:", "ts", "ty",
    // "tl", "ia", "cp", "x5"), letters in either case. An ASCII character with bit 5 set is
    // itself; one without becomes another, so a few more pairs go on to the full comparison,
    // as with the table. A block with a character beyond ASCII goes by the table.
    const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi16(v, _mm_set1_epi16(c)); };
    const __m128i beyondAscii = _mm_set1_epi16(short(0xff80)), bit5 = _mm_set1_epi16(0x20), zero = _mm_setzero_si128();
    for (; i + 9 <= n; i += 8) {
        const __m128i rawA = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        const __m128i rawB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i + 1));
        if (_mm_movemask_epi8(_mm_cmpeq_epi16(_mm_and_si128(_mm_or_si128(rawA, rawB), beyondAscii), zero)) != 0xffff) {
            if (gateWordInPairs(d, n, i, i + 8)) return true;
            continue;
        }
        const __m128i a = _mm_or_si128(rawA, bit5), b = _mm_or_si128(rawB, bit5);
        const __m128i afterT = _mm_or_si128(_mm_or_si128(is(b, ':'), is(b, 's')), _mm_or_si128(is(b, 'y'), is(b, 'l')));
        const __m128i pairs = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(is(a, 't'), afterT), _mm_and_si128(is(a, 'i'), is(b, 'a'))),
            _mm_or_si128(_mm_and_si128(is(a, 'c'), is(b, 'p')), _mm_and_si128(is(a, 'x'), is(b, '5'))));
        // Two bits a lane.
        for (unsigned mask = unsigned(_mm_movemask_epi8(pairs)); mask;) {
            const int lane = std::countr_zero(mask) >> 1;
            if (gateWordAt(d, n, i + lane)) return true;
            mask &= ~(3u << (2 * lane));
        }
    }
#endif
    return i + 1 < n && gateWordInPairs(d, n, i, n - 1);
}

// Where the colour pattern of withoutColourCodes matches: ESC "[" digits-or-";" "m", or
// "[" one or more digits-or-";" "m".
bool hasColourCode(QStringView line)
{
    const char16_t* d = line.utf16();
    const qsizetype n = line.size();
    for (qsizetype i = line.indexOf(u'['); i >= 0; i = line.indexOf(u'[', i + 1)) {
        qsizetype k = i + 1;
        while (k < n && ((d[k] >= u'0' && d[k] <= u'9') || d[k] == u';')) ++k;
        if (k < n && d[k] == u'm' && (k > i + 1 || (i > 0 && d[i - 1] == 0x1b))) return true;
    }
    return false;
}

std::optional<SingboxLogObservation> parseLine(const QString& rawLine, const QSet<QString>& ownInbounds)
{
    if (rawLine.isEmpty()) return std::nullopt;
    const QString line = withoutColourCodes(rawLine);
    if (!mayTellSomething(line)) return std::nullopt;
    // Text the patterns below cannot take fails here, whatever the line says.
    EcmaRegex::requireValidUtf16(line);
    const QString l = lowerCase(line);
    // Most lines tell nothing: the kind first, the tag and the rest only for a line that tells one.
    SingboxLogObservation obs;
    const std::optional<SingboxLogObservationKind> kind = lineKind(l, obs.refused);
    if (!kind) return std::nullopt;
    obs.kind = *kind;
    const auto raw = rawOutboundTag(line, l);
    obs.node = raw && !isServiceOutboundTag(*raw);
    obs.tag = channelTag(raw);
    obs.sni = extractSni(l);
    obs.routed = !(raw && isServiceOutboundTag(*raw)) && reportedForRoutedConnection(line, ownInbounds);
    return obs;
}

} // namespace

QString singboxLogObservationKindName(SingboxLogObservationKind kind)
{
    switch (kind) {
    case SingboxLogObservationKind::tcpDial: return QStringLiteral("tcpDial");
    case SingboxLogObservationKind::tlsHandshakeOk: return QStringLiteral("tlsHandshakeOk");
    case SingboxLogObservationKind::realityFail: return QStringLiteral("realityFail");
    case SingboxLogObservationKind::tcpTimeout: return QStringLiteral("tcpTimeout");
    case SingboxLogObservationKind::tlsFail: return QStringLiteral("tlsFail");
    case SingboxLogObservationKind::tlsFragmentUnsupported: return QStringLiteral("tlsFragmentUnsupported");
    }
    return {};
}

QString toString(SingboxLogObservationKind kind)
{
    return QStringLiteral("SingboxLogObservationKind.") + singboxLogObservationKindName(kind);
}

QString SingboxLogObservation::toString() const
{
    QString s = QStringLiteral("SingboxObs(") + ::toString(kind) + QStringLiteral(" tag=")
        + tag.value_or(QStringLiteral("null")) + QStringLiteral(" sni=") + sni.value_or(QStringLiteral("null"));
    if (node) s += QStringLiteral(" node");
    if (refused) s += QStringLiteral(" refused");
    if (routed) s += QStringLiteral(" routed");
    return s + u')';
}

bool isServiceOutboundTag(const QString& tag)
{
    const QString t = tag.trimmed().toLower();
    return t == QLatin1String("direct") || t == QLatin1String("block") || t == QLatin1String("dns-out")
        || t == QLatin1String("tun-in") || t == QLatin1String("mixed-in") || t == QLatin1String("to-xray");
}

std::optional<SingboxLogObservation> parseSingboxLine(const QString& line, const QSet<QString>& ownInbounds)
{
    try {
        return parseLine(line, ownInbounds);
    } catch (const RegexError& e) {
        swallowed(QStringLiteral("разбор строки sing-box"), e);
        return std::nullopt;
    }
}

QSet<QString> configInboundTags(const Json& config)
{
    QSet<QString> tags;
    if (!config.is_object()) return tags;
    const auto inbounds = config.find("inbounds");
    if (inbounds == config.end() || !inbounds->is_array()) return tags;
    int index = 0;
    for (const Json& inbound : *inbounds) {
        const QString tag = jsonString(inbound, "tag").trimmed();
        tags.insert(tag.isEmpty() ? QString::number(index) : tag);
        ++index;
    }
    return tags;
}

std::optional<int> parseServerIdxFromTag(const std::optional<QString>& tag)
{
    if (!tag) return std::nullopt;
    try {
        const auto m = trailingNumberRe().exec(*tag);
        if (!m) return std::nullopt;
        QString digits = m->captured(1);
        while (digits.size() > 1 && digits.startsWith(u'0')) digits.remove(0, 1);
        if (digits.size() > 3) return std::nullopt; // 1000 or more
        const int n = digits.toInt();
        if (n < 1 || n > 999) return std::nullopt;
        return n - 1;
    } catch (const RegexError& e) {
        swallowed(QStringLiteral("номер сервера из тега"), e);
        return std::nullopt;
    }
}

bool isAccessDeniedLine(const QString& text)
{
    return containsAny(text, {u"access is denied", u"operation not permitted", u"отказано в доступе", u"отказано в праве"});
}

bool isPortInUseLine(const QString& text)
{
    return containsAny(text, {u"address already in use", u"only one usage of each socket address",
                              u"одно использование адреса сокета", u"занят другой программой"});
}

bool isPortExcludedLine(const QString& text)
{
    return containsAny(text, {u"forbidden by its access permissions", u"запрещенным правами доступа",
                              u"запрещённым правами доступа"});
}

bool isAdapterBusyLine(const QString& text)
{
    if (isMissingLibraryLine(text) || isPortInUseLine(text) || isPortExcludedLine(text)) return false;
    // A slow adapter start ("open tun interface take too much time") is only a warning: the
    // engine goes on waiting for the adapter, nobody else holds it.
    if (containsAny(text, {u"already exists", u"being used by another", u"configure tun interface: file exists"})) return true;
    if (text.contains(QLatin1String("in use")) && containsAny(text, {u"tun", u"adapter"})) return true;
    return text.contains(QLatin1String("wintun")) && text.contains(QLatin1String("fatal"));
}

QString withoutColourCodes(const QString& line)
{
    if (!hasColourCode(line)) return line;
    // Without its ESC byte a sequence keeps at least one number ("[0m"): a bracket that
    // opens a tag starting with "m" ("inbound/mixed[mixed-in]") is no colour code.
    static const QRegularExpression colour(QStringLiteral("\\x1b\\[[0-9;]*m|\\[[0-9;]+m"));
    QString s = line;
    return s.remove(colour);
}

std::optional<QString> engineLineLevel(const QString& line)
{
    static const QRegularExpression keyed(QStringLiteral("\\blevel=(\\w+)"), QRegularExpression::CaseInsensitiveOption);
    // The first level word that stands alone or before "[": sing-box prints the level
    // ahead of the message, after any time stamp, syslog or wrapper prefix.
    static const QRegularExpression word(
        QStringLiteral("(?:^|[\\s\\]|:])(trace|debug|info|warn|warning|error|fatal|panic)(?=\\[|\\s|:|$)"),
        QRegularExpression::CaseInsensitiveOption);
    const QString clean = withoutColourCodes(line);
    QRegularExpressionMatch m = keyed.match(clean);
    if (!m.hasMatch()) m = word.match(clean);
    if (!m.hasMatch()) return std::nullopt;
    const QString level = m.captured(1).toLower();
    if (level == QLatin1String("warning")) return QStringLiteral("warn");
    return level;
}

std::optional<QString> summariseEngineLines(const QStringList& rawLines)
{
    if (rawLines.isEmpty()) return std::nullopt;
    QStringList lines;
    lines.reserve(rawLines.size());
    for (const QString& line : rawLines) lines << withoutColourCodes(line);
    for (qsizetype k = lines.size() - 1; k >= 0; --k)
        if (isAccessDeniedLine(lines.at(k).toLower())) return kNeedsAdminMarker;
    for (qsizetype k = lines.size() - 1; k >= 0; --k) {
        if (isQuietLevel(engineLineLevel(lines.at(k)))) continue;
        if (isAdapterBusyLine(lines.at(k).toLower())) return kAdapterBusyMarker;
    }
    // A Go panic: its message, not the stack under it.
    for (qsizetype k = lines.size() - 1; k >= 0; --k) {
        const QString trimmed = lines.at(k).trimmed();
        if (trimmed.startsWith(QLatin1String("panic: "))) return trimmed;
    }
    for (qsizetype k = lines.size() - 1; k >= 0; --k)
        if (!isQuietLevel(engineLineLevel(lines.at(k))) && lines.at(k).toLower().contains(QLatin1String("fatal")))
            return lines.at(k);
    for (qsizetype k = lines.size() - 1; k >= 0; --k)
        if (!isBenignLogLevel(lines.at(k))) return lines.at(k);
    return std::nullopt;
}
