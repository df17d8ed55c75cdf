#include "engines/singbox_observation.h"

#include <QRegularExpression>
#include <algorithm>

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

// An ASCII word is compared as it stands, without a conversion per call.
bool isAsciiWord(QLatin1StringView w)
{
    return std::all_of(w.begin(), w.end(), [](char c) { return uchar(c) < 128; });
}

bool containsAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* w : words) {
        const QLatin1StringView word(w);
        if (isAsciiWord(word) ? text.contains(word) : text.contains(QString::fromUtf8(w))) return true;
    }
    return false;
}

bool startsWithAny(const QString& text, std::initializer_list<const char*> words)
{
    for (const char* w : words) {
        const QLatin1StringView word(w);
        if (isAsciiWord(word) ? text.startsWith(word) : text.startsWith(QString::fromUtf8(w))) return true;
    }
    return false;
}

QString trimmedEcma(const QString& s)
{
    // Regular-expression white space, as String.prototype.trim removes it.
    static const EcmaRegex ends(QStringLiteral("^\\s+|\\s+$"), QStringLiteral("g"));
    return ends.replace(s, QString());
}

std::optional<QString> rawOutboundTag(const QString& line)
{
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
    const auto m = sniRe().exec(lower);
    if (!m) return std::nullopt;
    const QString sni = trimmedEcma(m->captured(1));
    if (!sni.contains(u'.') || sni.contains(u'/') || sni.contains(u'\\')) return std::nullopt;
    return sni;
}

bool isMissingLibraryLine(const QString& text)
{
    return containsAny(text, {".dll", "failed to load", "loadlibrary", "load library", "not be found", "cannot find",
                              "no such file"});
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
    const QRegularExpressionMatch m = re.match(line);
    if (!m.hasMatch()) return false;
    if (!m.captured(1).isEmpty()) return true;
    return ownInbounds.contains(m.captured(2).trimmed());
}

std::optional<SingboxLogObservationKind> lineKind(const QString& l, bool& refusedOut)
{
    using Kind = SingboxLogObservationKind;
    if (l.contains(QLatin1String("connectionestats"))) return Kind::tlsFragmentUnsupported;
    if (containsAny(l, {"reality verification failed", "reality handshake failed"})) return Kind::realityFail;
    const bool dial = containsAny(l, {"dial tcp", "dial:", "connect:"});
    const bool refused = containsAny(l, {"connection refused", "actively refused", "отверг запрос"});
    if (dial && (refused || containsAny(l, {"i/o timeout", "no route to host", "network is unreachable"}))) {
        refusedOut = refused;
        return Kind::tcpTimeout;
    }
    if (containsAny(l, {"tls: handshake", "tls handshake"}) && containsAny(l, {"error", "fail", "eof"})) return Kind::tlsFail;
    if (containsAny(l, {"tls: failed to verify certificate", "x509: "})) return Kind::tlsFail;
    if (containsAny(l, {"tls handshake", "tls connect"}) && containsAny(l, {" ok", "done", "established"}))
        return Kind::tlsHandshakeOk;
    if (containsAny(l, {"tcp open", "tcp dial", "tcp connect"})) {
        if (containsAny(l, {"error", "fail", "refused", "timeout"})) return std::nullopt;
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

// Whether the line holds one of the words without which no rule of lineKind matches
// ("connectionestats", "reality …", "dial …", "connect:", "tls …", "x509: ", "tcp …"),
// compared as the lower-case line would be. One pass, no copy: most engine lines tell
// nothing and end here.
bool mayTellSomething(QStringView line)
{
    const char16_t* d = line.utf16();
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t* at = d + i;
        const qsizetype left = n - i;
        switch (foldedForWords(*at)) {
        case u'c':
            if (foldedStartsWith(at, left, QLatin1StringView("connect:"))) return true;
            break;
        case u'd':
            if (foldedStartsWith(at, left, QLatin1StringView("dial"))) return true;
            break;
        case u'e':
            if (foldedStartsWith(at, left, QLatin1StringView("estats"))) return true;
            break;
        case u'r':
            if (foldedStartsWith(at, left, QLatin1StringView("reality"))) return true;
            break;
        case u't':
            if (foldedStartsWith(at, left, QLatin1StringView("tls")) || foldedStartsWith(at, left, QLatin1StringView("tcp ")))
                return true;
            break;
        case u'x':
            if (foldedStartsWith(at, left, QLatin1StringView("x509"))) return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// Where the colour pattern of withoutColourCodes matches: ESC "[" digits-or-";" "m", or
// "[" one or more digits-or-";" "m".
bool hasColourCode(QStringView line)
{
    const char16_t* d = line.utf16();
    const qsizetype n = line.size();
    for (qsizetype i = 0; i < n; ++i) {
        if (d[i] != u'[') continue;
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
    const QString l = line.toLower();
    // Most lines tell nothing: the kind first, the tag and the rest only for a line that tells one.
    SingboxLogObservation obs;
    const std::optional<SingboxLogObservationKind> kind = lineKind(l, obs.refused);
    if (!kind) return std::nullopt;
    obs.kind = *kind;
    const auto raw = rawOutboundTag(line);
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
    return containsAny(text, {"access is denied", "operation not permitted", "отказано в доступе", "отказано в праве"});
}

bool isPortInUseLine(const QString& text)
{
    return containsAny(text, {"address already in use", "only one usage of each socket address",
                              "одно использование адреса сокета", "занят другой программой"});
}

bool isPortExcludedLine(const QString& text)
{
    return containsAny(text, {"forbidden by its access permissions", "запрещенным правами доступа",
                              "запрещённым правами доступа"});
}

bool isAdapterBusyLine(const QString& text)
{
    if (isMissingLibraryLine(text) || isPortInUseLine(text) || isPortExcludedLine(text)) return false;
    // A slow adapter start ("open tun interface take too much time") is only a warning: the
    // engine goes on waiting for the adapter, nobody else holds it.
    if (containsAny(text, {"already exists", "being used by another", "configure tun interface: file exists"})) return true;
    if (text.contains(QLatin1String("in use")) && containsAny(text, {"tun", "adapter"})) return true;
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
