/*
 * Checks EcmaRegex, which runs ECMAScript patterns on PCRE2, against a real JavaScript engine and
 * then at its own limits. The differential test crosses patterns() with inputs(), writes the
 * combinations as JSON cases and sends them to node in one batch. adapterResult() answers the same
 * cases in the same JSON shape, and the two lists are compared by position, so nothing may reorder
 * either of them. The other tests run without node; they pin what must end in RegexError and how
 * groups, escaping and the sticky flag behave.
 */
#include <QTest>

#include "node_oracle.h"
#include "core/ecma_regex.h"
#include "core/json.h"

namespace {

// Letters and digits of most scripts, as the redaction patterns write them.
const QString kL = QStringLiteral(
    "0-9A-Za-z\\u00AA\\u00B5\\u00BA\\u00C0-\\u00D6\\u00D8-\\u00F6\\u00F8-\\u1FFF\\u2C00-\\u2FFF\\u3040-\\uD7FF"
    "\\uF900-\\uFDFF\\uFE70-\\uFEFC");
// Drops the first three characters, "0-9", to leave the class without ASCII digits. kL must
// therefore keep that range at its start, and must be defined above this line.
const QString kA = QString(kL).remove(0, 3);

struct PatternCase {
    QString pattern;
    QString flags;
};

// Puts the class bodies in place of the marks. kL and kA have no brackets of their own, so a
// pattern writes [⟨L⟩_] and can add more members or a ^.
QString withClasses(QString p) { return p.replace(QStringLiteral("⟨L⟩"), kL).replace(QStringLiteral("⟨A⟩"), kA); }

// The patterns the client runs, plus constructs where ECMAScript and PCRE2 differ.
QList<PatternCase> patterns()
{
    // In these raw strings the backslashes reach the engines untouched, so \x27 is an apostrophe
    // decoded by the regex engine, not by C++. Each row is run on each text of inputs(): 29 short
    // ones with four operations and two long ones with two, so one more row adds 120 cases.
    QList<PatternCase> list = {
        // privacy rules
        {R"(((?:(?<![\w\-])(?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid)\s*=|["'](?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid)["']\s*[:=])\s*)("(?:[^"\\\n]|\\.){0,512}"|\x27(?:[^\x27\\\n]|\\.){0,512}\x27))", "gi"},
        {R"(\b([A-Za-z][A-Za-z0-9+.\-]{1,15}://)[^\s/@?#<>"\x27]+@(?=[^\s@]))", "g"},
        {R"((?<=^|[\s"\x27(<\[{,;=])[^\s:@/<>"\x27\[\]{}(),;=]+:[^\s:@/<>"\x27\[\]{}(),;]+@(?=[^\s@]))", "g"},
        {R"(\b(Authorization\s*[:=]\s*)((?:Bearer|Basic|Digest)\s+)?([^\s,;"\x27}\]]+))", "gi"},
        {R"(\b(Bearer|Basic|Digest)\s+([A-Za-z0-9._~+/=\-]{6,}))", "gi"},
        {R"(\beyJ[A-Za-z0-9_\-]{2,}\.[A-Za-z0-9_\-]{2,}(?:\.[A-Za-z0-9_\-]+)?)", "g"},
        {R"((?<![\w\-])(((?:access_|refresh_|id_|auth_|api_|private_|client_|x-api-)?(?:token|password|passwd|pwd|secret|key|apikey|pbk|sid))\s*=\s*["']?)([^\s&"\x27,;}\]#]+))", "gi"},
        {R"((?<![\w\-])((?:x-)?(?:api[_\-]?key|apikey|password|passwd|secret|(?:access_|refresh_|auth_)?token)\s*:\s*)([^\s,;"\x27}\]]+))", "gi"},
        {withClasses(R"((?<![⟨L⟩_.+\-])[⟨L⟩_.+\-]+@(?:[⟨L⟩\-]+\.)+(?:xn--[a-z0-9\-]{1,59}|[⟨A⟩]{2,63})(?![⟨L⟩_\-]))"), "gi"},
        {R"([0-9+/=])", ""},
        {R"(/sub/u/[^/\s?&"']+)", "g"},
        {R"(([?&][^=&\s"'#?]{1,40}=)[^&\s"'#]+)", "g"},
        {withClasses(R"((?:[A-Za-z]:[\\/][^"\x27\n<>|*?:]{0,260}?|(?<![⟨L⟩_.\-])[⟨L⟩_.\-]{1,120})\.exe\b)"), "gi"},
        {R"(([A-Za-z]:(?:\\\\|\\|/)Users(?:\\\\|\\|/)|/Users/|/home/)([^\\/\s"\x27]+(?: [^\\/\s"\x27]+){0,3}(?=[\\/])|[^\\/\s"\x27]+))", "gi"},
        {withClasses(R"((?<![⟨L⟩_.-])((?:[⟨L⟩-]+\.)+(?:xn--[a-z0-9-]{1,59}|[⟨A⟩]{2,63})|(?:\d{1,3}\.){3}\d{1,3})(\.?)(:\d{1,5})?(?![⟨L⟩_.-]))"), "gi"},
        {R"(\[[0-9a-f]*:[0-9a-f:]*\](:\d{1,5})?)", "gi"},
        {R"((?<![\w:.])(?:(?:[0-9a-f]{1,4}:){7}[0-9a-f]{1,4}|(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?::(?:[0-9a-f]{1,4}(?::[0-9a-f]{1,4})*)?)(?![\w:.]))", "gi"},
        {R"(\b[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}\b)", "g"},
        {R"((accepted|rejected)\s+(tcp|udp):(\[[^\]]+\]|[^\s]+):(\d{1,5}))", "gi"},
        {R"(\s+email:\s*\S+)", "gi"},
        {R"(^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$)", ""},
        {withClasses(R"((?<![⟨L⟩_])Иван\.Петров(?![⟨L⟩_]))"), "gi"},
        // crash heads and frames
        {R"(^\s*(?:panic: |fatal error: ))", ""},
        {R"(^\s*goroutine \d+ \[[^\]]*\]:)", ""},
        {R"(\b(?:ERROR|FATAL)\b|\[(?:Error|Fatal)\]|^\s*(?:error|fatal)[: ])", ""},
        {R"(^\s+\S.*\.go:\d+)", ""},
        {R"(^\s*\S+\.go:\d+(?:\s+\+0x[0-9a-fA-F]+)?\s*$)", ""},
        {R"(^\s*(?:created by (?:[\w.\-]+/)+[\w\-]+\.(?:\(\*?[^\s()]+\)\.)?[^\s()]+(?:\s+in goroutine \d+)?|(?:[\w.\-]+/)+[\w\-]+\.(?:\(\*?[^\s()]+\)\.)?[^\s()]+\([0-9a-fA-Fx,{}.?\s]*\))\s*$)", ""},
        {R"(\b\d{1,3}(?:\.\d{1,3}){3}\b)", "g"},
        // engine output
        {R"(outbound[/.][\w_-]+\[([^\]\n]+)\])", "i"},
        {R"((?:server_name|sni|servername)[=:\s]+([a-z0-9][a-z0-9.\-_]{0,127}))", "i"},
        {R"((\d+)\s*$)", ""},
        // white space, line ends, anchors
        {R"(\s+)", "g"},
        {R"(\S+)", "g"},
        {R"([^\s]+)", "g"},
        {R"([\S\n]+)", "g"},
        {R"([^\S\n]+)", "g"},
        {R"(^.*$)", "gm"},
        {R"(^.*$)", "g"},
        {R"(.+)", "gs"},
        {R"(.$)", "g"},
        {R"(^\w)", "gm"},
        {R"(\w+$)", "gm"},
        {R"(\b\w+\b)", "g"},
        {R"(\B.\B)", "g"},
        {R"(\d+)", "g"},
        {R"([\w.]+)", "gi"},
        // case-insensitive matching
        {R"(s)", "gi"},
        {R"(k)", "gi"},
        {R"([a-z]+)", "gi"},
        {R"([^a-z\s]+)", "gi"},
        {R"(straße)", "gi"},
        {R"(σ)", "gi"},
        {R"(привет|ошибка)", "gi"},
        {R"([а-я]+)", "gi"},
        {R"(\w+)", "giu"},
        {R"(s)", "giu"},
        // escapes and groups
        {R"(\x41\u0042\/\cJ)", "g"},
        {R"(\u{1F600}|\uD83D\uDE00)", "gu"},
        {R"([\b\0\t]+)", "g"},
        {R"((?<year>\d{4})-(?<month>\d{2}))", "g"},
        {R"((["'])(.*?)\1)", "g"},
        {R"((?<q>["'])[^"']*\k<q>)", "g"},
        {R"(\1(a))", "g"},
        {R"((a)?b\1)", "g"},
        {R"((?:(a)|b)c)", "g"},
        {R"((?<=\$)\d+(?:\.\d\d)?)", "g"},
        {R"((?<!\$)\b\d+)", "g"},
        {R"(a{2,3}?)", "g"},
        {R"(x*)", "g"},
        {R"([\d-x]+)", "g"},
        {R"([-a]+|[a-]+)", "g"},
        {R"([]|[^]{2})", "g"},
        {R"(\p{L}|a{|b{1|}|])", "g"},
        {R"(\8\9\1)", "g"},
        {R"(\101)", "g"},
        {R"(\k)", "g"},
        {R"([\w-]+@[\w-]+)", "g"},
        {R"([^\W\d]+)", "g"},
        {R"([^\S\r\n]|[\s\S]$)", "g"},
        {R"((?=\w)*\w(?!\d)+)", "g"},
        {R"((?:)|a|)", "g"},
        {R"([\u0410-\u044F\u0401\u0451]+)", "gi"},
        {R"(\u00e9|[\x00-\x1F\x7F-\x9F]+)", "gi"},
        {R"($|^)", "gm"},
        // invalid patterns (both sides must reject)
        {R"(()", ""},
        {R"())", ""},
        {R"([)", ""},
        {R"(*a)", ""},
        {R"(a**)", ""},
        {R"((?<n>a)(?<n>b))", ""},
        {R"(x{3,2})", ""},
        {R"(\)", ""},
        {R"(\a)", "u"},
        {R"({)", "u"},
        {R"(\1(a)\2)", "u"},
        {R"(^*)", ""},
        {R"(a)", "gg"},
        {R"(a)", "x"},
    };
    return list;
}

QStringList inputs()
{
    // Several texts sit where the engines tend to part. U+FEFF is white space in ECMAScript and
    // U+0085 is not, the reverse of Unicode's White_Space property. U+017F and U+212A match s and
    // k without regard to case only under the u flag.
    QStringList list = {
        QString(),
        QStringLiteral("plain ascii text, nothing special"),
        QStringLiteral("Привет, мир! Ошибка 42: отказано в доступе. ПРИВЕТ"),
        QStringLiteral("a\u00A0b\u2007c\u3000d\uFEFFe\u1680f\u202Fg\u205Fh\u0085i\u200Bj"),
        QStringLiteral("line1\r\nline2\r\nline3"),
        QStringLiteral("trailing line feed\n"),
        QStringLiteral("x\u2028y\u2029z\rw"),
        QStringLiteral("\u017F K \u212A ß SS \u1E9E σς Σ k s S Straße STRASSE"),
        QStringLiteral("He said \"hi\" and 'bye' and \"it's\" 'q\"'"),
        QStringLiteral("2024-01-31 and 1999-12-01, price $12.50, $7 and 99"),
        QStringLiteral("😀 smile 😀😀 \U0001F600x"),
        QStringLiteral("aab bab ab b ac bc abc"),
        QStringLiteral("xx-123-x a-b -a- \b\t") + QChar(0) + QStringLiteral(" end"),
        QStringLiteral("p{L} a{ b{1 } ] \\8\\9 A 89 k \\k ABJ\n/"),
        QStringLiteral("ERROR[0131] [3020983053 5.0s] connection: outbound/urltest[香港-自动]: dial tcp 1.2.3.4:443: i/o timeout"),
        QStringLiteral("FATAL[0000] start service: initialize inbound/tun[1]: configure tun interface: Access is denied."),
        QStringLiteral("error\tusing outbound/vless[Эстония TCP-Vin_Maks|⏳31D]: reality verification failed server_name=Www.Example.COM"),
        QStringLiteral("vless://8f1c2d3e-aaaa-4bbb-8ccc-0123456789ab@node1.example.com:443?security=reality&sni=a.b&pbk=XyZ#name"),
        QStringLiteral("Authorization: Bearer abcdef123456 token=\"s3cr3t\" 'password': 'hunter2' key=short key=abcdefg1 api_key: Zx9+/"),
        QStringLiteral("mail ivan.petrov@почта.рф and Иван.Петров@example.co.uk, user:pass@host.example.org"),
        QStringLiteral("C:\\Users\\Иван Петров\\AppData\\Local\\x.exe C:\\\\Users\\\\bob\\\\a /home/alice/.config /Users/Bob Smith/x"),
        QStringLiteral("https://www.trevalune.app/sub/u/AbC123?lang=ru&x=1#frag eyJhbGciOi.eyJzdWIiOi.sig"),
        QStringLiteral("dial [2001:db8::1]:443 and [::1]:9090 fe80::1 :: ::1 12:34:56 2001:db8:0:0:0:0:0:1"),
        QStringLiteral("accepted  tcp:198.18.0.5:443 rejected udp:[fc00::1]:53 email: user@x accepted tcp:github.com:443"),
        QStringLiteral("panic: runtime error: invalid memory address\n[signal SIGSEGV: segmentation violation]\n\ngoroutine 1 [running]:\n"
                       "github.com/sagernet/sing-box/route.(*Router).Start(0xc000123456, {0x1, 0x2})\n"
                       "\t/home/build/go/src/route/router.go:123 +0x1a4"),
        QStringLiteral("  main.go:12   \n  created by github.com/x/y.(*T).run in goroutine 7"),
        QStringLiteral("192.168.1.1 10.0.0.255 999.1.1.1 1.2.3 203.0.113.7:443 example.com. host.json file.go:12"),
        QStringLiteral("server tag node-12  \nproxy 0 tag3"),
        QStringLiteral("É é ÀÖ ёЁ \u0001\u0085 end\u2028"),
    };
    // Ends up well above the 1000 characters at which agreesWithJavaScript switches to fewer
    // operations. The first arg() fills all three %1 and the second fills %2, so k = 5 gives
    // "host5.example.net:1005 key=abc5def".
    QString longLine;
    for (int k = 0; k < 300; ++k)
        longLine += QStringLiteral("сегмент %1 host%1.example.net:%2 key=abc%1def ").arg(k).arg(1000 + k);
    list << longLine;
    // One unbroken run, where a pattern with a long repeat can start again at each letter. A match
    // error here would show up as a mismatch.
    list << QString(20000, u'a');
    return list;
}

Json matchJson(const EcmaMatch& m)
{
    Json groups = Json::array();
    // A null QString is a group that took no part, which JavaScript reports as undefined; an empty
    // one matched nothing. Folding both into "" would hide a real difference from the oracle.
    for (const QString& g : m.groups) groups.push_back(g.isNull() ? Json(nullptr) : Json(toStd(g)));
    Json named = Json::object();
    QStringList names = m.named.keys();
    names.sort();
    for (const QString& name : names) {
        const QString v = m.named.value(name);
        named[toStd(name)] = v.isNull() ? Json(nullptr) : Json(toStd(v));
    }
    return Json{{"index", m.index}, {"groups", groups}, {"named", named}};
}

// The adapter's answer for one case, in the oracle's shape.
Json adapterResult(const Json& c, QHash<QString, std::shared_ptr<EcmaRegex>>& cache)
{
    const QString pattern = toQString(c["pattern"].get<std::string>());
    const QString flags = toQString(c["flags"].get<std::string>());
    const QString input = toQString(c["input"].get<std::string>());
    const std::string op = c["op"].get<std::string>();
    // The flags hold no slash, so the first slash ends them and two different cases cannot share a
    // key, even when the pattern has slashes of its own.
    const QString key = flags + u'/' + pattern;
    if (!cache.contains(key)) {
        try {
            cache.insert(key, std::make_shared<EcmaRegex>(pattern, flags));
        } catch (const RegexError&) {
            // A rejected pattern is remembered as a null pointer, so it is compiled once and not
            // again for each text. The null becomes the SyntaxError answer below.
            cache.insert(key, nullptr);
        }
    }
    const std::shared_ptr<EcmaRegex> re = cache.value(key);
    if (!re) return Json{{"error", "SyntaxError"}};
    try {
        if (op == "exec") {
            const auto m = re->exec(input, c.value("from", 0));
            return Json{{"match", m ? matchJson(*m) : Json(nullptr)}};
        }
        if (op == "all") {
            Json list = Json::array();
            for (const EcmaMatch& m : re->matchAll(input)) list.push_back(matchJson(m));
            return Json{{"matches", list}};
        }
        if (op == "replace")
            return Json{{"text", toStd(re->replace(input, toQString(c["replacement"].get<std::string>())))}};
        if (op == "split") {
            Json parts = Json::array();
            // Split puts captured groups between the pieces, and a group that took no part arrives
            // as a null string. It has to stay null, not turn into an empty piece.
            for (const QString& part : re->split(input)) parts.push_back(part.isNull() ? Json(nullptr) : Json(toStd(part)));
            return Json{{"parts", parts}};
        }
    } catch (const RegexError& e) {
        // Given a text of its own, so that a failure while matching can never pass for a pattern
        // that was rejected when it was compiled.
        return Json{{"error", std::string("match error: ") + e.what()}};
    }
    return Json{{"error", "bad op"}};
}

QString shortText(const Json& j)
{
    QString t = toQString(j.dump());
    return t.size() > 400 ? t.left(400) + QStringLiteral("…") : t;
}

} // namespace

class EcmaRegexTest : public QObject {
    Q_OBJECT
private slots:
    // The same patterns, inputs and operations through this adapter and through a real
    // ECMAScript engine must give the same matches, groups, replacements and pieces.
    void agreesWithJavaScript()
    {
        if (nodeProgram().isEmpty()) QSKIP("node (a JavaScript engine) is not installed; the differential test needs it");
        Json cases = Json::array();
        const QStringList texts = inputs();
        // Covers the replacement syntax, odd forms included. For the year and month pattern on
        // "2024-01" the fourth template starts "01/2024 20240 2024 $0 $9": with only two groups,
        // $10 means $1 followed by a 0, and $0 and $9 stay as text. The last template is a named
        // reference that is never closed.
        const char* replacements[] = {"[$&]", "<$1|$2>", "$$-$`-$'", "$<month>/$<year> $10 $01 $0 $9 $<nope> $", "$<"};
        int n = 0;
        for (const PatternCase& p : patterns()) {
            for (const QString& text : texts) {
                const std::string pat = toStd(p.pattern), fl = toStd(p.flags), in = toStd(text);
                if (text.size() >= 1000) {
                    // Long lines: the match list shows in "[$&]"; the templates that copy the
                    // text around each match would grow with the square of the length.
                    cases.push_back(Json{{"pattern", pat}, {"flags", fl}, {"input", in}, {"op", "replace"},
                                         {"replacement", replacements[0]}});
                    cases.push_back(Json{{"pattern", pat}, {"flags", fl}, {"input", in}, {"op", "replace"},
                                         {"replacement", replacements[1]}});
                    continue;
                }
                cases.push_back(Json{{"pattern", pat}, {"flags", fl}, {"input", in}, {"op", "all"}});
                // The templates take turns instead of multiplying the cases. The 29 short texts
                // leave a remainder of 4 by 5, so the first text meets templates 0, 4, 3, 2, 1
                // under the first five patterns. If the number of short texts became a multiple of
                // 5, each text would be stuck with one template.
                cases.push_back(Json{{"pattern", pat}, {"flags", fl}, {"input", in}, {"op", "replace"},
                                     {"replacement", replacements[n++ % 5]}});
                {
                    cases.push_back(Json{{"pattern", pat}, {"flags", fl}, {"input", in}, {"op", "split"}});
                    // Starting a third of the way in leaves text before the offset, which
                    // look-behind, \b and ^ must treat correctly. For the empty text the offset is
                    // 0.
                    cases.push_back(Json{{"pattern", pat}, {"flags", fl}, {"input", in}, {"op", "exec"},
                                         {"from", int(text.size() / 3)}});
                }
            }
        }
        QString failure;
        // One node run answers the whole batch. The answers carry no case number, so the equal
        // size checked below is what lets expected[k] be paired with cases[k].
        const Json expected = runNodeScript(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/unit/ecma_oracle.js"),
                                            Json{{"cases", cases}}, &failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(expected.size(), cases.size());
        QStringList mismatches;
        size_t skipped = 0;
        QHash<QString, std::shared_ptr<EcmaRegex>> cache;
        for (size_t k = 0; k < cases.size(); ++k) {
            if (expected[k].contains("skip")) {
                ++skipped;
                continue;
            }
            const Json got = adapterResult(cases[k], cache);
            if (got != expected[k] && mismatches.size() < 8) {
                const Json& c = cases[k];
                // The arg() overload with several strings fills all places in one pass. Chained
                // calls would search the pattern or text already put in, and a "%1" inside it
                // would be replaced too.
                mismatches << QStringLiteral("/%1/%2 %3 on %4\n  js:  %5\n  c++: %6")
                                  .arg(toQString(c["pattern"].get<std::string>()).left(120),
                                       toQString(c["flags"].get<std::string>()), toQString(c["op"].get<std::string>()),
                                       shortText(c["input"]), shortText(expected[k]), shortText(got));
            }
        }
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(u'\n')));
        // Cases the oracle marks as skipped are not compared at all. This keeps them below 2
        // percent, so that the test cannot pass by skipping its way through.
        QVERIFY(skipped < cases.size() / 50);
    }

    // A PCRE2 match error must never read as "no match".
    void matchLimitFailsClosed()
    {
        // The nested repeat can split a run of 40 letters in 2^39 ways, and the final b makes each
        // of them fail. The match limit stops the search long before that, and all four operations
        // below must then throw rather than report that nothing was found.
        const EcmaRegex re(QStringLiteral("^(a+)+$"));
        const QString subject = QString(40, u'a') + u'b';
        QVERIFY_THROWS_EXCEPTION(RegexError, re.test(subject));
        QVERIFY_THROWS_EXCEPTION(RegexError, re.replace(subject, QStringLiteral("x")));
        QVERIFY_THROWS_EXCEPTION(RegexError, re.split(subject));
        QVERIFY_THROWS_EXCEPTION(RegexError, re.matchAll(subject));
    }

    void invalidUtf16FailsClosed()
    {
        const EcmaRegex re(QStringLiteral("x"), QStringLiteral("g"));
        QString subject = QStringLiteral("abc");
        // Puts a lone high surrogate between a and b. The text contains no x, so without the check
        // both calls could simply answer "not found" and the bad input would go unnoticed.
        subject.insert(1, QChar(0xD800));
        QVERIFY_THROWS_EXCEPTION(RegexError, re.test(subject));
        QVERIFY_THROWS_EXCEPTION(RegexError, re.replace(subject, QStringLiteral("y")));
    }

    // Texts of two blocks of the scan and a bit, with surrogates at each place that matters:
    // a pair across the blocks' border, at the end, a lone half anywhere.
    void utf16Validity_data()
    {
        QTest::addColumn<QString>("layout"); // "H" a high half, "L" a low half, "." anything else
        QTest::addColumn<bool>("valid");
        const auto layout = [](std::initializer_list<std::pair<int, char>> halves) {
            QString text(20, u'.');
            for (const auto& [at, half] : halves) text[at] = QLatin1Char(half);
            return text;
        };
        QTest::newRow("none") << layout({}) << true;
        // The texts are 20 units long, and 7 and 15 are the last places before a multiple of 8. A
        // pair at 7 therefore has its halves at 7 and 8, on either side of the border, while 6, 8
        // and 16 test the places next to it.
        for (const int p : {0, 6, 7, 8, 15, 16}) {
            QTest::addRow("pair at %d", p) << layout({{p, 'H'}, {p + 1, 'L'}}) << true;
            QTest::addRow("lone high at %d", p) << layout({{p, 'H'}}) << false;
            QTest::addRow("lone low at %d", p) << layout({{p, 'L'}}) << false;
            QTest::addRow("halves swapped at %d", p) << layout({{p, 'L'}, {p + 1, 'H'}}) << false;
        }
        QTest::newRow("pair at the end") << layout({{18, 'H'}, {19, 'L'}}) << true;
        // A high half in the last unit has no successor, so the scan must reject it without
        // looking beyond the text.
        QTest::newRow("high at the end") << layout({{19, 'H'}}) << false;
        // The good pair comes first, so a scan that stops checking after one valid pair would miss
        // the lone half at 12.
        QTest::newRow("pair, then a lone low") << layout({{2, 'H'}, {3, 'L'}, {12, 'L'}}) << false;
    }
    void utf16Validity()
    {
        QFETCH(QString, layout);
        QFETCH(bool, valid);
        QString text = layout;
        // The two halves together encode U+1F600. The layout itself stays plain ASCII, so a
        // failing row can still be printed and read.
        for (QChar& c : text) c = c == u'H' ? QChar(0xD83D) : c == u'L' ? QChar(0xDE00) : QChar(u'a');
        bool threw = false;
        try {
            EcmaRegex::requireValidUtf16(text);
        } catch (const RegexError&) {
            threw = true;
        }
        QCOMPARE(!threw, valid);
    }

    void unsupportedPatternsAreRejected_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("flags");
        // These rows are legal in JavaScript but not supported by the adapter, so they cannot
        // stand in patterns(), where both sides must agree. They must be refused on construction,
        // not accepted with another meaning. Without the u flag \p{L} is only the literal text
        // p{L} and is accepted.
        QTest::newRow("variable look-behind") << QStringLiteral("(?<=a+)b") << QString();
        QTest::newRow("property escape") << QStringLiteral("\\p{L}") << QStringLiteral("u");
        // PCRE2 allows repeat counts up to 65535, while ECMAScript sets no such limit.
        QTest::newRow("repeat too large") << QStringLiteral("a{70000}") << QString();
        QTest::newRow("unknown flag") << QStringLiteral("a") << QStringLiteral("v");
    }
    void unsupportedPatternsAreRejected()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, flags);
        QVERIFY_THROWS_EXCEPTION(RegexError, EcmaRegex(pattern, flags));
    }

    void escapedTextMatchesItself()
    {
        const QString text = QStringLiteral("a.b*c+d?e^f$g{1}h(i)j[k]l|m\\n/o-p Иван");
        const EcmaRegex re(EcmaRegex::escape(text), QStringLiteral("i"));
        // Upper case proves that escaping leaves the letters open to the i flag, Cyrillic ones
        // included. The backslash before n is a real character in the text, so it must match a
        // backslash and not a line feed. Index 2 is the length of "xx".
        const auto m = re.exec(QStringLiteral("xx") + text.toUpper() + QStringLiteral("yy"));
        QVERIFY(m.has_value());
        QCOMPARE(m->index, 2);
        QCOMPARE(m->length, text.size());
    }

    void groupsThatDidNotTakePartAreNull()
    {
        const EcmaRegex re(QStringLiteral("(a)|(?<b>b)"));
        const auto m = re.exec(QStringLiteral("b"));
        QVERIFY(m.has_value());
        QVERIFY(m->captured(1).isNull());
        QVERIFY(!m->captured(QStringLiteral("b")).isNull());
        // The counterpart to group 1 above: (x*) does match on "y", but with nothing in it. Its
        // group is empty and not null, and callers can tell the two apart only by isNull().
        const auto e = EcmaRegex(QStringLiteral("(x*)")).exec(QStringLiteral("y"));
        QVERIFY(e.has_value());
        QVERIFY(!e->captured(1).isNull());
        QVERIFY(e->captured(1).isEmpty());
    }

    void stickyMatchesOnlyAtTheOffset()
    {
        // Without the y flag the search from 0 would move on and find the b at index 1.
        const EcmaRegex re(QStringLiteral("b"), QStringLiteral("y"));
        QVERIFY(!re.exec(QStringLiteral("ab"), 0).has_value());
        QVERIFY(re.exec(QStringLiteral("ab"), 1).has_value());
        // The matches at 0 and 1 are replaced, then the b at 2 ends the run. With g alone the last
        // a would change too and give "xxbx".
        QCOMPARE(EcmaRegex(QStringLiteral("a"), QStringLiteral("gy")).replace(QStringLiteral("aaba"), QStringLiteral("x")),
                 QStringLiteral("xxba"));
    }
};

QTEST_GUILESS_MAIN(EcmaRegexTest)
#include "test_ecma_regex.moc"
