/*
 * Masks private data in engine log lines, stack frames, error details, crash excerpts and report
 * JSON. An entry point checks that the text is valid UTF-16, and the text then passes through a
 * chain of rules held in a Redacted, whose Signs let a rule be skipped when no match is possible.
 * Ordinary lines get the full chain ending in the host and id scanners; lines that look like Go
 * stack frames get a narrower one that spares code symbols. The private names and node hosts come
 * from a RedactionContext. When a regular expression fails, the masked text is replaced by a mark
 * as a whole.
 */
#include "privacy/report_redaction.h"

#include <QCryptographicHash>
#include <QVarLengthArray>
#include <QSet>
#include <array>
#include <bit>
#include <cctype>
#include <memory>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "platform/platform.h"
#include "core/swallowed.h"
#include "core/ecma_regex.h"

using namespace redaction;

// isOwn of a host already in lower case.
static bool isOwnLower(const QString& h);

namespace {

// Letters and digits of most scripts (⟨L⟩), and the same without digits (⟨A⟩).
QString withClasses(const char* pattern)
{
    static const QString letters = QStringLiteral(
        "0-9A-Za-z\\u00AA\\u00B5\\u00BA\\u00C0-\\u00D6\\u00D8-\\u00F6\\u00F8-\\u1FFF\\u2C00-\\u2FFF\\u3040-\\uD7FF"
        "\\uF900-\\uFDFF\\uFE70-\\uFEFC");
    // Drops the leading "0-9", so a top-level label of ⟨A⟩ cannot be a number: in "1.22" the last
    // label "22" does not make a host.
    static const QString alpha = letters.mid(3);
    // A pattern built here has to use ⟨L⟩ and ⟨A⟩ inside square brackets, since they are replaced
    // by bare ranges without brackets of their own.
    return QString::fromUtf8(pattern).replace(QStringLiteral("⟨L⟩"), letters).replace(QStringLiteral("⟨A⟩"), alpha);
}

// Defines a function that compiles its pattern at the first call and returns the same object
// afterwards. Several patterns have a companion elsewhere: a sign that lets the rule be skipped, a
// start hint, or a hand-written scanner. Widening a pattern without its companion makes the rule
// miss the new matches without an error.
#define REGEX(name, pattern, flags)                                                                                    \
    const EcmaRegex& name()                                                                                            \
    {                                                                                                                  \
        static const EcmaRegex re(pattern, QStringLiteral(flags));                                                     \
        return re;                                                                                                     \
    }

// Secrets
REGEX(secretQuotedRe, QString::fromUtf8(R"re(((?:(?<![\w\-])(?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid)\s*=|["'](?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid)["']\s*[:=])\s*)("(?:[^"\\\n]|\\.){0,512}"|\x27(?:[^\x27\\\n]|\\.){0,512}\x27))re"), "gi")
REGEX(linkUserinfoRe, QString::fromUtf8(R"re(\b([A-Za-z][A-Za-z0-9+.\-]{1,15}://)[^\s/@?#<>"\x27]+@(?=[^\s@]))re"), "g")
REGEX(bareUserinfoRe, QString::fromUtf8(R"re((?<=^|[\s"\x27(<\[{,;=])[^\s:@/<>"\x27\[\]{}(),;=]+:[^\s:@/<>"\x27\[\]{}(),;]+@(?=[^\s@]))re"), "g")
REGEX(authHeaderRe, QString::fromUtf8(R"re(\b(Authorization\s*[:=]\s*)((?:Bearer|Basic|Digest)\s+)?([^\s,;"\x27}\]]+))re"), "gi")
REGEX(authSchemeRe, QString::fromUtf8(R"re(\b(Bearer|Basic|Digest)\s+([A-Za-z0-9._~+/=\-]{6,}))re"), "gi")
REGEX(jwtRe, QString::fromUtf8(R"re(\beyJ[A-Za-z0-9_\-]{2,}\.[A-Za-z0-9_\-]{2,}(?:\.[A-Za-z0-9_\-]+)?)re"), "g")
REGEX(secretKvRe, QString::fromUtf8(R"re((?<![\w\-])(((?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid))\s*=\s*["']?)([^\s&"\x27,;}\]#]+))re"), "gi")
REGEX(secretColonRe, QString::fromUtf8(R"re((?<![\w\-])((?:x-)?(?:api[_\-]?key|apikey|password|passwd|secret|(?:access_|refresh_|auth_)?token)\s*:\s*)([^\s,;"\x27}\]]+))re"), "gi")
REGEX(emailRe, withClasses(R"re((?<![⟨L⟩_.+\-])[⟨L⟩_.+\-]+@(?:[⟨L⟩\-]+\.)+(?:xn--[a-z0-9\-]{1,59}|[⟨A⟩]{2,63})(?![⟨L⟩_\-]))re"), "gi")
REGEX(authKeyCharRe, QStringLiteral("[0-9+/=]"), "")
// Links, programs, folders, hosts, ids
REGEX(subTokenRe, QString::fromUtf8(R"re(/sub/u/[^/\s?&"']+)re"), "g")
REGEX(queryValueRe, QString::fromUtf8(R"re(([?&][^=&\s"'#?]{1,40}=)[^&\s"'#]+)re"), "g")
REGEX(exePathRe, withClasses(R"re((?:[A-Za-z]:[\\/][^"\x27\n<>|*?:]{0,260}?|(?<![⟨L⟩_.\-])[⟨L⟩_.\-]{1,120})\.exe\b)re"), "gi")
REGEX(homeDirRe, QString::fromUtf8(R"re(([A-Za-z]:(?:\\\\|\\|/)Users(?:\\\\|\\|/)|/Users/|/home/)([^\\/\s"\x27]+(?: [^\\/\s"\x27]+){0,3}(?=[\\/])|[^\\/\s"\x27]+))re"), "gi")
REGEX(hostRe, withClasses(R"re((?<![⟨L⟩_.-])((?:[⟨L⟩-]+\.)+(?:xn--[a-z0-9-]{1,59}|[⟨A⟩]{2,63})|(?:\d{1,3}\.){3}\d{1,3})(\.?)(:\d{1,5})?(?![⟨L⟩_.-]))re"), "gi")
REGEX(shareLinkNameRe, QString::fromUtf8(R"re(\b[A-Za-z][A-Za-z0-9+.\-]{1,15}://[^\s#"\x27]*#([^\s"\x27]+))re"), "g")
REGEX(ipv6Re, QString::fromUtf8(R"re(\[[0-9a-f]*:[0-9a-f:]*\](:\d{1,5})?)re"), "gi")
REGEX(bareIpv6Re, QString::fromUtf8(R"re((?<![\w:.])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?)(?![\w:.]))re"), "gi")
// Disk log lines
REGEX(xrayAcceptedRe, QString::fromUtf8(R"re((accepted|rejected)\s+(tcp|udp):(\[[^\]]+\]|[^\s]+):(\d{1,5}))re"), "gi")
REGEX(xrayEmailRe, QString::fromUtf8(R"re(\s+email:\s*\S+)re"), "gi")
REGEX(dottedQuadRe, QString::fromUtf8(R"re(^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$)re"), "")
// Crash output and stack frames
REGEX(crashStartRe, QString::fromUtf8(R"re(^\s*(?:panic: |fatal error: ))re"), "")
REGEX(signalRe, QString::fromUtf8(R"re(^\s*\[signal )re"), "")
REGEX(goroutineRe, QString::fromUtf8(R"re(^\s*goroutine \d+ \[[^\]]*\]:)re"), "")
REGEX(errorLineRe, QString::fromUtf8(R"re(\b(?:ERROR|FATAL)\b|\[(?:Error|Fatal)\]|^\s*(?:error|fatal)[: ])re"), "")
REGEX(frameFileRe, QString::fromUtf8(R"re(^\s+\S.*\.go:\d+)re"), "")
REGEX(frameFileLooseRe, QString::fromUtf8(R"re(^\s*\S+\.go:\d+(?:\s+\+0x[0-9a-fA-F]+)?\s*$)re"), "")
REGEX(frameFuncRe, QString::fromUtf8(R"re(^\s*(?:created by (?:[\w.\-]+/)+)re" R"re([\w\-]+\.(?:\(\*?[^\s()]+\)\.)?[^\s()]+)re" R"re((?:\s+in goroutine \d+)?|(?:[\w.\-]+/)+)re" R"re([\w\-]+\.(?:\(\*?[^\s()]+\)\.)?[^\s()]+)re" R"re(\([0-9a-fA-Fx,{}.?\s]*\))\s*$)re"), "")
REGEX(ipv4AnywhereRe, QString::fromUtf8(R"re(\b\d{1,3}(?:\.\d{1,3}){3}\b)re"), "g")

#undef REGEX

// The rules below run on text already checked for valid UTF-16 (once per line, at the
// public entry points), and on texts built from its pieces.
constexpr EcmaRegex::Subject kValid = EcmaRegex::Subject::valid;

// Throws RegexError for a lone surrogate. The rules pass kValid and do not check again, so this
// call, or Redacted with Check::validUtf16, has to come before them.
void requireValid(const QString& text) { EcmaRegex::requireValidUtf16(text); }

// Pre-tests that skip a pass which cannot match: each looks for a piece that every match of
// the pattern contains. Pieces are ASCII and compared without case, as ECMAScript's "i" does
// for them (an ASCII letter there matches only its two ASCII forms), unless marked exact.
// The host, address and id rules need none: their scanners below find where a match can begin.
namespace sign {
// Each value is one bit, so one piece can set several signs and a question can ask for several at
// once: has(quote | apostrophe) is true when either was found.
enum : quint32 {
    quote = 1u << 0,        // "
    apostrophe = 1u << 1,   // '
    at = 1u << 2,           // @
    equals = 1u << 3,       // =
    query = 1u << 4,        // ?
    ampersand = 1u << 5,    // &
    colon = 1u << 6,        // :
    // Every secret name of the secret patterns contains "token", "pass", "pwd", "secret",
    // "key", "pbk" or "sid".
    secretName = 1u << 8,
    // Every name of the "name: value" pattern contains "api" + an optional "_" or "-" +
    // "key", or "passw", "secret" or "token".
    colonSecretName = 1u << 9,
    authorization = 1u << 10,
    authScheme = 1u << 11,  // bearer, basic, digest
    jwtHead = 1u << 12,     // eyJ, exact
    personalLink = 1u << 13, // /sub/u/, exact
    exe = 1u << 14,         // .exe
    homeDir = 1u << 15,     // users, /home/
    scheme = 1u << 16,      // ://, exact
    xrayVerdict = 1u << 18, // accepted, rejected
    xrayEmail = 1u << 19,   // email:
};
}

// A piece is one character long or at least three. With `exact` false its text has to be written
// in lower case, because startsWithPiece folds the subject's characters but not the piece's.
struct Piece {
    const char* text;
    bool exact;
    quint32 signs;
};
// Alternatives of a pattern need a piece each. A new secret name that contains none of the
// secretName pieces would be skipped by the pre-test although its pattern matches, so extend this
// table together with the pattern.
constexpr Piece kPieces[] = {
    {"\"", true, sign::quote}, {"'", true, sign::apostrophe}, {"@", true, sign::at}, {"=", true, sign::equals}, {"?", true, sign::query},
    {"&", true, sign::ampersand}, {":", true, sign::colon},
    {"token", false, sign::secretName | sign::colonSecretName}, {"secret", false, sign::secretName | sign::colonSecretName},
    {"pass", false, sign::secretName}, {"pwd", false, sign::secretName}, {"key", false, sign::secretName}, {"pbk", false, sign::secretName},
    {"sid", false, sign::secretName},
    {"apikey", false, sign::colonSecretName}, {"api_key", false, sign::colonSecretName}, {"api-key", false, sign::colonSecretName},
    {"passw", false, sign::colonSecretName},
    {"authorization", false, sign::authorization},
    {"bearer", false, sign::authScheme}, {"basic", false, sign::authScheme}, {"digest", false, sign::authScheme},
    {"eyJ", true, sign::jwtHead}, {"/sub/u/", true, sign::personalLink}, {".exe", false, sign::exe},
    {"users", false, sign::homeDir}, {"/home/", false, sign::homeDir}, {"://", true, sign::scheme},
    {"accepted", false, sign::xrayVerdict}, {"rejected", false, sign::xrayVerdict}, {"email:", false, sign::xrayEmail},
};
// The scan keeps one bit of a 64-bit number for each piece, both in byPair and in the set of
// pieces already found.
static_assert(std::size(kPieces) <= 64);

// Setting the bit 0x20 turns 'A' (0x41) into 'a' (0x61). Other characters, non-ASCII letters among
// them, come back unchanged.
constexpr char16_t foldAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c | 0x20) : c; }

// Lookup tables for kPieces: the signs of each single character; the longer pieces (three
// characters or more) by their first two characters, and whether one begins with a given
// three; each character by its five low bits, which are the same for an ASCII letter's two
// cases (a few sequences share an entry, and every candidate is compared in full).
struct PieceTables {
    // Indexed by the full ASCII code, so a hit here needs no further comparison.
    std::array<quint32, 128> single{};
    // Two times five bits give 1024 entries; each holds one bit for each piece that begins with
    // such a pair.
    std::array<quint64, 1024> byPair{};
    // Three times five bits give 32768 possible keys, stored as 512 words of 64 bits.
    std::array<quint64, 512> triples{}; // a bit for each key of three characters
    // 'K' (0x4B) and 'k' (0x6B) both give 0x0B. Unrelated characters can collide too, which costs
    // a comparison but cannot produce a false sign, since startsWithPiece has the last word.
    static quint32 bits(char16_t c) { return c & 0x1f; }
    static qsizetype pairIndex(char16_t a, char16_t b) { return (bits(a) << 5) | bits(b); }
    // The upper bits of the key choose the word and the lower six the bit within it. A false
    // answer is final; a true one only means that the pieces are worth comparing.
    bool mayOpen(quint32 key) const { return (triples[key >> 6] >> (key & 63)) & 1; }
};
const PieceTables& pieceTables()
{
    static const PieceTables tables = [] {
        PieceTables t;
        for (size_t k = 0; k < std::size(kPieces); ++k) {
            const Piece& p = kPieces[k];
            if (!p.text[1]) {
                t.single[uchar(p.text[0])] |= p.signs;
                continue;
            }
            // A piece of two characters would have the closing zero as its third, and the key
            // would then stand for something the text does not hold.
            Q_ASSERT(p.text[2]);
            t.byPair[PieceTables::pairIndex(char16_t(p.text[0]), char16_t(p.text[1]))] |= quint64(1) << k;
            // For "sid" the five-bit values are 19, 9 and 4, so the key is 19 * 1024 + 9 * 32 + 4
            // = 19748: word 308, bit 36.
            const quint32 key = (PieceTables::bits(p.text[0]) << 10) | (PieceTables::bits(p.text[1]) << 5) | PieceTables::bits(p.text[2]);
            t.triples[key >> 6] |= quint64(1) << (key & 63);
        }
        return t;
    }();
    return tables;
}

[[noreturn]] void invalidText() { throw RegexError("regular expression subject is not valid UTF-16"); }

// What a text contains of the pieces above, found in one pass.
struct Signs {
    quint32 bits = 0;

    bool has(quint32 sign) const { return bits & sign; }

    // With `validate`, a text that is not valid UTF-16 throws RegexError, as
    // EcmaRegex::requireValidUtf16 would.
    static Signs of(QStringView v, bool validate = false)
    {
        // One pass does the work of a separate search for each piece, and of the UTF-16 check when
        // `validate` is set. Without `validate` surrogates are stepped over like other non-ASCII
        // characters.
        const PieceTables& tables = pieceTables();
        const char16_t* d = v.utf16();
        const qsizetype n = v.size();
        quint32 bits = 0;
        quint64 found = 0; // the longer pieces found
        for (qsizetype i = 0; i < n; ++i) {
            const char16_t c = d[i];
            if (c >= 128) {
                if (validate && c >= 0xD800 && c <= 0xDFFF) {
                    // A high surrogate has to be followed at once by a low one. D83D DE00 passes;
                    // DE00 alone, D83D at the end of the text, or D83D before an ordinary letter
                    // throws.
                    if (c >= 0xDC00 || i + 1 == n || d[i + 1] < 0xDC00 || d[i + 1] > 0xDFFF) invalidText();
                    // Steps over the low half of the pair just checked; seen on its own it would
                    // be taken for a lone surrogate.
                    ++i;
                }
                continue;
            }
            // Single characters are noted before the length test below, so a "@" among the first
            // two characters is not lost.
            bits |= tables.single[c];
            if (i < 2) continue;
            // The key of the three characters that end at i, from each of them (no chain
            // from one character to the next).
            const quint32 key = (PieceTables::bits(d[i - 2]) << 10) | (PieceTables::bits(d[i - 1]) << 5) | PieceTables::bits(c);
            // Most positions of ordinary text end here, before the pair table or the pieces are
            // touched.
            if (!tables.mayOpen(key)) [[likely]]
                continue;
            const qsizetype start = i - 2;
            // Walks the set bits from the lowest up; `candidates &= candidates - 1` clears the bit
            // just handled. Pieces found before are masked out, so a word repeated through a long
            // line is compared in full once.
            for (quint64 candidates = tables.byPair[PieceTables::pairIndex(d[start], d[start + 1])] & ~found; candidates;
                 candidates &= candidates - 1) {
                const int k = std::countr_zero(candidates);
                if (!startsWithPiece(d + start, n - start, kPieces[k])) continue;
                found |= quint64(1) << k;
                bits |= kPieces[k].signs;
            }
        }
        Signs s;
        s.bits = bits;
        return s;
    }

private:
    static bool startsWithPiece(const char16_t* d, qsizetype size, const Piece& p)
    {
        qsizetype k = 0;
        for (; p.text[k]; ++k) {
            // The text ended inside the piece. This test comes first because d[k] would otherwise
            // read past the end of the view.
            if (k == size) return false;
            const char16_t c = p.exact ? d[k] : foldAscii(d[k]);
            if (c != char16_t(p.text[k])) return false;
        }
        return true;
    }
};

// A text on its way through the rules, with its signs; they are found again, at the next
// question, only when a rule changed the text.
class Redacted {
public:
    // `none` is for text already checked, or built from pieces of checked text; `validUtf16` makes
    // the constructor throw RegexError for a bad one.
    enum class Check { none, validUtf16 };
    explicit Redacted(const QString& text, Check check = Check::none)
        : m_text(text), m_signs(Signs::of(text, check == Check::validUtf16))
    {
    }
    const QString& text() const { return m_text; }
    // Moves the text out, so call it last: the object's signs no longer describe what it holds
    // afterwards.
    QString take() { return std::move(m_text); }
    bool has(quint32 sign)
    {
        // A replaced text can hold signs the old one lacked, since marks are inserted, and can
        // lose others. Several changes in a row cost one new scan, made when a rule next asks.
        if (m_stale) {
            m_signs = Signs::of(m_text);
            m_stale = false;
        }
        return m_signs.has(sign);
    }
    // has() without finding the signs again: true when the text changed since they were found.
    bool mayHave(quint32 sign) const { return m_stale || m_signs.has(sign); }
    void update(QString next)
    {
        // A rule without a match returns the string it was given, which shares its data with
        // m_text, so the signs stay valid. A rule that returned an equal but separate copy would
        // still be correct, at the price of a new scan.
        if (next.isSharedWith(m_text)) return;
        m_text = std::move(next);
        m_stale = true;
    }

private:
    QString m_text;
    Signs m_signs;
    bool m_stale = false;
};

// The first `c` at or after `from`, or -1: QStringView::indexOf without its calls, for the
// many short searches of the scanners below.
qsizetype findUnit(QStringView text, char16_t c, qsizetype from)
{
    // `from` may lie beyond the end of the text; both loops are then skipped and the result is -1.
    // findUuid relies on this when it starts at `from` + 8.
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    qsizetype i = from;
#if defined(__SSE2__) || defined(_M_X64)
    // Eight characters are compared at a time. The mask has two bits for each 16-bit character, so
    // a match in the third one sets bits 4 and 5, and 4 >> 1 gives the offset 2. The bound i + 8
    // <= n keeps the load within the text; the plain loop below handles the rest.
    const __m128i needle = _mm_set1_epi16(short(c));
    for (; i + 8 <= n; i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(d + i));
        if (const int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(block, needle)))
            return i + (std::countr_zero(unsigned(mask)) >> 1);
    }
#endif
    for (; i < n; ++i)
        if (d[i] == c) return i;
    return -1;
}

// Scanners for the host, address and id rules of every engine line. Each finds, match for
// match and group for group, what one of these ECMAScript patterns ("gi", "g" for the id)
// finds, without a regular-expression search, and returns the leftmost match at or after
// `from` (what stands before `from` still counts beside a match, as in the pattern):
//   host (hostRe; beside a share link's name, with "_" left out of both look-arounds):
//     (?<![⟨L⟩_.-])((?:[⟨L⟩-]+\.)+(?:xn--[a-z0-9-]{1,59}|[⟨A⟩]{2,63})|(?:\d{1,3}\.){3}\d{1,3})(\.?)(:\d{1,5})?(?![⟨L⟩_.-])
//   bracketed IPv6 (ipv6Re): \[[0-9a-f]*:[0-9a-f:]*\](:\d{1,5})?
//   bare IPv6 (bareIpv6Re): (?<![\w:.])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|
//     (?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?)(?![\w:.])
//   id: \b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b

// ⟨L⟩ as the patterns hold it under "i": its case variants are all in it already, and a
// character outside the Basic Multilingual Plane (a surrogate pair) is never in it.
constexpr bool isWideLetter(char16_t c)
{
    // These ranges repeat the list in withClasses and have to change with it. Otherwise findHost,
    // used for engine lines, and hostRe, used for stack frames, would disagree on where a name
    // ends.
    return c == 0xAA || c == 0xB5 || c == 0xBA || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6)
        || (c >= 0xF8 && c <= 0x1FFF) || (c >= 0x2C00 && c <= 0x2FFF) || (c >= 0x3040 && c <= 0xD7FF)
        || (c >= 0xF900 && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC);
}

namespace kind {
// Bit flags, so that a scanner can test for a whole character class with one table lookup and one
// mask.
enum : quint8 {
    digit = 1u << 0,  // 0-9
    letter = 1u << 1, // A-Z a-z
    hex = 1u << 2,    // 0-9 A-F a-f
    hyphen = 1u << 3,
    dot = 1u << 4,
    underscore = 1u << 5,
    colon = 1u << 6,
};
}
// The hexadecimal letters carry two flags: 'b' is letter and hex, 'g' only letter. Characters not
// set here keep 0 and belong to no class.
constexpr std::array<quint8, 128> kAsciiKinds = [] {
    std::array<quint8, 128> t{};
    for (int c = '0'; c <= '9'; ++c) t[c] = kind::digit | kind::hex;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = kind::letter | (c <= 'F' ? kind::hex : 0);
    for (int c = 'a'; c <= 'z'; ++c) t[c] = kind::letter | (c <= 'f' ? kind::hex : 0);
    t['-'] = kind::hyphen;
    t['.'] = kind::dot;
    t['_'] = kind::underscore;
    t[':'] = kind::colon;
    return t;
}();
// Gives 0 for non-ASCII characters; a caller that accepts ⟨L⟩ has to ask isWideLetter as well.
constexpr quint8 asciiKind(char16_t c) { return c < 128 ? kAsciiKinds[c] : 0; }
constexpr bool isAsciiDigit(char16_t c) { return c >= u'0' && c <= u'9'; }
// ⟨L⟩; ⟨A⟩ (⟨L⟩ without the digits).
constexpr bool isLetterOrDigit(char16_t c) { return c < 128 ? (kAsciiKinds[c] & (kind::digit | kind::letter)) : isWideLetter(c); }
constexpr bool isLetter(char16_t c) { return c < 128 ? (kAsciiKinds[c] & kind::letter) : isWideLetter(c); }

// A host as hostRe (or, without "_" beside it, nameHostRe) matches it: the name or IPv4
// address [start, hostEnd), a final "." to dotEnd, a port (":" and digits) to end.
struct HostFound {
    // The parts lie in order: start < hostEnd <= dotEnd <= end. For "example.com.:443" at 0,
    // hostEnd is 11, dotEnd 12 and end 16. hostEnd == dotEnd means no final dot, and dotEnd == end
    // means no port.
    qsizetype start = 0, hostEnd = 0, dotEnd = 0, end = 0;
};

// Whether [a, b) is the pattern's group 1: labels of ⟨L⟩ and "-" each followed by ".",
// then "xn--" and 1 to 59 of [a-z0-9-] or 2 to 63 of ⟨A⟩; or four groups of 1 to 3 digits.
bool isHostName(const char16_t* d, qsizetype a, qsizetype b)
{
    qsizetype lastDot = -1;
    bool dotted = true; // four dot-separated groups of 1 to 3 digits so far
    int groups = 1, groupDigits = 0;
    for (qsizetype k = a; k < b; ++k) {
        const char16_t c = d[k];
        if (c == u'.') {
            // An empty label, as in ".com" or "a..b", rules out both forms.
            if (k == a || d[k - 1] == u'.') return false;
            lastDot = k;
            // `groups` grows only while the name still looks like an address. A fifth group makes
            // `dotted` false for good, as does a group without digits.
            dotted = dotted && groupDigits > 0 && ++groups <= 4;
            groupDigits = 0;
            continue;
        }
        if (isAsciiDigit(c)) {
            dotted = dotted && ++groupDigits <= 3;
            continue;
        }
        dotted = false;
        if (c != u'-' && !isLetterOrDigit(c)) return false;
    }
    // At least one dot is needed, and a last label behind it. The caller has already cut off one
    // final dot, so a dot still standing at the end means the run ended in two.
    if (lastDot < 0 || lastDot == b - 1) return false;
    if (dotted && groups == 4 && groupDigits > 0) return true;
    // The top-level label.
    const qsizetype t = lastDot + 1, size = b - t;
    // The length 5 to 63 is the four characters of "xn--" plus 1 to 59 more. Such a label may hold
    // digits and hyphens, which the plain letter check below would refuse.
    if (size >= 5 && size <= 63 && (d[t] | 0x20) == u'x' && (d[t + 1] | 0x20) == u'n' && d[t + 2] == u'-' && d[t + 3] == u'-') {
        bool ok = true;
        for (qsizetype k = t + 4; k < b && ok; ++k) ok = asciiKind(d[k]) & (kind::digit | kind::letter | kind::hyphen);
        if (ok) return true;
    }
    if (size < 2 || size > 63) return false;
    for (qsizetype k = t; k < b; ++k)
        if (!isLetter(d[k])) return false;
    return true;
}

// The leftmost match of hostRe (underscoreJoins) or nameHostRe at or after `from`. A match
// has a character outside [⟨L⟩_.-] (or [⟨L⟩.-]) on each side, so its name is a whole run of
// those characters (a final "." its group 2), and every run holds a "." if it holds a host.
std::optional<HostFound> findHost(QStringView text, qsizetype from, bool underscoreJoins)
{
    // Searches for a dot first and then grows the run around it, so text without dots costs a
    // single search. `underscoreJoins` decides whether "_" belongs to a run; without it
    // "de.example.com_fast" gives the host "de.example.com".
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto joins = [underscoreJoins](char16_t c) {
        return c < 128 ? bool(kAsciiKinds[c] & (kind::digit | kind::letter | kind::hyphen | kind::dot
                                               | (underscoreJoins ? kind::underscore : 0)))
                       : isWideLetter(c);
    };
    qsizetype i = from;
    while (i < n) {
        const qsizetype dot = findUnit(text, u'.', i);
        if (dot < 0) return std::nullopt;
        // The run is not followed to the left of i. On the first round that limit is `from`; later
        // it is the end of the previous run.
        qsizetype a = dot;
        while (a > i && joins(d[a - 1])) --a;
        qsizetype b = dot + 1;
        while (b < n && joins(d[b])) ++b;
        // Set before the checks, so that each `continue` below goes on after the whole run and the
        // loop moves forward.
        i = b;
        if (a > 0 && joins(d[a - 1])) continue; // the run began before `from`
        const char16_t first = d[a];
        if (first == u'.' || first == u'_') continue;
        HostFound f;
        f.start = a;
        f.dotEnd = b;
        // A final dot, as at the end of a sentence, is not part of the host: in "example.com." the
        // name tested is "example.com", and dotEnd lies one further.
        f.hostEnd = d[b - 1] == u'.' ? b - 1 : b;
        if (!isHostName(d, a, f.hostEnd)) continue;
        f.end = b;
        // Up to five digits are taken. When a character of the run class follows them, as the
        // sixth digit in "example.com:123456", the port is left out and the match ends before the
        // colon.
        if (b < n && d[b] == u':') {
            qsizetype e = b + 1;
            while (e < n && e - b <= 5 && isAsciiDigit(d[e])) ++e;
            if (e > b + 1 && (e == n || !joins(d[e]))) f.end = e;
        }
        return f;
    }
    return std::nullopt;
}

// ipv6Re: "[", hexadecimal digits, ":", hexadecimal digits and ":", "]", then a port
// (":" and up to five digits) to end; the "]" at close.
struct BracketedFound {
    // `close` lets the caller separate the address between the brackets from the port after them.
    qsizetype start = 0, close = 0, end = 0;
};
std::optional<BracketedFound> findBracketedIpv6(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    for (qsizetype open = findUnit(text, u'[', from); open >= 0; open = findUnit(text, u'[', open + 1)) {
        qsizetype k = open + 1;
        while (k < n && (asciiKind(d[k]) & kind::hex)) ++k;
        // The first character that is not hexadecimal has to be a colon, so an ordinary "[12]" or
        // "[error]" in a log line is passed over.
        if (k == n || d[k] != u':') continue;
        while (k < n && (asciiKind(d[k]) & (kind::hex | kind::colon))) ++k;
        if (k == n || d[k] != u']') continue;
        BracketedFound f;
        f.start = open;
        f.close = k;
        // Moves k behind the "]", where a port may begin. Unlike the host port, nothing is asked
        // of what follows the digits, as ipv6Re has no look-ahead.
        f.end = ++k;
        if (k < n && d[k] == u':') {
            qsizetype e = k + 1;
            while (e < n && e - k <= 5 && isAsciiDigit(d[e])) ++e;
            if (e > k + 1) f.end = e;
        }
        return f;
    }
    return std::nullopt;
}

// Groups of 1 to 4 hexadecimal digits, each after the first behind one ":"; or nothing.
bool isHexGroups(const char16_t* d, qsizetype a, qsizetype b)
{
    // An empty range counts as valid, which is how "::1" and "fe80::" pass with nothing on one
    // side of the double colon. A leading or trailing colon, a double one, or a group of five
    // digits fails.
    int digits = 0;
    for (qsizetype k = a; k < b; ++k) {
        if (d[k] == u':') {
            if (digits == 0) return false;
            digits = 0;
        } else if (++digits > 4) {
            return false;
        }
    }
    return a == b || digits > 0;
}

// bareIpv6Re: a match stands between characters outside [\w:.], so it is a whole run of
// those characters, each a hexadecimal digit or ":".
struct Span {
    qsizetype start = 0, end = 0;
};
std::optional<Span> findBareIpv6(QStringView text, qsizetype from)
{
    // Works like findHost with ":" as the anchor. Dots, underscores and all ASCII letters belong
    // to a run, so an address glued to a word or a dotted number is refused as a whole instead of
    // being matched in part.
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto joins = [](char16_t c) {
        return bool(asciiKind(c) & (kind::digit | kind::letter | kind::underscore | kind::colon | kind::dot));
    };
    qsizetype i = from;
    while (i < n) {
        const qsizetype colon = findUnit(text, u':', i);
        if (colon < 0) return std::nullopt;
        qsizetype a = colon;
        while (a > i && joins(d[a - 1])) --a;
        qsizetype b = colon + 1;
        bool hexOnly = true;
        while (b < n && joins(d[b])) ++b;
        i = b;
        if (a > 0 && joins(d[a - 1])) continue;
        int colons = 0;
        qsizetype doubled = -1, doubles = 0;
        for (qsizetype k = a; k < b && hexOnly; ++k) {
            if (d[k] != u':') {
                hexOnly = asciiKind(d[k]) & kind::hex;
                continue;
            }
            ++colons;
            // Counts overlapping pairs: ":::" gives two and is refused below, since a shortened
            // address has exactly one "::".
            if (k + 1 < b && d[k + 1] == u':') {
                doubled = k;
                ++doubles;
            }
        }
        if (!hexOnly) continue;
        // Eight groups; or one "::" with groups (or nothing) on either side.
        const bool full = colons == 7 && isHexGroups(d, a, b) && d[a] != u':';
        // For "fe80::1" the parts are "fe80" and "1". The time "12:30:45" has two colons and no
        // "::", so it is neither full nor shortened and stays as it is.
        const bool shortened = doubles == 1 && isHexGroups(d, a, doubled) && isHexGroups(d, doubled + 2, b);
        if (full || shortened) return Span{a, b};
    }
    return std::nullopt;
}

// uuidRe: 8-4-4-4-12 hexadecimal digits with no word character ([A-Za-z0-9_]) on either side.
std::optional<Span> findUuid(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto isWord = [](char16_t c) { return bool(asciiKind(c) & (kind::digit | kind::letter | kind::underscore)); };
    const auto hexRun = [d](qsizetype a, qsizetype size) {
        for (qsizetype k = a; k < a + size; ++k)
            if (!(asciiKind(d[k]) & kind::hex)) return false;
        return true;
    };
    // Anchors on the first hyphen, which stands 8 characters into an id, hence `from` + 8. An id
    // has 36 characters, so dash + 28 <= n guarantees that its last one is inside the text and the
    // fixed offsets below can be read.
    for (qsizetype dash = findUnit(text, u'-', from + 8); dash >= 0 && dash + 28 <= n; dash = findUnit(text, u'-', dash + 1)) {
        const qsizetype p = dash - 8;
        if (!hexRun(p, 8) || (p > 0 && isWord(d[p - 1]))) continue;
        // The remaining hyphens stand at 13, 18 and 23, because the groups have 8, 4, 4, 4 and 12
        // digits. Testing them first is cheaper than reading the digit groups.
        if (d[p + 13] != u'-' || d[p + 18] != u'-' || d[p + 23] != u'-') continue;
        if (!hexRun(p + 9, 4) || !hexRun(p + 14, 4) || !hexRun(p + 19, 4) || !hexRun(p + 24, 12)) continue;
        if (p + 36 < n && isWord(d[p + 36])) continue;
        return Span{p, p + 36};
    }
    return std::nullopt;
}

// Every match `find` gives, each replaced by what `replacement` appends; the text itself when none.
template<typename Find, typename Replacement>
QString replaceFound(const QString& s, Find&& find, Replacement&& replacement)
{
    // `find` returns a struct with start and end, and its matches may not be empty: the search
    // goes on at f->end, and an empty match would repeat without end.
    const QStringView v(s);
    QString out;
    qsizetype last = 0;
    for (qsizetype pos = 0; pos <= v.size();) {
        const auto f = find(v, pos);
        if (!f) break;
        // `out` stays null until the first match, and the reservation makes it non-null. The test
        // after the loop tells "no match" from "result is empty" by this.
        if (out.isNull()) out.reserve(s.size() + 16);
        out += v.mid(last, f->start - last);
        replacement(*f, out);
        last = pos = f->end;
    }
    // Returns the same shared string, which Redacted::update recognises as unchanged.
    if (out.isNull()) return s;
    out += v.mid(last);
    return out;
}

// shareLinkNameRe: a scheme of 2 to 16 characters before its "://".
qsizetype shareLinkStart(QStringView text, qsizetype from)
{
    const qsizetype n = text.size();
    // The scheme may begin up to 16 characters before the colon, so the hint goes back that far
    // without checking what stands there; the pattern then finds the exact start.
    for (qsizetype colon = findUnit(text, u':', from); colon >= 0; colon = findUnit(text, u':', colon + 1))
        if (colon + 2 < n && text[colon + 1] == u'/' && text[colon + 2] == u'/') return std::max(from, colon - 16);
    return -1;
}

// Start hints (EcmaRegex::StartHint) of the patterns that run on lines with an "@" or ".exe":
// each finds a piece that every match holds and steps back over what may stand before it in
// a match (never past `from`), so a hint never passes a match.

// ECMAScript white space and line terminators (\s).
bool isEcmaSpaceUnit(char16_t c);

// emailRe: a local part ([⟨L⟩_.+-]) before an "@", and after it a label ([⟨L⟩-]+) and ".".
qsizetype emailStart(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto inLocal = [](char16_t c) { return c == u'_' || c == u'.' || c == u'+' || c == u'-' || isLetterOrDigit(c); };
    for (qsizetype at = findUnit(text, u'@', from); at >= 0; at = findUnit(text, u'@', at + 1)) {
        // An "@" directly at `from` has no local part left to match and is passed over.
        if (at == from || !inLocal(d[at - 1])) continue;
        qsizetype k = at + 1;
        while (k < n && (d[k] == u'-' || isLetterOrDigit(d[k]))) ++k;
        if (k == at + 1 || k == n || d[k] != u'.') continue;
        qsizetype start = at;
        while (start > from && inLocal(d[start - 1])) --start;
        return start;
    }
    return -1;
}

// bareUserinfoRe: a name, ":", a password, "@" and a character that is no space or "@".
qsizetype bareUserinfoStart(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto inPassword = [](char16_t c) {
        switch (c) {
        case u':': case u'@': case u'/': case u'<': case u'>': case u'"': case u'\'': case u'[': case u']':
        case u'{': case u'}': case u'(': case u')': case u',': case u';':
            return false;
        default:
            return !isEcmaSpaceUnit(c);
        }
    };
    const auto inName = [&](char16_t c) { return c != u'=' && inPassword(c); };
    for (qsizetype at = findUnit(text, u'@', from); at >= 0; at = findUnit(text, u'@', at + 1)) {
        if (at + 1 == n || d[at + 1] == u'@' || isEcmaSpaceUnit(d[at + 1])) continue;
        // Goes back over the password to the character before it, which has to be the ":". In
        // "login bob:pw1@host" this stops at the colon, and the next loop finds the start of
        // "bob".
        qsizetype colon = at;
        while (colon > from && inPassword(d[colon - 1])) --colon;
        --colon;
        // Refuses a missing name, an empty password, and an "@" with something other than ":"
        // before the preceding word, as in a plain mail address.
        if (colon <= from || colon + 1 == at || d[colon] != u':') continue;
        qsizetype start = colon;
        while (start > from && inName(d[start - 1])) --start;
        if (start == colon) continue;
        return start;
    }
    return -1;
}

// linkUserinfoRe: a scheme of 2 to 16 characters, "://", user information and "@" and a
// character that is no space or "@".
qsizetype linkUserinfoStart(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto inUserinfo = [](char16_t c) {
        switch (c) {
        case u'/': case u'@': case u'?': case u'#': case u'<': case u'>': case u'"': case u'\'':
            return false;
        default:
            return !isEcmaSpaceUnit(c);
        }
    };
    for (qsizetype colon = findUnit(text, u':', from); colon >= 0; colon = findUnit(text, u':', colon + 1)) {
        // The longest test first makes sure that a character exists behind "://", so the reads
        // after it stay inside the text.
        if (colon + 3 >= n || d[colon + 1] != u'/' || d[colon + 2] != u'/') continue;
        qsizetype k = colon + 3;
        while (k < n && inUserinfo(d[k])) ++k;
        if (k == colon + 3 || k + 1 >= n || d[k] != u'@' || d[k + 1] == u'@' || isEcmaSpaceUnit(d[k + 1])) continue;
        return std::max(from, colon - 16);
    }
    return -1;
}

// exePathRe: ".exe" (in any case) after a folder path from a drive (at most 263 characters
// before it) or after a name of [⟨L⟩_.-].
qsizetype exePathStart(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    for (qsizetype dot = findUnit(text, u'.', from); dot >= 0 && dot + 3 < n; dot = findUnit(text, u'.', dot + 1)) {
        if ((d[dot + 1] | 0x20) != u'e' || (d[dot + 2] | 0x20) != u'x' || (d[dot + 3] | 0x20) != u'e') continue;
        // There are two possible starts: the bare file name, found by going back over name
        // characters, and a drive letter further left, looked for below.
        qsizetype start = dot;
        while (start > from && (d[start - 1] == u'_' || d[start - 1] == u'.' || d[start - 1] == u'-' || isLetterOrDigit(d[start - 1])))
            --start;
        // 263 is the drive, the colon and one slash plus the 260 characters the pattern allows.
        // The scan runs from left to right and returns the first drive found, because the leftmost
        // match is the one that counts.
        for (qsizetype p = std::max(from, dot - 263); p < start; ++p) {
            if ((asciiKind(d[p]) & kind::letter) && d[p + 1] == u':' && (d[p + 2] == u'\\' || d[p + 2] == u'/')) return p;
        }
        return start;
    }
    return -1;
}

// secretKvRe: a secret's name (with its prefix, at most 16 characters) and white space
// before an "=", and that "=" is the first after the match's start.
qsizetype secretKvStart(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    // The longest names, such as "refresh_password", have 16 characters, so the hint goes back
    // over white space and then 16 more. A name longer than that in the pattern would need a
    // larger step here.
    const qsizetype equals = findUnit(text, u'=', from);
    if (equals < 0) return -1;
    qsizetype nameEnd = equals;
    while (nameEnd > from && isEcmaSpaceUnit(d[nameEnd - 1])) --nameEnd;
    return std::max(from, nameEnd - 16);
}

// homeDirRe: "/home/", or "users" (in any case) at most four characters after the start.
qsizetype homeDirStart(QStringView text, qsizetype from)
{
    const char16_t* d = text.utf16();
    const qsizetype n = text.size();
    const auto foldedAt = [d, n](qsizetype k, QLatin1StringView word) {
        if (k + word.size() > n) return false;
        for (qsizetype j = 0; j < word.size(); ++j)
            if (foldAscii(d[k + j]) != char16_t(word[j].unicode())) return false;
        return true;
    };
    for (qsizetype k = from; k < n; ++k) {
        const char16_t c = foldAscii(d[k]);
        if (c == u'/' && foldedAt(k, QLatin1StringView("/home/"))) return k;
        // Four characters can stand before "Users" in the pattern: the drive letter, the colon and
        // a doubled backslash, as in a path printed with escapes.
        if (c == u'u' && foldedAt(k, QLatin1StringView("users"))) return std::max(from, k - 4);
    }
    return -1;
}

bool containsIgnoringAsciiCase(const QString& t, QStringView piece)
{
    // Looks up the first character in both cases and compares the rest at each hit. `piece` must
    // not be empty, as its first character is read without a test; maskPrivateNamesImpl passes
    // names of three characters or more.
    const QStringView v(t);
    const qsizetype n = piece.size();
    const auto restMatches = [&](qsizetype i) {
        for (qsizetype k = 1; k < n; ++k)
            if (foldAscii(v[i + k].unicode()) != foldAscii(piece[k].unicode())) return false;
        return true;
    };
    const char16_t first = foldAscii(piece[0].unicode());
    const char16_t other = first >= u'a' && first <= u'z' ? char16_t(first & ~0x20) : first;
    for (const char16_t c : {first, other}) {
        for (qsizetype i = v.indexOf(QChar(c)); i >= 0 && i + n <= v.size(); i = v.indexOf(QChar(c), i + 1))
            if (restMatches(i)) return true;
        if (other == first) break;
    }
    return false;
}
bool isAscii(const QString& t)
{
    return std::all_of(t.begin(), t.end(), [](QChar c) { return c.unicode() < 128; });
}

// The case-insensitive pattern of one private name or node host, compiled at its first use.
const EcmaRegex& namePattern(const QString& pattern)
{
    // Use the returned reference before the next call: a call with a new pattern that finds 64
    // entries empties the cache, and a pattern held nowhere else is then destroyed.
    static QHash<QString, std::shared_ptr<const EcmaRegex>> cache;
    if (const auto it = cache.constFind(pattern); it != cache.constEnd()) return **it;
    if (cache.size() >= 64) cache.clear(); // a few names per machine; bounded all the same
    auto re = std::make_shared<const EcmaRegex>(pattern, QStringLiteral("gi"));
    return **cache.insert(pattern, std::move(re));
}

// Account and machine names too common to identify anyone. Masking "user" or "home" would replace
// ordinary words all over a log. Entries are in lower case, as callers compare lower-cased names.
const QSet<QString>& genericNames()
{
    static const QSet<QString> s = {
        QStringLiteral("user"),   QStringLiteral("admin"),  QStringLiteral("administrator"), QStringLiteral("guest"),
        QStringLiteral("owner"),  QStringLiteral("pc"),     QStringLiteral("home"),          QStringLiteral("default"),
        QStringLiteral("public"), QStringLiteral("system"), QStringLiteral("localhost"),     QStringLiteral("workgroup"),
    };
    return s;
}

// Program names that maskProgramsIn leaves readable. They are compared with a lower-cased file
// name, so entries have to be in lower case.
const QSet<QString>& ownExecutables()
{
    static const QSet<QString> s = {QStringLiteral("sing-box.exe"), QStringLiteral("xray.exe"),
                                    QStringLiteral("trevalune_desktop.exe")};
    return s;
}

// Endings that make a dotted name a file rather than a host, as in "main.go" or "config.json". A
// name with such an ending is not masked as a host, so an entry that is also a real top-level
// domain would leave those hosts readable.
const QSet<QString>& fileExtensions()
{
    static const QSet<QString> s = {
        QStringLiteral("go"),   QStringLiteral("log"), QStringLiteral("json"), QStringLiteral("txt"),
        QStringLiteral("exe"),  QStringLiteral("dll"), QStringLiteral("yaml"), QStringLiteral("yml"),
        QStringLiteral("conf"), QStringLiteral("toml"), QStringLiteral("pem"), QStringLiteral("crt"),
        QStringLiteral("tmp"),  QStringLiteral("bak"), QStringLiteral("cpp"),
    };
    return s;
}

// Needed only for stack frames, where most dotted names are code symbols. Without a port or a path
// behind it, a name counts as a host there only if its last label is in this set.
const QSet<QString>& commonTopLevelLabels()
{
    static const QSet<QString> s = [] {
        QSet<QString> out;
        for (const char* l : {"com", "net", "org", "ru", "su", "рф", "xn--p1ai", "ua", "by", "kz", "uz", "io", "me", "co",
                              "info", "biz", "tv", "cc", "xyz", "online", "site", "store", "top", "pro", "dev", "app",
                              "uk", "de", "fr", "cn", "jp", "eu", "ai", "gg", "ly", "ws", "cloud", "shop", "club", "live"})
            out.insert(QString::fromUtf8(l));
        return out;
    }();
    return s;
}

bool isEcmaSpace(QChar c)
{
    switch (c.unicode()) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
        return true;
    default:
        return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
    }
}
bool isEcmaSpaceUnit(char16_t c) { return isEcmaSpace(QChar(c)); }

// String.prototype.trim and trimEnd: ECMAScript white space and line terminators.
QString jsTrim(const QString& s)
{
    // Returns the argument itself when there is nothing to cut, without a copy. A text made of
    // white space alone gives an empty string.
    qsizetype a = 0, b = s.size();
    while (a < b && isEcmaSpace(s.at(a))) ++a;
    while (b > a && isEcmaSpace(s.at(b - 1))) --b;
    return (a == 0 && b == s.size()) ? s : s.mid(a, b - a);
}

QString jsTrimEnd(const QString& s)
{
    qsizetype b = s.size();
    while (b > 0 && isEcmaSpace(s.at(b - 1))) --b;
    return b == s.size() ? s : s.left(b);
}

bool isBlank(const QString& s) { return jsTrim(s).isEmpty(); }

// Without a dot lastIndexOf gives -1, so the whole text is returned.
QString lastLabel(const QString& host) { return host.mid(host.lastIndexOf(u'.') + 1); }

QString groupOr(const EcmaMatch& m, int i) { return m.captured(i).isNull() ? QString() : m.captured(i); }

// Runs one rule; a regular-expression failure withholds the whole text.
template<typename F>
QString guarded(F&& rule)
{
    // Catches RegexError alone; other exceptions pass on to the caller, and the disk-log functions
    // below depend on that to report them. The partly masked text is thrown away, since a rule
    // that failed may have left something readable.
    try {
        return rule();
    } catch (const RegexError&) {
        // The error text may quote a private name inside its pattern: only the step is logged.
        swallowed(QStringLiteral("маскирование текста"), QStringLiteral("ошибка регулярного выражения, текст скрыт"));
        return kHidden;
    }
}

QString maskPrivateNamesImpl(const QString& text, const QStringList& names)
{
    // Names are masked one after another, each in the result of the one before.
    QString out = text;
    for (const QString& raw : names) {
        const QString name = raw.trimmed();
        // Repeats the test of machinePrivateNames, because a context or a caller can pass names
        // that did not come from there. It also ensures that the name is not empty for the search
        // below.
        if (name.size() < 3 || genericNames().contains(name.toLower())) continue;
        // The quick search folds ASCII letters only, so its "not found" holds just for ASCII
        // names; others go straight to the pattern.
        if (isAscii(name) && !containsIgnoringAsciiCase(out, name)) continue;
        // A name has to stand alone between characters that are neither letters, digits nor "_":
        // "ann" is masked in "ann-pc" but not in "planning".
        static const QString before = withClasses("(?<![⟨L⟩_])");
        static const QString after = withClasses("(?![⟨L⟩_])");
        // The name is escaped, so the dot in "j.doe" matches a dot and not any character.
        out = namePattern(before + EcmaRegex::escape(name) + after).replace(out, kName, kValid);
    }
    return out;
}

// looksLikeAuthKey on a piece of a checked text.
bool looksLikeAuthKeyIn(QStringView value)
{
    // Separates key-like values from ordinary words so that messages stay readable. "required" has
    // 8 characters but no digit or sign and is not a key; "abcd1234" is one, and so is anything
    // from 32 characters up. Keep it in step with looksLikeAuthKey, which expresses the same test
    // with a pattern.
    if (value.size() >= 32) return true;
    if (value.size() < 8) return false;
    return std::any_of(value.begin(), value.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || c == u'+' || c == u'/' || c == u'=';
    });
}

// The text in lower case as QString::toLower gives it, without a copy for ASCII text
// (kept in `buffer`).
QStringView lowerCase(QStringView text, QVarLengthArray<char16_t, 128>& buffer, QString& wide)
{
    // The result points into `buffer` or `wide`, so both have to outlive it; callers declare them
    // next to the view. Non-ASCII text goes through QString, since its lower case can even have
    // another length.
    const bool ascii = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 128; });
    if (!ascii) {
        wide = text.toString().toLower();
        return wide;
    }
    buffer.resize(text.size());
    for (qsizetype k = 0; k < text.size(); ++k) {
        const char16_t c = text[k].unicode();
        buffer[k] = c >= u'A' && c <= u'Z' ? char16_t(c | 0x20) : c;
    }
    return QStringView(buffer.constData(), buffer.size());
}

// `lowerWord` has to be in lower case already; only `text` is folded.
bool equalsLower(QStringView text, QLatin1StringView lowerWord)
{
    QVarLengthArray<char16_t, 128> buffer;
    QString wide;
    return lowerCase(text, buffer, wide) == lowerWord;
}

// isOwnLower on a view.
bool isOwnLowerIn(QStringView h)
{
    // `h` has to be in lower case. Gives the same answer as isOwnLower without building a string
    // for each host.
    if (h == QLatin1StringView("localhost") || h == QLatin1StringView("127.0.0.1") || h.startsWith(QLatin1StringView("127.")))
        return true;
    // Most hosts end in a character no own domain ends in.
    static const QString lastCharacters = [] {
        // With the present list the last characters are p, t and g, so a host under ".com" is
        // turned away after one comparison.
        QString out;
        for (const QString& d : ownDomains())
            if (!out.contains(d.back())) out += d.back();
        return out;
    }();
    if (h.isEmpty() || !lastCharacters.contains(h.back())) return false;
    // The character before the matched ending has to be a dot, unless the host is the domain
    // itself. A foreign name that merely ends with the same letters is therefore not taken for an
    // own one.
    for (const QString& d : ownDomains())
        if (h.endsWith(d) && (h.size() == d.size() || h.at(h.size() - d.size() - 1) == u'.')) return true;
    return false;
}

// looksLikeFile on a view.
bool looksLikeFileIn(QStringView name)
{
    // Only the part after the last dot is looked at, so "archive.tar.log" counts as a file because
    // of "log".
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return false;
    const QStringView tail = name.mid(dot + 1);
    // fileExtensions() packed one byte a character and their length, when all are ASCII of
    // two to four characters.
    static const std::optional<QList<quint64>> packedExtensions = []() -> std::optional<QList<quint64>> {
        // The length goes above the low 32 bits: "go" becomes 0x200006F67, that is length 2, then
        // 'o' (0x6F) and 'g' (0x67). If an extension of another length or a non-ASCII one is
        // added, the result is nullopt and the slower comparison below takes over.
        QList<quint64> out;
        for (const QString& e : fileExtensions()) {
            if (e.size() < 2 || e.size() > 4 || !isAscii(e)) return std::nullopt;
            quint64 p = quint64(e.size()) << 32;
            for (qsizetype k = 0; k < e.size(); ++k) p |= quint64(e.at(k).unicode()) << (8 * k);
            out << p;
        }
        return out;
    }();
    if (packedExtensions && std::all_of(tail.begin(), tail.end(), [](QChar c) { return c.unicode() < 128; })) {
        // Four characters fill the low 32 bits; a longer tail would run into the length and is no
        // known extension anyway.
        if (tail.size() < 2 || tail.size() > 4) return false;
        quint64 packed = quint64(tail.size()) << 32;
        for (qsizetype k = 0; k < tail.size(); ++k) packed |= quint64(foldAscii(tail[k].unicode())) << (8 * k);
        return packedExtensions->contains(packed);
    }
    QVarLengthArray<char16_t, 128> buffer;
    QString wide;
    const QStringView ext = lowerCase(tail, buffer, wide);
    // fileExtensions(), without a string of its own for the lookup.
    static const QList<QString> extensions = fileExtensions().values();
    return std::any_of(extensions.begin(), extensions.end(), [&](const QString& e) { return ext == e; });
}

bool nodesContain(const QSet<QString>& nodes, QStringView lower)
{
    // A lookup needs a QString of its own, so an empty set, as in the disk log, is answered before
    // one is built.
    return !nodes.isEmpty() && nodes.contains(lower.toString());
}

void maskSecretsIn(Redacted& t)
{
    // Asked once and used again further down. The quoted rule keeps the secret's name and replaces
    // only its value, so the answer still holds for the "=" rule.
    const bool secretName = t.has(sign::secretName);
    // Has to run before the "=" rule, whose value ends at white space. For password="two words"
    // that rule would hide "two" and leave "words" readable; here the whole quoted value goes.
    if (secretName && t.has(sign::quote | sign::apostrophe))
        t.update(secretQuotedRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            // The value is matched with its quotes. The same kind of quote is written back on both
            // sides, so the line keeps its form.
            const QStringView quote = m.view(2).left(1);
            out += m.view(1);
            out += quote;
            out += kHidden;
            out += quote;
        }, kValid));
    // Stays valid for the mail rule at the end, because both rules for user information put the
    // "@" back.
    const bool hasAt = t.has(sign::at);
    if (hasAt) {
        t.update(linkUserinfoRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            out += m.view(1);
            out += kHidden;
            out += u'@';
        }, kValid, linkUserinfoStart));
        t.update(bareUserinfoRe().replaceInPlace(t.text(), [](const EcmaMatchRef&, QString& out) {
            out += kHidden;
            out += u'@';
        }, kValid, bareUserinfoStart));
    }
    // Covers both forms of the header. After a named scheme such as Bearer the value is hidden
    // whatever it looks like; without one it has to look like a key, so "Authorization: required"
    // stays.
    if (t.has(sign::authorization))
        t.update(authHeaderRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            if (!m.matched(2) && !looksLikeAuthKeyIn(m.view(3))) {
                out += m.view(0);
                return;
            }
            out += m.view(1);
            out += m.view(2);
            out += kHidden;
        }, kValid));
    // Catches a scheme and key outside a header. "basic settings" is kept, as "settings" has no
    // digit or sign. White space between the two becomes a single space.
    if (t.has(sign::authScheme))
        t.update(authSchemeRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            if (!looksLikeAuthKeyIn(m.view(2))) {
                out += m.view(0);
                return;
            }
            out += m.view(1);
            out += u' ';
            out += kHidden;
        }, kValid));
    if (t.has(sign::jwtHead))
        t.update(jwtRe().replaceInPlace(t.text(), [](const EcmaMatchRef&, QString& out) { out += kHidden; }, kValid));
    if (secretName && t.has(sign::equals))
        t.update(secretKvRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            // The bare name "key" is common in ordinary output, so its value has to look like a
            // key: "key=value" stays, "key=abcd1234" is hidden. A longer name such as "api_key" is
            // hidden with any value.
            if (equalsLower(m.view(2), QLatin1StringView("key")) && !looksLikeAuthKeyIn(m.view(3))) {
                out += m.view(0);
                return;
            }
            out += m.view(1);
            out += kHidden;
        }, kValid, secretKvStart));
    if (t.has(sign::colon) && t.has(sign::colonSecretName))
        t.update(secretColonRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            // A colon is also plain punctuation, so each name here needs a key-like value: "token:
            // expired" stays and "token: abcd1234" is hidden.
            if (!looksLikeAuthKeyIn(m.view(2))) {
                out += m.view(0);
                return;
            }
            out += m.view(1);
            out += kHidden;
        }, kValid));
    if (hasAt)
        t.update(emailRe().replaceInPlace(t.text(), [](const EcmaMatchRef&, QString& out) { out += kMail; }, kValid, emailStart));
}

void maskPersonalLinksIn(Redacted& t)
{
    // Replaces the path piece up to the next slash, query or white space; the host before it is
    // left to the host rule.
    if (t.has(sign::personalLink))
        t.update(subTokenRe().replaceInPlace(t.text(), [](const EcmaMatchRef&, QString& out) { out += kPersonalLink; }, kValid));
    // A query value needs "=" together with "?" or "&". The parameter's name stays and its value
    // goes, whatever it holds.
    if (!t.has(sign::equals) || !t.has(sign::query | sign::ampersand)) return;
    t.update(queryValueRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
        out += m.view(1);
        out += kHidden;
    }, kValid));
}

void maskProgramsIn(Redacted& t)
{
    if (!t.has(sign::exe)) return;
    t.update(exePathRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
        const QStringView whole = m.view(0);
        // The name starts behind the last slash of either kind. For a bare name both searches give
        // -1, and mid(0) takes it whole.
        const qsizetype cut = std::max(whole.lastIndexOf(u'\\'), whole.lastIndexOf(u'/'));
        const QString name = whole.mid(cut + 1).toString().toLower();
        // A known program keeps its full path, user folder included; the home folder rule hides
        // the name in it afterwards. For other programs the whole path is replaced.
        if (ownExecutables().contains(name) || name.startsWith(QLatin1String("trevalune-setup"))) out += whole;
        else out += kProgram;
    }, kValid, exePathStart));
}

// Keeps the folder prefix and hides the user's folder name. A name of up to four words is taken
// whole when a slash follows; without one the match ends at the first space, so the rest of a
// sentence is not swallowed.
void maskHomeDirIn(Redacted& t)
{
    if (!t.has(sign::homeDir)) return;
    t.update(homeDirRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
        out += m.view(1);
        out += kName;
    }, kValid, homeDirStart));
}

void maskUuidsIn(Redacted& t)
{
    t.update(replaceFound(t.text(), findUuid, [](const Span&, QString& out) { out += kId; }));
}

// The same rules for callers that hold a plain text.
template<void (*rule)(Redacted&)>
QString applied(const QString& text)
{
    // Makes no UTF-16 check of its own, so the public function that calls it has to run
    // requireValid first.
    Redacted t(text);
    rule(t);
    return t.take();
}
QString maskSecretsImpl(const QString& text) { return applied<maskSecretsIn>(text); }
QString maskPersonalLinksImpl(const QString& text) { return applied<maskPersonalLinksIn>(text); }
QString maskProgramsImpl(const QString& text) { return applied<maskProgramsIn>(text); }
QString maskHomeDirImpl(const QString& text) { return applied<maskHomeDirIn>(text); }
QString maskUuidsImpl(const QString& text) { return applied<maskUuidsIn>(text); }

void maskHostsIn(Redacted& t, const QSet<QString>& nodes)
{
    // A host in `text` found by findHost: a mark and its final "." and port, or itself.
    const auto hostFor = [&](QStringView text, const HostFound& f, QString& out) {
        const QStringView host = text.mid(f.start, f.hostEnd - f.start);
        QVarLengthArray<char16_t, 128> buffer;
        QString wide;
        const QStringView lower = lowerCase(host, buffer, wide);
        const QString* mark = nullptr;
        // Nodes come first, so a node gets its own mark even if it would also pass as an own
        // domain or a file name.
        if (nodesContain(nodes, lower)) mark = &kNode;
        else if (!isOwnLowerIn(lower) && !looksLikeFileIn(host)) mark = &kHost;
        if (!mark) {
            out += text.mid(f.start, f.end - f.start);
            return;
        }
        out += *mark;
        // The final dot and the port carry over behind the mark: "example.com:443" keeps ":443".
        out += text.mid(f.hostEnd, f.end - f.hostEnd);
    };
    // In a share link's name "_" separates words, so a host may touch it (e.g. "#de.example.com_fast").
    if (t.mayHave(sign::scheme))
        t.update(shareLinkNameRe().replaceInPlace(t.text(), [&](const EcmaMatchRef& m, QString& out) {
            // The general pass below cannot find such a host: there "de.example.com_fast" is one
            // run, and isHostName refuses it because of the "_". The name is the last part of the
            // match, so cutting its length off the end leaves the link up to and including the
            // "#".
            const QString name = m.captured(1);
            out += m.view(0).chopped(name.size());
            out += replaceFound(
                name, [](QStringView v, qsizetype from) { return findHost(v, from, false); },
                [&](const HostFound& f, QString& o) { hostFor(name, f, o); });
        }, kValid, shareLinkStart));
    {
        // The replacement reads `text` while replaceFound runs. update changes the stored string
        // only after the finished result exists, so the reference is good for the whole pass.
        const QString& text = t.text();
        t.update(replaceFound(
            text, [](QStringView v, qsizetype from) { return findHost(v, from, true); },
            [&](const HostFound& f, QString& out) { hostFor(text, f, out); }));
    }
    {
        const QString& text = t.text();
        t.update(replaceFound(text, findBracketedIpv6, [&](const BracketedFound& f, QString& out) {
            const QStringView whole = QStringView(text).mid(f.start, f.end - f.start);
            // The loopback address names no remote machine and stays, with its port.
            if (whole.startsWith(QLatin1StringView("[::1]"))) {
                out += whole;
                return;
            }
            QVarLengthArray<char16_t, 128> buffer;
            QString wide;
            // Node hosts are stored without brackets and in lower case, so the address is looked
            // up in that form. The mark replaces the brackets too, and the port is added after it.
            const QStringView inner = lowerCase(QStringView(text).mid(f.start + 1, f.close - f.start - 1), buffer, wide);
            out += nodesContain(nodes, inner) ? kNode : kHost;
            out += QStringView(text).mid(f.close + 1, f.end - f.close - 1);
        }));
    }
    const QString& text = t.text();
    t.update(replaceFound(text, findBareIpv6, [&](const Span& f, QString& out) {
        const QStringView whole = QStringView(text).mid(f.start, f.end - f.start);
        const bool hasHexDigit = std::any_of(whole.begin(), whole.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        });
        if (whole == QLatin1StringView("::") || whole == QLatin1StringView("::1") || !hasHexDigit) {
            out += whole;
            return;
        }
        QVarLengthArray<char16_t, 128> buffer;
        QString wide;
        out += nodesContain(nodes, lowerCase(whole, buffer, wide)) ? kNode : kHost;
    }));
}

// The engine-line rules on a text already checked for valid UTF-16.
void redactEngineText(Redacted& t, const RedactionContext& ctx)
{
    // Skipped for an empty list, as in the disk log.
    if (!ctx.privateNames().isEmpty()) t.update(maskPrivateNamesImpl(t.text(), ctx.privateNames()));
    maskSecretsIn(t);
    maskPersonalLinksIn(t);
    // Has to come before the home folder rule: a known program's path is left whole here, and the
    // next rule then hides the user's name in it.
    maskProgramsIn(t);
    maskHomeDirIn(t);
    // Uses the set of bare node hosts; the frame rules use the list instead, because they build
    // one pattern for each node.
    maskHostsIn(t, ctx.bareNodeHosts());
    maskUuidsIn(t);
}

QString redactEngineLineImpl(const QString& line, const RedactionContext& ctx)
{
    Redacted t(line, Redacted::Check::validUtf16);
    redactEngineText(t, ctx);
    return t.take();
}

bool isCallSite(const QString& text, qsizetype pos)
{
    // Accepts "(" directly at `pos` or behind a single space; a position at the end of the text is
    // no call.
    if (pos >= text.size()) return false;
    if (text.at(pos) == u'(') return true;
    return text.at(pos) == u' ' && pos + 1 < text.size() && text.at(pos + 1) == u'(';
}

bool startsUpper(const QString& text)
{
    if (text.isEmpty()) return false;
    const QChar c = text.at(0);
    // Characters without case, such as digits, equal their lower case and give false.
    return c.toLower() != c && c.toUpper() == c;
}

QString maskHostsInFrameImpl(const QString& text)
{
    QString t = ipv4AnywhereRe().replace(text, [](const EcmaMatch&) { return kHost; }, kValid);
    t = ipv6Re().replace(t, [](const EcmaMatch& m) {
        return m.captured(0).startsWith(QLatin1String("[::1]")) ? m.captured(0) : kHost + groupOr(m, 1);
    }, kValid);
    t = bareIpv6Re().replace(t, [](const EcmaMatch& m) {
        const QString whole = m.captured(0);
        if (whole == QLatin1String("::") || whole == QLatin1String("::1")) return whole;
        const bool hasHexDigit = std::any_of(whole.begin(), whole.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        });
        return hasHexDigit ? kHost : whole;
    }, kValid);
    // A copy of the text before the replacement, because the callback looks at the characters that
    // follow each match.
    const QString before = t;
    return hostRe().replace(before, [&](const EcmaMatch& m) {
        const QString host = m.captured(1);
        const QString suffix = m.captured(2) + groupOr(m, 3);
        if (looksLikeFile(host) || isOwn(host)) return m.captured(0);
        const qsizetype after = m.end();
        // A name with "/" behind it is taken for the start of a Go import path and stays if it is
        // a known module host: "github.com/..." remains, another host before a slash is masked.
        if (after < before.size() && before.at(after) == u'/')
            return goModuleHosts().contains(host.toLower()) ? m.captured(0) : kHost + suffix;
        // A port marks a real host, so these exceptions apply only without one. "http.serve" stays
        // because "serve" is no common top-level label; "net.Dev(0x1)" stays because it is a call
        // whose last part begins with a capital.
        if (m.captured(3).isNull()) {
            if (!commonTopLevelLabels().contains(lastLabel(host.toLower()))) return m.captured(0);
            if (isCallSite(before, after) && (startsUpper(host) || startsUpper(lastLabel(host)))) return m.captured(0);
        }
        return kHost + suffix;
    }, kValid);
}

QString maskNodeHostsInFrameImpl(const QString& text, const QStringList& nodeHosts)
{
    QString t = text;
    QSet<QString> seen;
    for (const QString& h : nodeHosts) {
        // The bare form makes "[2001:db8::1]" and "2001:db8::1" the same node, so each is masked
        // once. An empty one is skipped, since its pattern would match between characters.
        const QString host = bareHost(h);
        if (host.isEmpty() || seen.contains(host)) continue;
        seen.insert(host);
        // The part behind the host allows a final dot but not a further label: "de.example.com."
        // is masked, "de.example.com.other" is not. A longer name in front, as in
        // "x.de.example.com", does not match either.
        t = namePattern(QStringLiteral("(?<![\\w.\\-])") + EcmaRegex::escape(host)
                        + QStringLiteral("(?![\\w\\-]|\\.[\\w\\-])"))
                .replace(t, kNode, kValid);
    }
    return t;
}

QString redactFrameImpl(const QString& line, const RedactionContext& ctx)
{
    // Checked here because the text goes into the rules directly, without the check that Redacted
    // can make.
    requireValid(line);
    Redacted t(ctx.privateNames().isEmpty() ? line : maskPrivateNamesImpl(line, ctx.privateNames()));
    maskSecretsIn(t);
    // Nodes are masked by their exact names before the general host rule. That one keeps dotted
    // names with an uncommon last label, so a node such as "de1.example.lan" would otherwise stay
    // readable.
    if (!ctx.nodeHosts().isEmpty()) t.update(maskNodeHostsInFrameImpl(t.text(), ctx.nodeHosts()));
    maskHomeDirIn(t);
    t.update(maskHostsInFrameImpl(t.text()));
    maskUuidsIn(t);
    return t.take();
}

bool isStackFrameLineImpl(const QString& line)
{
    // The frame rules leave many dotted names alone, so a line has to qualify for them. One that
    // is very long, holds a link or holds an IPv4 address gets the full engine rules.
    if (line.size() > 1024) return false;
    if (line.contains(QLatin1String("://"))) return false;
    if (ipv4AnywhereRe().test(line)) return false;
    if (frameFileLooseRe().test(line)) return true;
    // A function line such as "github.com/a/b.Run(0x1)" qualifies. A colon may belong to a port or
    // an address, so a line with one is refused.
    if (frameFuncRe().test(line)) return !line.contains(u':');
    return false;
}

QString redactedReason(const QString& reason, const RedactionContext& ctx)
{
    return jsTrim(maskUuidsImpl(redactEngineLineImpl(reason, ctx)));
}

std::optional<QString> engineCrashHeadImpl(const QStringList& rawLines, const RedactionContext& ctx)
{
    QStringList lines;
    lines.reserve(rawLines.size());
    // Only the end is trimmed: frameFileRe recognises a file line by its leading white space.
    for (const QString& l : rawLines) lines << jsTrimEnd(l);
    // `a` becomes the first "panic:" or "fatal error:" line and `g` the first goroutine header at
    // or after it, so a trace printed before the panic is not paired with it.
    qsizetype a = -1, g = -1;
    for (qsizetype k = 0; k < lines.size() && a < 0; ++k)
        if (crashStartRe().test(lines.at(k))) a = k;
    for (qsizetype k = std::max<qsizetype>(a, 0); k < lines.size() && g < 0; ++k)
        if (goroutineRe().test(lines.at(k))) g = k;
    if (a < 0 && g < 0) return std::nullopt;
    QStringList head;
    if (a >= 0) {
        head << redactEngineLineImpl(jsTrim(lines.at(a)), ctx);
        if (a + 1 < lines.size() && signalRe().test(lines.at(a + 1)))
            head << redactEngineLineImpl(jsTrim(lines.at(a + 1)), ctx);
    } else {
        // A trace without a panic line: the first error line above the trace stands in as its
        // headline.
        for (qsizetype k = 0; k < g; ++k) {
            if (!errorLineRe().test(lines.at(k))) continue;
            if (!isBlank(lines.at(k))) head << redactEngineLineImpl(jsTrim(lines.at(k)), ctx);
            break;
        }
    }
    if (g >= 0) {
        // Looks for the first frame of the program's own code. File lines, "panic(" and "runtime."
        // functions are passed over, so after "panic(...)" with its file the next function, say
        // "main.run(...)", is taken together with the file line below it. A blank line ends the
        // trace of this goroutine.
        for (qsizetype k = g + 1; k < lines.size(); ++k) {
            const QString& line = lines.at(k);
            if (isBlank(line)) break;
            if (frameFileRe().test(line)) continue;
            const QString trimmed = jsTrim(line);
            if (trimmed.startsWith(QLatin1String("panic(")) || trimmed.startsWith(QLatin1String("runtime."))) continue;
            head << redactFrameImpl(trimmed, ctx);
            if (k + 1 < lines.size() && frameFileRe().test(lines.at(k + 1)))
                head << redactFrameImpl(jsTrim(lines.at(k + 1)), ctx);
            break;
        }
    }
    if (head.isEmpty()) return std::nullopt;
    return head.join(u'\n');
}

QString crashDetail(const QString& head, const std::optional<QString>& reason, const QStringList& rawLines,
                    const RedactionContext& ctx, int max)
{
    // An overlong head is cut at its end, since the panic message stands first; the ellipsis takes
    // the last place, so the result has exactly `max` characters.
    if (head.size() >= max) return head.left(max - 1) + QChar(0x2026);
    QStringList parts{head};
    qsizetype c = head.size();
    if (reason && !isBlank(*reason) && !isStartErrorMarker(*reason)) {
        const QString r = redactedReason(*reason, ctx);
        // The extra 1 is the line break. A reason already in the head is not repeated, and one
        // that does not fit is left out whole.
        if (!head.contains(r) && head.size() + r.size() + 1 <= max) {
            parts << r;
            c = head.size() + r.size() + 1;
        }
    }
    QStringList lines;
    lines.reserve(rawLines.size());
    for (const QString& l : rawLines) lines << jsTrim(l);
    qsizetype s = -1;
    // Finds the crash line again, this time in lines trimmed on both sides, with the goroutine
    // header as second choice. What stands before it is the context to add.
    for (qsizetype k = 0; k < lines.size() && s < 0; ++k)
        if (crashStartRe().test(lines.at(k))) s = k;
    for (qsizetype k = 0; k < lines.size() && s < 0; ++k)
        if (goroutineRe().test(lines.at(k))) s = k;
    QStringList taken;
    // Goes back from the crash, so the nearest lines win; prepending restores their order. With
    // max 100, a head of 60 and a reason of 20, c starts at 81. A line of 18 brings it to 100 and
    // fits; the next one ends the search.
    for (qsizetype k = s - 1; k >= 0; --k) {
        if (isBlank(lines.at(k))) continue;
        const QString r = maskUuidsImpl(redactEngineLineImpl(lines.at(k), ctx));
        if (head.contains(r)) continue;
        c += r.size() + 1;
        if (c > max) break;
        taken.prepend(r);
    }
    return (parts + taken).join(u'\n');
}

std::optional<QString> engineFailureDetailImpl(const std::optional<QString>& reason, const QStringList& lines,
                                               const RedactionContext& ctx, int max)
{
    // Crash output takes precedence. The rest of the function handles an engine that failed
    // without a panic or a goroutine trace.
    if (const auto head = engineCrashHeadImpl(lines, ctx)) return crashDetail(*head, reason, lines, ctx, max);
    QStringList redacted;
    for (const QString& l : lines) {
        const QString r = jsTrim(maskUuidsImpl(redactEngineLineImpl(l, ctx)));
        if (!r.isEmpty()) redacted << r;
    }
    QString r;
    if (reason && !reason->isEmpty() && !isStartErrorMarker(*reason)) r = redactedReason(*reason, ctx);
    // Keeps the end of an overlong reason and adds no log lines.
    if (r.size() >= max) return r.right(max);
    if (r.isEmpty() && redacted.isEmpty()) return std::nullopt;
    qsizetype c = r.isEmpty() ? 0 : r.size() + 1;
    QStringList taken;
    // Takes lines from the newest back while they fit. A line equal to the reason is passed over,
    // and the first one that does not fit ends the search.
    for (qsizetype k = redacted.size() - 1; k >= 0; --k) {
        const QString& line = redacted.at(k);
        if (line == r) continue;
        const qsizetype cost = line.size() + (taken.isEmpty() ? 0 : 1) + c;
        if (cost > max) {
            // Only the newest line may be cut, keeping its end. With max 200 and a reason of 120,
            // c is 121 and 79 characters of it fit. After a reason of 170 just 29 would remain,
            // less than 40, and the line is dropped.
            if (taken.isEmpty()) {
                if (r.isEmpty()) taken.prepend(line.right(max));
                else if (max - c >= 40) taken.prepend(line.right(max - c));
            }
            break;
        }
        taken.prepend(line);
        c = cost;
    }
    QStringList parts;
    if (!r.isEmpty()) parts << r;
    return (parts + taken).join(u'\n');
}

Json redactMap(const Json& map)
{
    Json out = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        // The value under these two keys is replaced whatever its type, in nested objects too. The
        // test comes before the one for objects, so an object under such a key is replaced and not
        // walked.
        if (it.key() == "node_configured" || it.key() == "sni_configured") out[it.key()] = toStd(kHidden);
        else if (it->is_object()) out[it.key()] = redactMap(*it);
        else out[it.key()] = *it;
    }
    return out;
}

} // namespace

// ---- context and machine names ----

RedactionContext::RedactionContext(const QStringList& nodeHosts, const QStringList& privateNames)
{
    // Keeps the hosts in their given order without repeats, and beside them a set of bare forms.
    // The list serves the patterns for stack frames, the set the lookups for engine lines.
    for (const QString& h : nodeHosts) {
        if (m_nodeHosts.contains(h)) continue;
        m_nodeHosts << h;
        m_bareNodeHosts.insert(bareHost(h));
    }
    for (const QString& n : privateNames)
        if (!m_privateNames.contains(n)) m_privateNames << n;
}

RedactionContext RedactionContext::forMachine(const QStringList& nodeHosts)
{
    // The names are read from the machine on each call, so a context made this way reflects the
    // environment at that moment.
    return RedactionContext(nodeHosts, machinePrivateNames());
}

// Entries have to be in lower case, as isOwnLower and isOwnLowerIn compare them with lower-cased
// hosts. Subdomains of an entry count as own without an entry of their own.
const QStringList& redaction::ownDomains()
{
    static const QStringList domains = {QStringLiteral("trevalune.app"), QStringLiteral("api.trevalune.app"),
                                        QStringLiteral("trvl-relay.net"), QStringLiteral("trvl-mirror.org"),
                                        QStringLiteral("trevalune.net")};
    return domains;
}

// Compared with the whole host in lower case, so a subdomain needs its own entry, as
// "golang.zx2c4.com" has beside "zx2c4.com".
const QStringList& redaction::goModuleHosts()
{
    static const QStringList hosts = {
        QStringLiteral("github.com"),       QStringLiteral("golang.org"),        QStringLiteral("google.golang.org"),
        QStringLiteral("gopkg.in"),         QStringLiteral("go.uber.org"),       QStringLiteral("gvisor.dev"),
        QStringLiteral("go4.org"),          QStringLiteral("gitlab.com"),        QStringLiteral("bitbucket.org"),
        QStringLiteral("lukechampine.com"), QStringLiteral("honnef.co"),         QStringLiteral("filippo.io"),
        QStringLiteral("go.etcd.io"),       QStringLiteral("cloud.google.com"),  QStringLiteral("k8s.io"),
        QStringLiteral("sigs.k8s.io"),      QStringLiteral("mvdan.cc"),          QStringLiteral("zx2c4.com"),
        QStringLiteral("golang.zx2c4.com"), QStringLiteral("go.opentelemetry.io"), QStringLiteral("nhooyr.io"),
        QStringLiteral("gioui.org"),        QStringLiteral("buf.build"),
    };
    return hosts;
}

QStringList machinePrivateNames(const QHash<QString, QString>& environment, const std::optional<QString>& hostName)
{
    // Unset variables give empty strings, which the length test drops. Names shorter than three
    // characters are left out because they would match all over a text.
    QStringList candidates{hostName.value_or(QString())};
    for (const char* name : {"COMPUTERNAME", "USERNAME", "USERDOMAIN", "USER"})
        candidates << environment.value(QString::fromLatin1(name));
    QStringList out;
    for (const QString& raw : candidates) {
        const QString c = raw.trimmed();
        if (c.size() < 3 || genericNames().contains(c.toLower())) continue;
        if (!out.contains(c)) out << c;
    }
    return out;
}

QStringList machinePrivateNames()
{
    // On this machine the Windows names come from the platform's device facts.
    const platform::DeviceInfo info = platform::deviceInfo();
    QHash<QString, QString> env;
    // A variable that is set wins over the device fact, even if it is empty. The computer name is
    // passed as host name as well, so both are masked when they differ.
    env.insert(QStringLiteral("COMPUTERNAME"),
               platform::envVarIsSet("COMPUTERNAME") ? platform::envVar("COMPUTERNAME") : info.computerName);
    env.insert(QStringLiteral("USERNAME"), platform::envVarIsSet("USERNAME") ? platform::envVar("USERNAME") : info.userName);
    env.insert(QStringLiteral("USERDOMAIN"), platform::envVar("USERDOMAIN"));
    env.insert(QStringLiteral("USER"), platform::envVar("USER"));
    return machinePrivateNames(env, info.computerName);
}

// ---- single rules ----

QString redaction::maskPrivateNames(const QString& text, const QStringList& names)
{
    return guarded([&] {
        requireValid(text);
        return maskPrivateNamesImpl(text, names);
    });
}

QString redaction::maskPrograms(const QString& text)
{
    return guarded([&] {
        requireValid(text);
        return maskProgramsImpl(text);
    });
}

// The form in which node hosts are stored and looked up: " [2001:DB8::1] " gives "2001:db8::1" and
// "Node.Example.com." gives "node.example.com". A lookup with another form of the same host would
// miss.
QString redaction::bareHost(const QString& host)
{
    QString h = host.trimmed().toLower();
    if (h.size() >= 2 && h.startsWith(u'[') && h.endsWith(u']')) h = h.mid(1, h.size() - 2);
    if (h.endsWith(u'.')) h.chop(1);
    return h;
}

bool redaction::isOwn(const QString& host) { return isOwnLower(host.toLower()); }

static bool isOwnLower(const QString& h)
{
    if (h == QLatin1String("localhost") || h == QLatin1String("127.0.0.1") || h.startsWith(QLatin1String("127.")))
        return true;
    for (const QString& d : ownDomains())
        if (h.endsWith(d) && (h.size() == d.size() || h.at(h.size() - d.size() - 1) == u'.')) return true;
    return false;
}

bool redaction::looksLikeFile(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) return false;
    return fileExtensions().contains(name.mid(dot + 1).toLower());
}

bool redaction::looksLikeAuthKey(const QString& value)
{
    if (value.size() >= 32) return true;
    return value.size() >= 8 && authKeyCharRe().test(value);
}

// Keeps the kind of a destination and hides which one it was. Loopback addresses and own domains
// come back readable, without brackets; other names and addresses become a mark.
QString redaction::classifyDestination(const QString& destination)
{
    return guarded([&]() -> QString {
        QString d = destination;
        if (d.size() >= 2 && d.startsWith(u'[') && d.endsWith(u']')) d = d.mid(1, d.size() - 2);
        if (const auto m = dottedQuadRe().exec(d)) {
            const int first = m->captured(1).toInt();
            const int second = m->captured(2).toInt();
            if (first == 127) return d;
            if (first == 198 && (second == 18 || second == 19)) return kFakeIp;
            return kAddress;
        }
        if (!d.contains(u':')) return isOwn(d) ? d : kName;
        if (d.toLower() == QLatin1String("::1")) return d;
        const QString headPart = d.left(d.indexOf(u':'));
        const bool hex = !headPart.isEmpty() && headPart.size() <= 8
            && std::all_of(headPart.begin(), headPart.end(), [](QChar c) { return isxdigit(c.unicode()) && c.unicode() < 128; });
        // Clearing the low six bits leaves FC00 for first groups from fc00 to fc3f, which is
        // fc00::/10. "fc00::5" is in it; "fd00::5" keeps FD00 and is an ordinary address.
        if (hex && (headPart.toULongLong(nullptr, 16) & ~qulonglong(0x3F)) == 0xFC00) return kFakeIp;
        return kAddress;
    });
}

QString redaction::clipRawDetail(const QString& text)
{
    // Limits how much text the rules have to work through. The cut moves back to white space,
    // because half a secret or half a host may no longer match its pattern and would stay
    // readable.
    constexpr qsizetype kCut = 16384;
    if (text.size() <= kCut) return text;
    const QString cut = text.left(kCut);
    const auto isCutSpace = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    // The first character left out is white space, so the cut already falls between two words.
    if (isCutSpace(text.at(kCut))) return cut;
    qsizetype k = cut.size() - 1;
    while (k >= 0 && !isCutSpace(cut.at(k))) --k;
    // Without white space to go back to, or with it only at the very start, the hard cut stays;
    // going back would leave nothing.
    if (k <= 0) return cut;
    return cut.left(k);
}

bool redaction::isStackFrameLine(const QString& line)
{
    try {
        return isStackFrameLineImpl(line);
    } catch (const RegexError&) {
        return false; // then the line gets the full line rules
    }
}

QString redaction::maskHostsInFrame(const QString& text)
{
    return guarded([&] {
        requireValid(text);
        return maskHostsInFrameImpl(text);
    });
}

QString redaction::maskNodeHostsInFrame(const QString& text, const QStringList& nodeHosts)
{
    return guarded([&] {
        requireValid(text);
        return maskNodeHostsInFrameImpl(text, nodeHosts);
    });
}

// Reasons with this prefix are codes and not text to read, so crashDetail and
// engineFailureDetailImpl leave them out.
bool redaction::isStartErrorMarker(const QString& reason) { return reason.startsWith(QLatin1String("__trevalune_")); }

// ---- public rules ----

QString maskSecrets(const QString& text)
{
    return guarded([&] {
        requireValid(text);
        return maskSecretsImpl(text);
    });
}
QString maskPersonalLinks(const QString& text)
{
    return guarded([&] {
        requireValid(text);
        return maskPersonalLinksImpl(text);
    });
}
QString maskHomeDir(const QString& text)
{
    return guarded([&] {
        requireValid(text);
        return maskHomeDirImpl(text);
    });
}
QString maskUuids(const QString& text)
{
    return guarded([&] {
        requireValid(text);
        return maskUuidsImpl(text);
    });
}

QString redactEngineLine(const QString& line, const RedactionContext& ctx)
{
    return guarded([&] { return redactEngineLineImpl(line, ctx); });
}

QStringList redactEngineLog(const QStringList& lines, const RedactionContext& ctx)
{
    QStringList out;
    out.reserve(lines.size());
    // Each line is guarded by itself, so one with invalid UTF-16 is withheld without hiding the
    // others.
    for (const QString& l : lines) out << redactEngineLine(l, ctx);
    return out;
}

namespace {
QString diskLineImpl(const QString& line)
{
    Redacted t(line, Redacted::Check::validUtf16);
    if (t.has(sign::xrayVerdict))
        t.update(xrayAcceptedRe().replaceInPlace(t.text(), [](const EcmaMatchRef& m, QString& out) {
            out += m.view(1);
            out += u' ';
            out += m.view(2);
            out += u':';
            out += classifyDestination(m.captured(3));
            out += u':';
            out += m.view(4);
        }, kValid));
    // Adds nothing in place of the match, so the field disappears together with the white space
    // before it.
    if (t.has(sign::xrayEmail)) t.update(xrayEmailRe().replaceInPlace(t.text(), [](const EcmaMatchRef&, QString&) {}, kValid));
    // The disk log is masked without private names or node hosts, so a node's host gets the
    // general host mark here.
    static const RedactionContext none;
    redactEngineText(t, none);
    return t.take();
}
}

QString redactLogLineForDisk(const QString& line)
{
    return guarded([&] { return diskLineImpl(line); });
}

std::optional<QString> redactLogLineForDisk(const QString& line, QString* error)
{
    // Three outcomes: the masked line, the mark when a regular expression fails, or nullopt with
    // the message in `error` for another exception. `error` is left as it was in the first two
    // cases.
    try {
        return diskLineImpl(line);
    } catch (const RegexError&) {
        // Withheld and reported as redactLogLineForDisk does.
        return guarded([]() -> QString { throw RegexError("withheld"); });
    } catch (const std::exception& e) {
        if (error) *error = QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

QList<std::optional<QString>> redactLogLinesForDisk(const QStringList& lines, QStringList* errors)
{
    const qsizetype n = lines.size();
    QList<std::optional<QString>> out(n);
    // As long as `lines`, so the index of a message is the index of its line. A failed line has
    // nullopt in the result and the others are still processed.
    QStringList failures(n);
    for (qsizetype k = 0; k < n; ++k) {
        try {
            out[k] = diskLineImpl(lines.at(k));
        } catch (const RegexError&) {
            // Withheld and reported as redactLogLineForDisk does.
            out[k] = guarded([]() -> QString { throw RegexError("withheld"); });
        } catch (const std::exception& e) {
            failures[k] = QString::fromUtf8(e.what());
        }
    }
    if (errors) *errors = std::move(failures);
    return out;
}

QString redactFrame(const QString& line, const RedactionContext& ctx)
{
    return guarded([&] { return redactFrameImpl(line, ctx); });
}

QString redactErrorDetail(const QString& text, const RedactionContext& ctx, int max)
{
    return guarded([&] {
        // The rules are chosen line by line, so a message and the stack trace below it each get
        // the right ones. The guard encloses the whole text: one failing line withholds all of it.
        QStringList lines = clipRawDetail(text).split(u'\n');
        for (QString& line : lines)
            line = isStackFrameLineImpl(line) ? redactFrameImpl(line, ctx) : redactEngineLineImpl(line, ctx);
        QString out = jsTrim(maskUuidsImpl(lines.join(u'\n')));
        // The final cut comes after masking; cutting first could split a secret into a piece that
        // no rule recognises. With the ellipsis the length is exactly `max`.
        if (out.size() > max) out = out.left(max - 1) + QChar(0x2026);
        return out;
    });
}

std::optional<QString> engineCrashHead(const QStringList& lines, const RedactionContext& ctx)
{
    try {
        return engineCrashHeadImpl(lines, ctx);
    } catch (const RegexError&) {
        // Returns the mark and not nullopt, which callers would read as "no crash found".
        swallowed(QStringLiteral("маскирование текста"), QStringLiteral("ошибка регулярного выражения, текст скрыт"));
        return kHidden;
    }
}

std::optional<QString> engineFailureDetail(const std::optional<QString>& reason, const QStringList& lines,
                                           const RedactionContext& ctx, int max)
{
    try {
        return engineFailureDetailImpl(reason, lines, ctx, max);
    } catch (const RegexError&) {
        swallowed(QStringLiteral("маскирование текста"), QStringLiteral("ошибка регулярного выражения, текст скрыт"));
        return kHidden;
    }
}

std::optional<QString> nodeRefFromTag(const std::optional<QString>& tag)
{
    // A missing and an empty tag both give none, so they do not share a reference made from the
    // hash of nothing.
    if (!tag || tag->isEmpty()) return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(tag->toUtf8(), QCryptographicHash::Sha256);
    // Six hexadecimal digits are the first three bytes of the hash. The same tag gives the same
    // reference each time, which lets reports be compared without showing the tag; with 24 bits
    // two tags can share one by chance.
    return QString::fromLatin1(digest.toHex().left(6));
}

Json redactReportForClipboard(const Json& report)
{
    // Anything but an object comes back unchanged, as redactMap looks values up by key.
    if (!report.is_object()) return report;
    return redactMap(report);
}
