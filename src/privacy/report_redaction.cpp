#include "privacy/report_redaction.h"

#include <QCryptographicHash>
#include <QSet>
#include <cctype>
#include <memory>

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
    static const QString alpha = letters.mid(3);
    return QString::fromUtf8(pattern).replace(QStringLiteral("⟨L⟩"), letters).replace(QStringLiteral("⟨A⟩"), alpha);
}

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
REGEX(nameHostRe, withClasses(R"re((?<![⟨L⟩.-])((?:[⟨L⟩-]+\.)+(?:xn--[a-z0-9-]{1,59}|[⟨A⟩]{2,63})|(?:\d{1,3}\.){3}\d{1,3})(\.?)(:\d{1,5})?(?![⟨L⟩.-]))re"), "gi")
REGEX(ipv6Re, QString::fromUtf8(R"re(\[[0-9a-f]*:[0-9a-f:]*\](:\d{1,5})?)re"), "gi")
REGEX(bareIpv6Re, QString::fromUtf8(R"re((?<![\w:.])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?)(?![\w:.]))re"), "gi")
REGEX(uuidRe, QString::fromUtf8(R"re(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)re"), "g")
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

void requireValid(const QString& text) { EcmaRegex::requireValidUtf16(text); }

// Pre-tests that skip a pass which cannot match: each looks for a piece that every match of
// the pattern contains. Pieces are ASCII and compared without case, as ECMAScript's "i" does
// for them (an ASCII letter there matches only its two ASCII forms).
bool has(const QString& t, char c) { return t.contains(QLatin1Char(c)); }
template<typename Piece>
bool containsPiece(const QString& t, Piece piece, bool ignoreCase)
{
    const QStringView v(t);
    const qsizetype n = piece.size();
    const auto fold = [ignoreCase](char16_t c) { return ignoreCase && c >= u'A' && c <= u'Z' ? char16_t(c | 0x20) : c; };
    const auto restMatches = [&](qsizetype i) {
        for (qsizetype k = 1; k < n; ++k)
            if (fold(v[i + k].unicode()) != fold(char16_t(piece[k].unicode()))) return false;
        return true;
    };
    const char16_t first = fold(char16_t(piece[0].unicode()));
    const char16_t other = ignoreCase && first >= u'a' && first <= u'z' ? char16_t(first & ~0x20) : first;
    for (const char16_t c : {first, other}) {
        for (qsizetype i = v.indexOf(QChar(c)); i >= 0 && i + n <= v.size(); i = v.indexOf(QChar(c), i + 1))
            if (restMatches(i)) return true;
        if (other == first) break;
    }
    return false;
}
bool has(const QString& t, QLatin1StringView piece) { return containsPiece(t, piece, true); }
bool hasExact(const QString& t, QLatin1StringView piece) { return containsPiece(t, piece, false); }
bool hasAny(const QString& t, std::initializer_list<const char*> pieces)
{
    return std::any_of(pieces.begin(), pieces.end(), [&](const char* p) { return has(t, QLatin1StringView(p)); });
}
// Every secret name of the secret patterns contains one of these: "token", "pass", "pwd",
// "secret", "key", "pbk" or "sid" (without case), looked for in one pass.
bool hasSecretName(const QString& t)
{
    static const char* const names[] = {"token", "pass", "pwd", "secret", "key", "pbk", "sid"};
    const char16_t* d = reinterpret_cast<const char16_t*>(t.constData());
    const qsizetype size = t.size();
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c | 0x20) : c; };
    for (qsizetype i = 0; i + 3 <= size; ++i) {
        const char16_t c = lower(d[i]);
        if (c != u't' && c != u'p' && c != u's' && c != u'k') continue;
        for (const char* name : names) {
            if (char16_t(name[0]) != c) continue;
            qsizetype k = 1;
            while (name[k] && i + k < size && lower(d[i + k]) == char16_t(name[k])) ++k;
            if (!name[k]) return true;
        }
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
    static QHash<QString, std::shared_ptr<const EcmaRegex>> cache;
    if (const auto it = cache.constFind(pattern); it != cache.constEnd()) return **it;
    if (cache.size() >= 64) cache.clear(); // a few names per machine; bounded all the same
    auto re = std::make_shared<const EcmaRegex>(pattern, QStringLiteral("gi"));
    return **cache.insert(pattern, std::move(re));
}

const QSet<QString>& genericNames()
{
    static const QSet<QString> s = {
        QStringLiteral("user"),   QStringLiteral("admin"),  QStringLiteral("administrator"), QStringLiteral("guest"),
        QStringLiteral("owner"),  QStringLiteral("pc"),     QStringLiteral("home"),          QStringLiteral("default"),
        QStringLiteral("public"), QStringLiteral("system"), QStringLiteral("localhost"),     QStringLiteral("workgroup"),
    };
    return s;
}

const QSet<QString>& ownExecutables()
{
    static const QSet<QString> s = {QStringLiteral("sing-box.exe"), QStringLiteral("xray.exe"),
                                    QStringLiteral("trevalune_desktop.exe")};
    return s;
}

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

// String.prototype.trim and trimEnd: ECMAScript white space and line terminators.
QString jsTrim(const QString& s)
{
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

QString lastLabel(const QString& host) { return host.mid(host.lastIndexOf(u'.') + 1); }

QString groupOr(const EcmaMatch& m, int i) { return m.captured(i).isNull() ? QString() : m.captured(i); }

// Runs one rule; a regular-expression failure withholds the whole text.
template<typename F>
QString guarded(F&& rule)
{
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
    QString out = text;
    for (const QString& raw : names) {
        const QString name = raw.trimmed();
        if (name.size() < 3 || genericNames().contains(name.toLower())) continue;
        if (isAscii(name) && !containsPiece(out, QStringView(name), true)) continue;
        static const QString before = withClasses("(?<![⟨L⟩_])");
        static const QString after = withClasses("(?![⟨L⟩_])");
        out = namePattern(before + EcmaRegex::escape(name) + after).replace(out, kName, kValid);
    }
    return out;
}

QString maskSecretsImpl(const QString& text)
{
    QString t = text;
    const bool secretName = hasSecretName(t);
    if (secretName && (has(t, '"') || has(t, '\'')))
        t = secretQuotedRe().replace(t, [](const EcmaMatch& m) {
            const QString quote = m.captured(2).left(1);
            return m.captured(1) + quote + kHidden + quote;
        }, kValid);
    const bool hasAt = t.contains(u'@');
    if (hasAt) {
        t = linkUserinfoRe().replace(t, [](const EcmaMatch& m) { return m.captured(1) + kHidden + u'@'; }, kValid);
        t = bareUserinfoRe().replace(t, [](const EcmaMatch&) { return kHidden + u'@'; }, kValid);
    }
    if (has(t, QLatin1StringView("authorization")))
        t = authHeaderRe().replace(t, [](const EcmaMatch& m) {
            if (m.captured(2).isNull() && !looksLikeAuthKey(m.captured(3))) return m.captured(0);
            return m.captured(1) + groupOr(m, 2) + kHidden;
        }, kValid);
    if (has(t, QLatin1StringView("bearer")) || has(t, QLatin1StringView("basic")) || has(t, QLatin1StringView("digest")))
        t = authSchemeRe().replace(t, [](const EcmaMatch& m) {
            return looksLikeAuthKey(m.captured(2)) ? m.captured(1) + u' ' + kHidden : m.captured(0);
        }, kValid);
    if (hasExact(t, QLatin1StringView("eyJ")))
        t = jwtRe().replace(t, [](const EcmaMatch&) { return kHidden; }, kValid);
    if (secretName && has(t, '='))
        t = secretKvRe().replace(t, [](const EcmaMatch& m) {
            if (m.captured(2).toLower() == QLatin1String("key") && !looksLikeAuthKey(m.captured(3))) return m.captured(0);
            return m.captured(1) + kHidden;
        }, kValid);
    // Every name of the pattern contains "api" + an optional "_" or "-" + "key", "passw",
    // "secret" or "token".
    if (has(t, ':') && hasAny(t, {"apikey", "api_key", "api-key", "passw", "secret", "token"}))
        t = secretColonRe().replace(t, [](const EcmaMatch& m) {
            return looksLikeAuthKey(m.captured(2)) ? m.captured(1) + kHidden : m.captured(0);
        }, kValid);
    if (hasAt) t = emailRe().replace(t, [](const EcmaMatch&) { return kMail; }, kValid);
    return t;
}

QString maskPersonalLinksImpl(const QString& text)
{
    QString t = text;
    if (hasExact(t, QLatin1StringView("/sub/u/")))
        t = subTokenRe().replace(t, [](const EcmaMatch&) { return kPersonalLink; }, kValid);
    if (!has(t, '=') || (!has(t, '?') && !has(t, '&'))) return t;
    return queryValueRe().replace(t, [](const EcmaMatch& m) { return m.captured(1) + kHidden; }, kValid);
}

QString maskProgramsImpl(const QString& text)
{
    if (!has(text, QLatin1StringView(".exe"))) return text;
    return exePathRe().replace(text, [](const EcmaMatch& m) {
        const QString whole = m.captured(0);
        const qsizetype cut = std::max(whole.lastIndexOf(u'\\'), whole.lastIndexOf(u'/'));
        const QString name = whole.mid(cut + 1).toLower();
        if (ownExecutables().contains(name) || name.startsWith(QLatin1String("trevalune-setup"))) return whole;
        return kProgram;
    }, kValid);
}

QString maskHomeDirImpl(const QString& text)
{
    if (!has(text, QLatin1StringView("users")) && !has(text, QLatin1StringView("/home/"))) return text;
    return homeDirRe().replace(text, [](const EcmaMatch& m) { return m.captured(1) + kName; }, kValid);
}

// Eight hexadecimal digits and a "-": the head of every UUID.
bool hasUuidHead(const QString& t)
{
    int run = 0;
    for (const QChar c : t) {
        const char16_t u = c.unicode();
        if ((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f') || (u >= u'A' && u <= u'F')) ++run;
        else if (u == u'-' && run >= 8) return true;
        else run = 0;
    }
    return false;
}

// "[", hexadecimal digits (or none) and ":": the head of every bracketed IPv6 address.
bool hasBracketedIpv6Head(const QString& t)
{
    const QStringView v(t);
    for (qsizetype i = v.indexOf(u'['); i >= 0; i = v.indexOf(u'[', i + 1)) {
        qsizetype k = i + 1;
        while (k < v.size() && v[k].unicode() < 128 && isxdigit(v[k].unicode())) ++k;
        if (k < v.size() && v[k] == u':') return true;
    }
    return false;
}

QString maskUuidsImpl(const QString& text)
{
    if (text.count(u'-') < 4 || !hasUuidHead(text)) return text;
    return uuidRe().replace(text, [](const EcmaMatch&) { return kId; }, kValid);
}

QSet<QString> nodeSet(const QStringList& nodeHosts)
{
    QSet<QString> set;
    for (const QString& h : nodeHosts) set.insert(bareHost(h));
    return set;
}

QString maskHostsImpl(const QString& text, const QSet<QString>& nodes)
{
    const auto hostFor = [&](const EcmaMatch& m) {
        const QString host = m.captured(1);
        const QString lower = host.toLower();
        const QString suffix = m.captured(2) + groupOr(m, 3);
        if (nodes.contains(lower)) return kNode + suffix;
        if (!isOwnLower(lower) && !looksLikeFile(host)) return kHost + suffix;
        return m.captured(0);
    };
    // In a share link's name "_" separates words, so a host may touch it (e.g. "#de.example.com_fast").
    QString t = text;
    if (hasExact(t, QLatin1StringView("://")))
        t = shareLinkNameRe().replace(t, [&](const EcmaMatch& m) {
            const QString name = m.captured(1);
            return m.captured(0).chopped(name.size()) + nameHostRe().replace(name, hostFor, kValid);
        }, kValid);
    if (has(t, '.')) t = hostRe().replace(t, hostFor, kValid);
    if (!has(t, ':')) return t;
    if (hasBracketedIpv6Head(t))
        t = ipv6Re().replace(t, [&](const EcmaMatch& m) {
            const QString whole = m.captured(0);
            if (whole.startsWith(QLatin1String("[::1]"))) return whole;
            const QString inner = whole.mid(1, whole.indexOf(u']') - 1).toLower();
            return (nodes.contains(inner) ? kNode : kHost) + groupOr(m, 1);
        }, kValid);
    // Eight groups have seven colons; a shortened form has "::".
    if (!hasExact(t, QLatin1StringView("::")) && t.count(u':') < 7) return t;
    return bareIpv6Re().replace(t, [&](const EcmaMatch& m) {
        const QString whole = m.captured(0);
        if (whole == QLatin1String("::") || whole == QLatin1String("::1")) return whole;
        const bool hasHexDigit = std::any_of(whole.begin(), whole.end(), [](QChar c) {
            return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        });
        if (!hasHexDigit) return whole;
        return nodes.contains(whole.toLower()) ? kNode : kHost;
    }, kValid);
}

QString redactEngineLineImpl(const QString& line, const RedactionContext& ctx)
{
    requireValid(line);
    QString t = line;
    if (!ctx.privateNames().isEmpty()) t = maskPrivateNamesImpl(t, ctx.privateNames());
    t = maskSecretsImpl(t);
    t = maskPersonalLinksImpl(t);
    t = maskProgramsImpl(t);
    t = maskHomeDirImpl(t);
    t = maskHostsImpl(t, nodeSet(ctx.nodeHosts()));
    return maskUuidsImpl(t);
}

bool isCallSite(const QString& text, qsizetype pos)
{
    if (pos >= text.size()) return false;
    if (text.at(pos) == u'(') return true;
    return text.at(pos) == u' ' && pos + 1 < text.size() && text.at(pos + 1) == u'(';
}

bool startsUpper(const QString& text)
{
    if (text.isEmpty()) return false;
    const QChar c = text.at(0);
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
    const QString before = t;
    return hostRe().replace(before, [&](const EcmaMatch& m) {
        const QString host = m.captured(1);
        const QString suffix = m.captured(2) + groupOr(m, 3);
        if (looksLikeFile(host) || isOwn(host)) return m.captured(0);
        const qsizetype after = m.end();
        if (after < before.size() && before.at(after) == u'/')
            return goModuleHosts().contains(host.toLower()) ? m.captured(0) : kHost + suffix;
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
        const QString host = bareHost(h);
        if (host.isEmpty() || seen.contains(host)) continue;
        seen.insert(host);
        t = namePattern(QStringLiteral("(?<![\\w.\\-])") + EcmaRegex::escape(host)
                        + QStringLiteral("(?![\\w\\-]|\\.[\\w\\-])"))
                .replace(t, kNode, kValid);
    }
    return t;
}

QString redactFrameImpl(const QString& line, const RedactionContext& ctx)
{
    requireValid(line);
    QString t = line;
    if (!ctx.privateNames().isEmpty()) t = maskPrivateNamesImpl(t, ctx.privateNames());
    t = maskSecretsImpl(t);
    if (!ctx.nodeHosts().isEmpty()) t = maskNodeHostsInFrameImpl(t, ctx.nodeHosts());
    t = maskHomeDirImpl(t);
    t = maskHostsInFrameImpl(t);
    return maskUuidsImpl(t);
}

bool isStackFrameLineImpl(const QString& line)
{
    if (line.size() > 1024) return false;
    if (line.contains(QLatin1String("://"))) return false;
    if (ipv4AnywhereRe().test(line)) return false;
    if (frameFileLooseRe().test(line)) return true;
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
    for (const QString& l : rawLines) lines << jsTrimEnd(l);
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
        for (qsizetype k = 0; k < g; ++k) {
            if (!errorLineRe().test(lines.at(k))) continue;
            if (!isBlank(lines.at(k))) head << redactEngineLineImpl(jsTrim(lines.at(k)), ctx);
            break;
        }
    }
    if (g >= 0) {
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
    if (head.size() >= max) return head.left(max - 1) + QChar(0x2026);
    QStringList parts{head};
    qsizetype c = head.size();
    if (reason && !isBlank(*reason) && !isStartErrorMarker(*reason)) {
        const QString r = redactedReason(*reason, ctx);
        if (!head.contains(r) && head.size() + r.size() + 1 <= max) {
            parts << r;
            c = head.size() + r.size() + 1;
        }
    }
    QStringList lines;
    lines.reserve(rawLines.size());
    for (const QString& l : rawLines) lines << jsTrim(l);
    qsizetype s = -1;
    for (qsizetype k = 0; k < lines.size() && s < 0; ++k)
        if (crashStartRe().test(lines.at(k))) s = k;
    for (qsizetype k = 0; k < lines.size() && s < 0; ++k)
        if (goroutineRe().test(lines.at(k))) s = k;
    QStringList taken;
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
    if (const auto head = engineCrashHeadImpl(lines, ctx)) return crashDetail(*head, reason, lines, ctx, max);
    QStringList redacted;
    for (const QString& l : lines) {
        const QString r = jsTrim(maskUuidsImpl(redactEngineLineImpl(l, ctx)));
        if (!r.isEmpty()) redacted << r;
    }
    QString r;
    if (reason && !reason->isEmpty() && !isStartErrorMarker(*reason)) r = redactedReason(*reason, ctx);
    if (r.size() >= max) return r.right(max);
    if (r.isEmpty() && redacted.isEmpty()) return std::nullopt;
    qsizetype c = r.isEmpty() ? 0 : r.size() + 1;
    QStringList taken;
    for (qsizetype k = redacted.size() - 1; k >= 0; --k) {
        const QString& line = redacted.at(k);
        if (line == r) continue;
        const qsizetype cost = line.size() + (taken.isEmpty() ? 0 : 1) + c;
        if (cost > max) {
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
    for (const QString& h : nodeHosts)
        if (!m_nodeHosts.contains(h)) m_nodeHosts << h;
    for (const QString& n : privateNames)
        if (!m_privateNames.contains(n)) m_privateNames << n;
}

RedactionContext RedactionContext::forMachine(const QStringList& nodeHosts)
{
    return RedactionContext(nodeHosts, machinePrivateNames());
}

const QStringList& redaction::ownDomains()
{
    static const QStringList domains = {QStringLiteral("trevalune.app"), QStringLiteral("api.trevalune.app"),
                                        QStringLiteral("trvl-relay.net"), QStringLiteral("trvl-mirror.org"),
                                        QStringLiteral("trevalune.net")};
    return domains;
}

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
        if (hex && (headPart.toULongLong(nullptr, 16) & ~qulonglong(0x3F)) == 0xFC00) return kFakeIp;
        return kAddress;
    });
}

QString redaction::clipRawDetail(const QString& text)
{
    constexpr qsizetype kCut = 16384;
    if (text.size() <= kCut) return text;
    const QString cut = text.left(kCut);
    const auto isCutSpace = [](QChar c) { return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r'; };
    if (isCutSpace(text.at(kCut))) return cut;
    qsizetype k = cut.size() - 1;
    while (k >= 0 && !isCutSpace(cut.at(k))) --k;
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
    for (const QString& l : lines) out << redactEngineLine(l, ctx);
    return out;
}

namespace {
QString diskLineImpl(const QString& line)
{
    requireValid(line);
    QString t = line;
    if (has(t, QLatin1StringView("accepted")) || has(t, QLatin1StringView("rejected")))
        t = xrayAcceptedRe().replace(t, [](const EcmaMatch& m) {
            return m.captured(1) + u' ' + m.captured(2) + u':' + classifyDestination(m.captured(3)) + u':'
                   + m.captured(4);
        }, kValid);
    if (has(t, QLatin1StringView("email:"))) t = xrayEmailRe().replace(t, QString(), kValid);
    return redactEngineLineImpl(t, RedactionContext());
}
}

QString redactLogLineForDisk(const QString& line)
{
    return guarded([&] { return diskLineImpl(line); });
}

QList<std::optional<QString>> redactLogLinesForDisk(const QStringList& lines, QStringList* errors)
{
    const qsizetype n = lines.size();
    QList<std::optional<QString>> out(n);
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
        QStringList lines = clipRawDetail(text).split(u'\n');
        for (QString& line : lines)
            line = isStackFrameLineImpl(line) ? redactFrameImpl(line, ctx) : redactEngineLineImpl(line, ctx);
        QString out = jsTrim(maskUuidsImpl(lines.join(u'\n')));
        if (out.size() > max) out = out.left(max - 1) + QChar(0x2026);
        return out;
    });
}

std::optional<QString> engineCrashHead(const QStringList& lines, const RedactionContext& ctx)
{
    try {
        return engineCrashHeadImpl(lines, ctx);
    } catch (const RegexError&) {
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
    if (!tag || tag->isEmpty()) return std::nullopt;
    const QByteArray digest = QCryptographicHash::hash(tag->toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(6));
}

Json redactReportForClipboard(const Json& report)
{
    if (!report.is_object()) return report;
    return redactMap(report);
}
