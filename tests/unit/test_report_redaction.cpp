#include <QRandomGenerator>
#include <QTest>

#include "node_oracle.h"
#include "privacy/report_redaction.h"
#include "core/swallowed.h"

namespace {

const RedactionContext kEmpty;

QString nbsp() { return QString(QChar(0x00A0)); }

// Engine output as published (sing-box, xray), plus the shapes the rules must handle.
QStringList sampleLines()
{
    return {
        QStringLiteral("+0800 2024-03-08 20:34:32 INFO clash-api: restful api listening at 127.0.0.1:9090"),
        QStringLiteral("+0800 2024-03-08 20:34:42 WARN inbound/tun[0]: open tun interface take too much time to finish!"),
        QStringLiteral("[31mFATAL[0016] start service: initialize inbound/tun[tun-in]: configure tun interface: Cannot create a file when that file already exists."),
        QStringLiteral("Tue Sep  8 18:28:14 2026 daemon.err sing-box[15310]: ERROR[0131] [3020983053 5.0s] connection: listen packet connection using  using outbound/urltest[香港-自动]: dial tcp 95.40.58.200:443: i/o timeout"),
        QStringLiteral("Mar 18 22:41:57 Arch sing-box[115113]: ERROR[0020] [1882335306] inbound/mixed[0]: process connection from 127.0.0.1:43466: dial tcp 3.0.71.95:443: connect: connection refused"),
        QStringLiteral("27   \t13:32:45\terror  \t[4175919326 3.37s]  conn.go:166 connection: open connection to fonts.googleapis.com:443 using outbound/vless[Эстония TCP-Vin_Maks|⏳31D]: reality verification failed"),
        QStringLiteral("FATAL[0000] start service: initialize inbound/http[http10994]: listen tcp 127.0.0.1:10994: bind: Only one usage of each socket address (protocol/network address/port) is normally permitted."),
        QStringLiteral("2025/02/17 00:06:52.340711 from tcp:127.0.0.1:11667 accepted tcp:github.com:443 [socks-in -> chain1-fragment] email: user@example.org"),
        QStringLiteral("2022/06/26 04:52:20 127.0.0.1:62264 accepted //safebrowsing.googleapis.com:443 [http -> direct]"),
        QStringLiteral("2022/04/16 13:43:48 [Warning] [1883459213] v2ray.com/core/app/proxyman/outbound: failed to process outbound traffic > dial tcp 207.148.27.115:443: i/o timeout"),
        QStringLiteral("ERROR open C:\\Program Files\\Other App\\helper.exe and C:\\Program Files\\Trevalune\\sing-box.exe, trevalune-setup-2.4.1.exe"),
        QStringLiteral("accepted tcp:198.18.0.5:443 accepted udp:8.8.8.8:53 rejected  udp:[fc00::1]:53 accepted tcp:[::1]:80 accepted tcp:api.trevalune.app:443"),
        QStringLiteral("dial [2001:db8::1]:443 [::1]:9090 fe80::1 :: ::1 at 12:34:56 2001:db8:0:0:0:0:0:1"),
        QStringLiteral("\tgithub.com/sagernet/sing-box/route.(*Router).Start(0xc000123456, {0x1, 0x2})"),
        QStringLiteral("\t/home/builder/go/src/route/router.go:123 +0x1a4"),
        QStringLiteral("runtime.main() net.Dial(...) Example.com (x) example.io (y) host.example.com:8080"),
        QStringLiteral("import vless://8f1c2d3e-aaaa-4bbb-8ccc-0123456789ab@de1.example.com:443?security=reality#de1.example.com_fast, "
                       "trojan://pw@1.2.3.4:443#1.2.3.4_x_Node.Example.com_y, https://api.trevalune.app/#api.trevalune.app_1 de2.example.com_z"),
        // Rule words in other cases and at the edges of the text.
        QStringLiteral("PaSsWoRd=abc1 'PWD': 'x' AUTHORIZATION: QWxhZGRpbjpvcGVuc2VzYW1l BEARER abcdefgh12 X-API-KEY : abcdefgh12345"),
        QStringLiteral("C:\\USERS\\Bob Smith\\x /HOME/eve/.cfg D:/Tools/Run.EXE ACCEPTED TCP:8.8.8.8:53 EMAIL: a@b.c eyJab.cd"),
        QStringLiteral("sid=abcdef12 pbk=QWxh key"),
        QStringLiteral("a::b 1:2:3:4:5:6:7:8 x [fe80::1] 8f1c2d3e-aaaa-4bbb-8ccc-0123456789AB ?a=b&c=d /sub/u/tok"),
        // Where a host, an address or an id may begin: after letters of other scripts, after
        // "_" and "-", right at the start, behind longer runs of digits and letters.
        QStringLiteral("пример.рф:443 Пример.РФ, x.ελλάδα.gr 例子.中国 ab_cd.example.com -x.example.org --y.example.net 5.0s 1.2.3.4.5 999.1.1.1:70000"),
        QStringLiteral("[FE80::1]:443 [AbCd:0::1] [:::] [g::1] ::ffff:10.0.0.1 FE80::A b:: fe80::1%eth0 1:2:3:4:5:6:7:8:9"),
        QStringLiteral("8f1c2d3e-aaaa-4bbb-8ccc-0123456789ab x8f1c2d3e-aaaa-4bbb-8ccc-0123456789ab 18f1c2d3e-aaaa-4bbb-8ccc-0123456789ab-1"),
        QStringLiteral("abcdefghijklmnop://h.example.com#n.example.com_x abcdefghijklmnopq://h.example.com#n.example.com_y a://b#c.example.com"),
    };
}

// Deterministic lines that hide personal items between ordinary engine text.
struct Corpus {
    QStringList lines;
    QStringList mustVanish; // exact texts that no output may contain
    QStringList mustStay;   // texts that each line's output keeps
};

Corpus generateCorpus(int count, const QStringList& privateNames)
{
    QRandomGenerator rng(20261214);
    auto token = [&](int n) {
        static const QString alphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789");
        QString t = QStringLiteral("Zq");
        for (int k = 0; k < n; ++k) t += alphabet.at(rng.bounded(alphabet.size()));
        return t + QString::number(rng.bounded(10));
    };
    auto uuid = [&]() {
        QString h;
        for (int k = 0; k < 32; ++k) h += QStringLiteral("0123456789abcdef").at(rng.bounded(16));
        return h.mid(0, 8) + u'-' + h.mid(8, 4) + u'-' + h.mid(12, 4) + u'-' + h.mid(16, 4) + u'-' + h.mid(20);
    };
    const QStringList seps = {QStringLiteral(" "), nbsp(), QStringLiteral("\t"), QStringLiteral(" | "), QStringLiteral(", "),
                              QStringLiteral(" ошибка: ")};
    const QStringList users = {QStringLiteral("alice"), QStringLiteral("Пётр Иванов"), QStringLiteral("j.doe")};
    Corpus c;
    for (int n = 0; n < count; ++n) {
        QStringList parts;
        QStringList vanish;
        const int items = 2 + rng.bounded(4);
        for (int k = 0; k < items; ++k) {
            const QString v = token(10 + rng.bounded(20));
            const QString id = uuid();
            const QString user = users.at(rng.bounded(users.size()));
            switch (rng.bounded(14)) {
            case 0: parts << QStringLiteral("https://sub.example.net/sub/u/") + v; vanish << v; break;
            case 1: parts << QStringLiteral("vless://") + id + QStringLiteral("@node.example.com:443?pbk=") + v; vanish << id << v; break;
            case 2: parts << QStringLiteral("C:\\Users\\") + user + QStringLiteral("\\AppData\\Local\\x.log"); vanish << user; break;
            case 3: parts << QStringLiteral("/home/") + user.section(u' ', 0, 0) + QStringLiteral("/.config/app.json"); vanish << user.section(u' ', 0, 0); break;
            case 4: parts << QStringLiteral("password=") + v; vanish << v; break;
            case 5: parts << QStringLiteral("\"token\": \"") + v + u'"'; vanish << v; break;
            case 6: parts << QStringLiteral("Authorization: Bearer ") + v; vanish << v; break;
            case 7: parts << QStringLiteral("eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOi") + v; vanish << v; break;
            case 8: parts << QStringLiteral("socks5://") + v + QStringLiteral(":") + v + QStringLiteral("@1.2.3.4:1080"); vanish << v; break;
            case 9: parts << v.toLower() + QStringLiteral(".petrov@почта.рф"); vanish << v.toLower(); break;
            case 10: parts << QStringLiteral("session ") + id; vanish << id; break;
            case 11: parts << privateNames.at(rng.bounded(privateNames.size())); break;
            case 12: parts << QStringLiteral("api_key: ") + v; vanish << v; break;
            default: parts << QStringLiteral("dial tcp 203.0.113.") + QString::number(rng.bounded(250)) + QStringLiteral(":443"); break;
            }
        }
        for (int k = parts.size() - 1; k > 0; --k) parts.swapItemsAt(k, rng.bounded(k + 1));
        // What must stay: own hosts, loopback, file names and the engine itself. They lead
        // the line, since a drive path may run on over blanks up to a later ".exe".
        QString line = QStringLiteral("ERROR[%1] sing-box.exe api.trevalune.app:443 127.0.0.1:9090 config.json ")
                           .arg(rng.bounded(10000), 4, 10, QChar(u'0'));
        for (int k = 0; k < parts.size(); ++k) line += (k ? seps.at(rng.bounded(seps.size())) : QString()) + parts.at(k);
        if (rng.bounded(4) == 0) line += QStringLiteral("\r\n");
        if (rng.bounded(8) == 0) line = line + u' ' + QString(1500, u'x');
        c.lines << line;
        c.mustVanish << vanish;
    }
    c.mustVanish << privateNames;
    c.mustStay = {QStringLiteral("api.trevalune.app:443"), QStringLiteral("127.0.0.1:9090"), QStringLiteral("config.json"),
                  QStringLiteral("sing-box.exe")};
    return c;
}

Json ctxJson(const RedactionContext& ctx)
{
    Json nodes = Json::array(), names = Json::array();
    for (const QString& h : ctx.nodeHosts()) nodes.push_back(toStd(h));
    for (const QString& n : ctx.privateNames()) names.push_back(toStd(n));
    return Json{{"nodeHosts", nodes}, {"privateNames", names}};
}

Json listJson(const QStringList& list)
{
    Json a = Json::array();
    for (const QString& s : list) a.push_back(toStd(s));
    return a;
}

Json optJson(const std::optional<QString>& v) { return v ? Json(toStd(*v)) : Json(nullptr); }

QString lonelySurrogateLine()
{
    QString s = QStringLiteral("password=hunter22 at host.example.com ");
    s += QChar(0xD800);
    return s;
}

} // namespace

class ReportRedactionTest : public QObject {
    Q_OBJECT
private slots:
    void engineLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("nodeHosts");
        QTest::addColumn<QStringList>("privateNames");
        QTest::addColumn<QString>("expected");
        const QStringList none;
        QTest::newRow("public address with port") << "dial 203.0.113.7:443 ok" << none << none << "dial <host>:443 ok";
        QTest::newRow("loopback and localhost stay") << "api at 127.0.0.1:9090 and localhost" << none << none
                                                     << "api at 127.0.0.1:9090 and localhost";
        QTest::newRow("file names stay") << "read config.json at router.go:123" << none << none
                                         << "read config.json at router.go:123";
        QTest::newRow("node host any case") << "to Node1.Example.com:8443 via cdn.example.org" << QStringList{"NODE1.EXAMPLE.COM"}
                                            << none << "to <node>:8443 via <host>";
        QTest::newRow("own domain stays") << "GET https://api.trevalune.app/api/me" << none << none
                                          << "GET https://api.trevalune.app/api/me";
        QTest::newRow("ipv6 forms") << "[::1]:9090 [2001:db8::1]:443 fe80::1 :: 12:34:56" << none << none
                                    << "[::1]:9090 <host>:443 <host> :: 12:34:56";
        QTest::newRow("password unquoted") << "password=abc" << none << none << "password=<скрыто>";
        QTest::newRow("short plain key stays") << "key=abcdefg" << none << none << "key=abcdefg";
        QTest::newRow("key with digit masked") << "key=abcdefg1" << none << none << "key=<скрыто>";
        QTest::newRow("quoted name and value") << R"({"password": "p a s s"})" << none << none << R"({"password": "<скрыто>"})";
        QTest::newRow("bearer token") << "Authorization: Bearer abcdef" << none << none << "Authorization: Bearer <скрыто>";
        QTest::newRow("basic plain word stays") << "Basic realm" << none << none << "Basic realm";
        QTest::newRow("link userinfo") << "socks5://bob:secret@10.0.0.1:1080" << none << none << "socks5://<скрыто>@<host>:1080";
        QTest::newRow("bare userinfo at start") << "bob:secret@proxy.example.net" << none << none << "<скрыто>@<host>";
        QTest::newRow("email") << "from ivan.petrov@почта.рф." << none << none << "from <почта>.";
        QTest::newRow("subscription link and query") << "/sub/u/AbC123?lang=ru" << none << none
                                                      << "/sub/u/<личная ссылка>?lang=<скрыто>";
        QTest::newRow("users folder two words") << R"(C:\Users\First Last\AppData)" << none << none << R"(C:\Users\<имя>\AppData)";
        QTest::newRow("users folder doubled backslashes") << R"(C:\\Users\\First Last\\AppData)" << none << none
                                                          << R"(C:\\Users\\<имя>\\AppData)";
        QTest::newRow("home folder") << "/home/alice/.config" << none << none << "/home/<имя>/.config";
        QTest::newRow("other program path") << R"(C:\Tools\Other App\helper.exe crashed)" << none << none << "<программа> crashed";
        QTest::newRow("own engine and installer stay")
            << R"(C:\Program Files\Trevalune\sing-box.exe trevalune-setup-2.4.1.exe)" << none << none
            << R"(C:\Program Files\Trevalune\sing-box.exe trevalune-setup-2.4.1.exe)";
        QTest::newRow("uuid") << "id 8f1c2d3e-aaaa-4bbb-8ccc-0123456789ab done" << none << none << "id <id> done";
        QTest::newRow("private names, boundaries") << "DESKTOP-AB12 user desktop-ab12x Пётр" << none
                                                   << QStringList{"desktop-ab12", "Пётр", "pc"} << "<имя> user desktop-ab12x <имя>";
        QTest::newRow("name with metacharacters") << "host a.b+c(1) here" << none << QStringList{"a.b+c(1)"}
                                                  << "host <имя> here";
        QTest::newRow("host before underscore in a share link's name")
            << "vless://8f1c2d3e-aaaa-4bbb-8ccc-0123456789ab@de.example.com:443?security=reality#de.example.com_fast"
            << none << none << "vless://<скрыто>@<host>:443?security=<скрыто>#<host>_fast";
        QTest::newRow("node host before underscore in a share link's name")
            << "ss://YWVz@De.Example.com:8388#%F0%9F%87%A9|de.example.com_1_10.0.0.1_x" << QStringList{"de.example.com"} << none
            << "ss://<скрыто>@<node>:8388#%F0%9F%87%A9|<node>_1_<host>_x";
        QTest::newRow("host after underscore in a share link's name") << "ss://YWVz@1.2.3.4:8388#DE_de.example.com" << none
                                                                      << none << "ss://<скрыто>@<host>:8388#DE_<host>";
        QTest::newRow("own host in a share link's name stays") << "vless://a@b.example.com:443#api.trevalune.app_1" << none
                                                               << none << "vless://<скрыто>@<host>:443#api.trevalune.app_1";
        QTest::newRow("host before underscore outside a link stays") << "tag de.example.com_fast" << none << none
                                                                     << "tag de.example.com_fast";
        QTest::newRow("non-breaking space ends a secret") << "password=abc" + nbsp() + "next" << none << none
                                                          << "password=<скрыто>" + nbsp() + "next";
    }
    void engineLine()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, nodeHosts);
        QFETCH(QStringList, privateNames);
        QFETCH(QString, expected);
        QCOMPARE(redactEngineLine(line, RedactionContext(nodeHosts, privateNames)), expected);
    }

    void diskLine_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fake ip") << "accepted tcp:198.18.0.5:443 [socks]" << "accepted tcp:<подставной>:443 [socks]";
        QTest::newRow("public ip") << "accepted tcp:8.8.8.8:53" << "accepted tcp:<адрес>:53";
        QTest::newRow("domain") << "Accepted TCP:github.com:443" << "Accepted TCP:<имя>:443";
        QTest::newRow("own domain") << "accepted tcp:api.trevalune.app:443" << "accepted tcp:api.trevalune.app:443";
        QTest::newRow("fc00 with two blanks") << "rejected  udp:[fc00::1]:53" << "rejected udp:<подставной>:53";
        QTest::newRow("loopback v6") << "accepted tcp:[::1]:80" << "accepted tcp:::1:80";
        QTest::newRow("email label removed") << "accepted tcp:127.0.0.1:80 [in -> out]   email: u@example.org"
                                             << "accepted tcp:127.0.0.1:80 [in -> out]";
    }
    void diskLine()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(redactLogLineForDisk(line), expected);
    }

    void machineNames()
    {
        const QHash<QString, QString> env = {{"COMPUTERNAME", "WORKSTN-7"}, {"USERNAME", "ADMINISTRATOR"},
                                             {"USERDOMAIN", "WORKSTN-7"}};
        QCOMPARE(machinePrivateNames(env, QStringLiteral("ab")), QStringList{"WORKSTN-7"});
        QCOMPARE(machinePrivateNames({{"USER", "  Пётр  "}}, std::nullopt), QStringList{"Пётр"});
    }

    void errorDetailBounds()
    {
        const QString flat(20000, u'a');
        QCOMPARE(redactErrorDetail(flat, kEmpty, 20000).size(), 16384);
        const QString detail = redactErrorDetail(QString(600, u'b'), kEmpty, 500);
        QCOMPARE(detail.size(), 500);
        QVERIFY(detail.endsWith(QChar(0x2026)));
        QCOMPARE(redaction::clipRawDetail(QString(16384, u'c') + QStringLiteral(" tail")).size(), 16384);
        QCOMPARE(redaction::clipRawDetail(QStringLiteral("x ") + QString(16390, u'c')), QStringLiteral("x"));
    }

    void crashHead()
    {
        const QStringList panic = {
            "panic: runtime error: invalid memory address or nil pointer dereference at 203.0.113.9:443",
            "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x10]",
            "",
            "goroutine 42 [running]:",
            "panic({0x1234, 0x5678})",
            "\truntime/panic.go:884 +0x213",
            "runtime.sigpanic()",
            "\truntime/signal_unix.go:815 +0x3e9",
            "github.com/sagernet/sing-box/route.(*Router).Start(0xc000123456)",
            "\t/home/builder/go/src/route/router.go:123 +0x1a4",
        };
        QCOMPARE(engineCrashHead(panic).value_or(QString()),
                 QStringLiteral("panic: runtime error: invalid memory address or nil pointer dereference at <host>:443\n"
                                "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x10]\n"
                                "github.com/sagernet/sing-box/route.(*Router).Start(0xc000123456)\n"
                                "/home/<имя>/go/src/route/router.go:123 +0x1a4"));
        const QStringList dump = {"INFO started", "ERROR something broke", "goroutine 1 [running]:",
                                  "main.main()", "\t/src/main.go:10 +0x1"};
        QCOMPARE(engineCrashHead(dump).value_or(QString()),
                 QStringLiteral("ERROR something broke\nmain.main()\n/src/main.go:10 +0x1"));
        QVERIFY(!engineCrashHead({"INFO a", "ERROR b"}).has_value());
    }

    void failureDetail()
    {
        QVERIFY(!engineFailureDetail(QStringLiteral("__trevalune_needs_admin__"), {}).has_value());
        const QString longReason(600, u'r');
        QCOMPARE(engineFailureDetail(longReason, {}, kEmpty, 500).value(), QString(500, u'r'));
        QStringList lines;
        for (int k = 0; k < 40; ++k) lines << QStringLiteral("line %1 ").arg(k, 2, 10, QChar(u'0')) + QString(20, u'z');
        const QString d = engineFailureDetail(QStringLiteral("engine failed"), lines, kEmpty, 500).value();
        QVERIFY(d.size() <= 500);
        QVERIFY(d.startsWith(QStringLiteral("engine failed\n")));
        QVERIFY(d.endsWith(lines.last()));
        QVERIFY(!d.contains(lines.first()));
        // The newest line alone is too long: its end is shown beside the reason.
        const QString tail = engineFailureDetail(QStringLiteral("bad"), {QString(300, u'a') + QString(300, u'b')}, kEmpty, 500).value();
        QCOMPARE(tail, QStringLiteral("bad\n") + QString(196, u'a') + QString(300, u'b'));
    }

    void frames_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("host with port") << "dial cdn.example.com:443" << "dial <host>:443";
        QTest::newRow("code name stays") << "config.Options.Parse" << "config.Options.Parse";
        QTest::newRow("upper call site stays") << "at Example.com (x) and x.Example.Com(y)" << "at Example.com (x) and x.Example.Com(y)";
        QTest::newRow("lower call site masked") << "at example.com (x)" << "at <host> (x)";
        QTest::newRow("module path stays") << "github.com/sagernet/sing/common" << "github.com/sagernet/sing/common";
        QTest::newRow("other path masked") << "evil.example.com/pkg" << "<host>/pkg";
        QTest::newRow("loopback masked in frame") << "127.0.0.1" << "<host>";
    }
    void frames()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(redactFrame(line), expected);
    }

    void nodeRefAndClipboard()
    {
        QCOMPARE(nodeRefFromTag(QStringLiteral("vless-3")), nodeRefFromTag(QStringLiteral("vless-3")));
        QCOMPARE(nodeRefFromTag(QStringLiteral("abc")).value(), QStringLiteral("ba7816")); // SHA-256("abc")
        QVERIFY(!nodeRefFromTag(QString()).has_value());
        const Json report = Json::parse(R"({"a":1,"diag":{"node_configured":"n.example.com","x":[{"sni_configured":"s"}]},"sni_configured":"t"})");
        const Json copy = redactReportForClipboard(report);
        QCOMPARE(toQString(copy.dump()),
                 QStringLiteral(R"({"a":1,"diag":{"node_configured":"<скрыто>","x":[{"sni_configured":"s"}]},"sni_configured":"<скрыто>"})"));
    }

    // A pattern that cannot be evaluated never lets the text through.
    void regexFailureWithholdsText()
    {
        QStringList logged;
        setSwallowedSink([&](const QString& l) { logged << l; });
        const QString bad = lonelySurrogateLine();
        QCOMPARE(redactEngineLine(bad), redaction::kHidden);
        QCOMPARE(redactLogLineForDisk(bad), redaction::kHidden);
        QCOMPARE(maskSecrets(bad), redaction::kHidden);
        QCOMPARE(redactErrorDetail(QStringLiteral("ok line\n") + bad), redaction::kHidden);
        QCOMPARE(engineFailureDetail(bad, {bad}).value(), redaction::kHidden);
        QCOMPARE(redactEngineLog({QStringLiteral("fine 1.2.3.4"), bad}), (QStringList{"fine <host>", redaction::kHidden}));
        setSwallowedSink(nullptr);
        QVERIFY(!logged.isEmpty());
        for (const QString& l : logged) QVERIFY(!l.contains(QStringLiteral("hunter22")));
    }

    // Every personal item of a generated corpus is gone from every output, and what
    // a developer needs stays.
    void maskingIsTotal()
    {
        const QStringList names = {QStringLiteral("WORKSTN-7"), QStringLiteral("ivanov"), QStringLiteral("Пётр")};
        const RedactionContext ctx({QStringLiteral("node.example.com")}, names);
        const Corpus corpus = generateCorpus(400, names);
        for (const QString& line : corpus.lines) {
            const QStringList outputs = {redactEngineLine(line, ctx), redactErrorDetail(line, ctx, 100000),
                                         redactLogLineForDisk(redaction::maskPrivateNames(line, names))};
            for (const QString& out : outputs) {
                for (const QString& secret : corpus.mustVanish)
                    QVERIFY2(!out.contains(secret, Qt::CaseInsensitive),
                             qPrintable(QStringLiteral("\"%1\" survived in: %2").arg(secret, out.left(300))));
                for (const QString& keep : corpus.mustStay)
                    QVERIFY2(out.contains(keep), qPrintable(QStringLiteral("\"%1\" lost in: %2").arg(keep, out.left(300))));
            }
        }
    }

    // The same lines through these functions and through the same patterns in a real
    // ECMAScript engine give the same texts.
    void agreesWithJavaScript()
    {
        if (nodeProgram().isEmpty()) QSKIP("node (a JavaScript engine) is not installed; the differential test needs it");
        const QStringList names = {QStringLiteral("WORKSTN-7"), QStringLiteral("Пётр")};
        const RedactionContext ctx({QStringLiteral("Node.Example.com"), QStringLiteral("[2001:db8::7]")}, names);
        QStringList lines = sampleLines() + generateCorpus(300, names).lines;
        lines << QStringLiteral("trailing line feed 10.1.2.3\n") << QStringLiteral("crlf line 10.1.2.3\r\n") << QString();
        const QStringList fns = {"redactEngineLine", "redactLogLineForDisk", "maskSecrets", "maskPersonalLinks",
                                 "maskHomeDir", "maskUuids", "redactFrame"};
        Json cases = Json::array();
        QList<std::function<Json()>> ours;
        for (const QString& line : lines) {
            for (const QString& fn : fns) {
                const bool withCtx = fn == QLatin1String("redactEngineLine") || fn == QLatin1String("redactFrame");
                cases.push_back(Json{{"fn", toStd(fn)}, {"text", toStd(line)}, {"ctx", ctxJson(withCtx ? ctx : kEmpty)}});
                ours << [=]() -> Json {
                    if (fn == QLatin1String("redactEngineLine")) return toStd(redactEngineLine(line, ctx));
                    if (fn == QLatin1String("redactLogLineForDisk")) return toStd(redactLogLineForDisk(line));
                    if (fn == QLatin1String("maskSecrets")) return toStd(maskSecrets(line));
                    if (fn == QLatin1String("maskPersonalLinks")) return toStd(maskPersonalLinks(line));
                    if (fn == QLatin1String("maskHomeDir")) return toStd(maskHomeDir(line));
                    if (fn == QLatin1String("maskUuids")) return toStd(maskUuids(line));
                    return toStd(redactFrame(line, ctx));
                };
            }
        }
        // Multi-line texts: error details, crash heads and failure details.
        QList<QStringList> groups;
        groups << sampleLines().mid(0, 6) << (QStringList{"boot 10.0.0.1", "panic: boom at 10.0.0.2", "[signal SIGSEGV]", "",
                                                          "goroutine 7 [running]:", "runtime.x()", "\truntime/x.go:1",
                                                          "github.com/a/b.(*C).D(0x1)", "\t/home/bob/b.go:2 +0x3"});
        groups << generateCorpus(60, names).lines.mid(0, 30);
        for (const QStringList& g : groups) {
            for (int max : {120, 500}) {
                const QString text = g.join(u'\n');
                cases.push_back(Json{{"fn", "redactErrorDetail"}, {"text", toStd(text)}, {"ctx", ctxJson(ctx)}, {"max", max}});
                ours << [=]() -> Json { return toStd(redactErrorDetail(text, ctx, max)); };
                cases.push_back(Json{{"fn", "engineFailureDetail"}, {"reason", toStd(g.last())}, {"lines", listJson(g)},
                                     {"ctx", ctxJson(ctx)}, {"max", max}});
                ours << [=]() -> Json { return optJson(engineFailureDetail(g.last(), g, ctx, max)); };
            }
            cases.push_back(Json{{"fn", "engineCrashHead"}, {"lines", listJson(g)}, {"ctx", ctxJson(ctx)}});
            ours << [=]() -> Json { return optJson(engineCrashHead(g, ctx)); };
        }
        QString failure;
        const Json expected = runNodeScript(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/unit/redaction_oracle.js"),
                                            Json{{"ownDomains", listJson(redaction::ownDomains())},
                                                 {"goModuleHosts", listJson(redaction::goModuleHosts())},
                                                 {"cases", cases}},
                                            &failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(expected.size(), cases.size());
        QStringList mismatches;
        for (size_t k = 0; k < cases.size() && mismatches.size() < 6; ++k) {
            const Json got = ours.at(qsizetype(k))();
            if (got != expected[k])
                mismatches << QStringLiteral("%1 on %2\n  js:  %3\n  c++: %4")
                                  .arg(toQString(cases[k]["fn"].get<std::string>()),
                                       toQString(cases[k].value("text", cases[k].value("lines", Json()).dump())).left(300),
                                       toQString(expected[k].dump()).left(400), toQString(got.dump()).left(400));
        }
        QVERIFY2(mismatches.isEmpty(), qPrintable(mismatches.join(u'\n')));
    }
};

QTEST_GUILESS_MAIN(ReportRedactionTest)
#include "test_report_redaction.moc"
