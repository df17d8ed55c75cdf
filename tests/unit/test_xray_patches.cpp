/*
 * Checks the functions that rewrite an xray configuration given as JSON text: credentials for the
 * local SOCKS entrance, an added HTTP entrance, and split tunnelling by process. Each patch is
 * wrapped as a function from text to text, so one test body can run many rows. The golden rows
 * compare the whole output exactly, and a second group checks that input which cannot be patched
 * comes back unchanged. At the end, patched configurations are handed to an installed v2ray, which
 * judges them independently of the expected texts.
 */
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "engines/local_inbound_auth.h"
#include "engines/xray_config_patches.h"
#include "core/json.h"

using Patch = std::function<QString(const QString&)>;
// Lets a test column hold a function, so that each row can bring its own patch along with its
// input.
Q_DECLARE_METATYPE(Patch)

namespace {

// Fixed values, because the golden texts spell out the user and the password. The third value
// appears in none of the expected outputs.
const LocalInboundAuth kAuth{"userAAAAAAAA", "passBBBBBBBBBBBBBBBBBBBBBBBBBBBB", "secretCCCCCCCCCCCCCCCCCCCCCCCCCC"};

// A server's xray configuration in the shape the backend delivers (v2ray-compatible parts only).
const char* kServerConfig = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [
    {"tag": "socks-in", "port": 10808, "listen": "127.0.0.1", "protocol": "socks", "settings": {"udp": true}}
  ],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": "node.example.net", "port": 443,
                            "users": [{"id": "b0dd64e4-0fbd-4038-9139-d1f32a68a0dc", "encryption": "none"}]}]},
     "streamSettings": {"network": "ws", "security": "tls", "tlsSettings": {"serverName": "node.example.net"},
                        "wsSettings": {"path": "/ws"}}},
    {"tag": "direct", "protocol": "freedom", "settings": {}}
  ],
  "routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "ip": ["10.0.0.0/8", "192.168.0.0/16"], "outboundTag": "direct"}]}
})";

}

class XrayPatchesTest : public QObject {
    Q_OBJECT
private slots:
    // The rows draw the line for a usable entrance: protocol socks, the number 10808 as port, and
    // a listen address that is absent, null, empty, loopback or open to all interfaces. One such
    // inbound is enough.
    void shimEntrance_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("no listen") << R"({"inbounds":[{"protocol":"socks","port":10808}]})" << true;
        QTest::newRow("null listen") << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":null}]})" << true;
        QTest::newRow("empty listen") << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":""}]})" << true;
        for (const char* l : {"127.0.0.1", "0.0.0.0", "::", "localhost"})
            QTest::addRow("listen %s", l) << QString(R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"%1"}]})").arg(l) << true;
        // The port is compared as a number, so 10808.0 is accepted, while the text "10808" further
        // down is not.
        QTest::newRow("port as a real number") << R"({"inbounds":[{"protocol":"socks","port":10808.0}]})" << true;
        // The first inbound listens on one LAN address only and does not qualify. The search must
        // go on to the second.
        QTest::newRow("second inbound qualifies")
            << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"10.0.0.2"},{"protocol":"socks","port":10808}]})" << true;
        QTest::newRow("LAN address") << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"192.168.1.10"}]})" << false;
        QTest::newRow("port as text") << R"({"inbounds":[{"protocol":"socks","port":"10808"}]})" << false;
        QTest::newRow("other port") << R"({"inbounds":[{"protocol":"socks","port":1080}]})" << false;
        QTest::newRow("http on 10808") << R"({"inbounds":[{"protocol":"http","port":10808}]})" << false;
        // This row and the two after it have the wrong shape or no JSON at all. The answer has to
        // be a plain false, not an exception.
        QTest::newRow("inbounds not a list") << R"({"inbounds":{"protocol":"socks","port":10808}})" << false;
        QTest::newRow("not JSON") << "{" << false;
        QTest::newRow("root is a list") << R"([{"inbounds":[{"protocol":"socks","port":10808}]}])" << false;
    }
    void shimEntrance()
    {
        QFETCH(QString, config);
        QFETCH(bool, allowed);
        // Called without a port, so the answer is about the default one, which the rows show to be
        // 10808.
        QCOMPARE(xrayHasSocksInboundOn(config), allowed);
    }

    // Expected outputs are compared as text, so the key order of the input, the place of added
    // keys and the compact spacing are all part of the contract. A change in how JSON is written
    // breaks these rows even if the meaning is the same.
    void goldens_data()
    {
        QTest::addColumn<Patch>("patch");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        // Binds the extra arguments, which turns the call into the text-to-text form of the
        // column. The other patches below are wrapped in the same way.
        const Patch auth = [](const QString& c) { return patchXraySocksInboundAuth(c, kAuth); };
        QTest::newRow("auth: settings kept, credentials replaced, LAN entrance protected too")
            << auth
            << R"({"inbounds":[{"tag":"s","protocol":"socks","port":10808,"listen":"127.0.0.1","settings":{"udp":true,"auth":"noauth","accounts":[{"user":"old","pass":"old"}]}},{"protocol":"socks","port":10808,"listen":"10.1.2.3"},{"protocol":"http","port":8080,"listen":"127.0.0.1"}]})"
            << R"({"inbounds":[{"tag":"s","protocol":"socks","port":10808,"listen":"127.0.0.1","settings":{"udp":true,"auth":"password","accounts":[{"user":"userAAAAAAAA","pass":"passBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}]}},{"protocol":"socks","port":10808,"listen":"10.1.2.3","settings":{"auth":"password","accounts":[{"user":"userAAAAAAAA","pass":"passBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}]}},{"protocol":"http","port":8080,"listen":"127.0.0.1"}]})";
        QTest::newRow("auth: open entrances move to loopback")
            << auth
            << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"0.0.0.0","settings":null},{"protocol":"http","port":8080}]})"
            << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"127.0.0.1","settings":{"auth":"password","accounts":[{"user":"userAAAAAAAA","pass":"passBBBBBBBBBBBBBBBBBBBBBBBBBBBB"}]}},{"protocol":"http","port":8080,"listen":"127.0.0.1"}]})";

        const Patch http = [](const QString& c) { return patchXrayInjectHttpInbound(c, 18555); };
        // The added entrance exactly as it is written out. The rows insert it through %1, so a
        // change to the entrance needs one edit here.
        const QString httpInbound = R"({"tag":"trevalune-http-in","listen":"127.0.0.1","port":18555,"protocol":"http","settings":{"allowTransparent":false},"sniffing":{"enabled":true,"destOverride":["http","tls","quic"]}})";
        QTest::newRow("http: appended after the SOCKS entrance")
            << http << R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"127.0.0.1"}],"outbounds":[]})"
            << QString(R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"127.0.0.1"},%1],"outbounds":[]})").arg(httpInbound);
        // The first inbound with the tag is replaced where it stands, so its neighbours keep their
        // order. The second one with the same tag is kept with port 2 and only gains a loopback
        // address.
        QTest::newRow("http: replaced in place")
            << http
            << R"({"inbounds":[{"tag":"a","protocol":"socks","port":1,"listen":"127.0.0.1"},{"tag":"trevalune-http-in","port":1},{"tag":"trevalune-http-in","port":2},{"tag":"z","protocol":"http","listen":"127.0.0.1"}]})"
            << QString(R"({"inbounds":[{"tag":"a","protocol":"socks","port":1,"listen":"127.0.0.1"},%1,{"tag":"trevalune-http-in","port":2,"listen":"127.0.0.1"},{"tag":"z","protocol":"http","listen":"127.0.0.1"}]})").arg(httpInbound);
        // A missing list is created and goes after the existing keys, while the null in the next
        // row is replaced at its own place.
        QTest::newRow("http: inbounds absent")
            << http << R"({"outbounds":[]})" << QString(R"({"outbounds":[],"inbounds":[%1]})").arg(httpInbound);
        QTest::newRow("http: null inbounds")
            << http << R"({"inbounds":null})" << QString(R"({"inbounds":[%1]})").arg(httpInbound);
        // The HTTP patch also looks at the inbounds it keeps: one without an address and one on
        // "::" both end on 127.0.0.1.
        QTest::newRow("http: kept entrances open to the network move to loopback")
            << http << R"({"inbounds":[{"protocol":"socks","port":10808},{"protocol":"socks","port":10809,"listen":"::"}]})"
            << QString(R"({"inbounds":[{"protocol":"socks","port":10808,"listen":"127.0.0.1"},{"protocol":"socks","port":10809,"listen":"127.0.0.1"},%1]})").arg(httpInbound);

        // The client's own program is in the list on purpose. The expected rules name only the
        // Steam spellings, so the client is left out of the excluded programs.
        const Patch exclude = [](const QString& c) {
            return patchXraySplitTunnel(c, SplitTunnelMode::exclude, {"Steam.exe", "trevalune_desktop.exe"});
        };
        // xray takes the first rule that matches, so the process rule has to stand before the
        // existing ones or the geoip rule could decide first. Each program is listed in several
        // spellings: "Steam.exe" gives itself, all lower case and all upper case.
        QTest::newRow("split exclude: direct outbound added, rule first")
            << exclude
            << R"({"outbounds":[{"tag":"proxy","protocol":"vless"}],"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","ip":["geoip:private"],"outboundTag":"proxy"}]}})"
            << R"({"outbounds":[{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom","settings":{}}],"routing":{"domainStrategy":"AsIs","rules":[{"process":["Steam.exe","steam.exe","STEAM.EXE"],"outboundTag":"direct"},{"type":"field","ip":["geoip:private"],"outboundTag":"proxy"}]}})";
        // The existing "direct" outbound is reused as it is, without added settings. The new
        // routing object holds only the rules and no domainStrategy.
        QTest::newRow("split exclude: routing created")
            << exclude << R"({"outbounds":[{"tag":"direct","protocol":"freedom"}]})"
            << R"({"outbounds":[{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{"process":["Steam.exe","steam.exe","STEAM.EXE"],"outboundTag":"direct"}]}})";

        const Patch include = [](const QString& c) { return patchXraySplitTunnel(c, SplitTunnelMode::include, {"chrome.exe"}); };
        // In include mode the client is added to the programs that use the tunnel, though the
        // caller names only chrome.exe. A lower-case name gives three spellings: itself, with a
        // capital first letter and all upper case.
        const QString includeProcesses = R"("process":["chrome.exe","Chrome.exe","CHROME.EXE","trevalune_desktop.exe","Trevalune_desktop.exe","TREVALUNE_DESKTOP.EXE"])";
        // "out" comes first but has the protocol freedom, so the tag of the next outbound,
        // "proxy", is taken. The rule for all tcp and udp traffic would still send other programs
        // through the tunnel, so its target becomes "direct". The domain rule is narrower and
        // stays.
        QTest::newRow("split include: proxy tag skips freedom, catch-all turned direct, domain rule kept")
            << include
            << R"({"outbounds":[{"tag":"out","protocol":"freedom"},{"tag":"proxy","protocol":"vless"}],"routing":{"rules":[{"type":"field","domain":["x.example"],"outboundTag":"proxy"},{"type":"field","network":"tcp,udp","outboundTag":"proxy"}]}})"
            << QString(R"({"outbounds":[{"tag":"out","protocol":"freedom"},{"tag":"proxy","protocol":"vless"},{"tag":"direct","protocol":"freedom","settings":{}}],"routing":{"rules":[{%1,"outboundTag":"proxy"},{"type":"field","domain":["x.example"],"outboundTag":"proxy"},{"type":"field","network":"tcp,udp","outboundTag":"direct"}]}})").arg(includeProcesses);
        // "dns-out" is passed over despite its vless protocol, which leaves "nl-1" as the node.
        // There is no rule for all traffic to turn round, so one is appended last, where it
        // catches only what the process rule did not.
        QTest::newRow("split include: named node, catch-all appended")
            << include
            << R"({"outbounds":[{"tag":"dns-out","protocol":"vless"},{"tag":"nl-1","protocol":"trojan"},{"tag":"direct","protocol":"freedom"}]})"
            << QString(R"({"outbounds":[{"tag":"dns-out","protocol":"vless"},{"tag":"nl-1","protocol":"trojan"},{"tag":"direct","protocol":"freedom"}],"routing":{"rules":[{%1,"outboundTag":"nl-1"},{"network":"tcp,udp","outboundTag":"direct"}]}})").arg(includeProcesses);
        // Null outbounds and null rules are treated as empty lists. The process rule then names
        // "proxy" although no outbound has that tag, and "direct" is still added.
        QTest::newRow("split include: no node outbound gives the proxy tag \"proxy\"")
            << include << R"({"outbounds":null,"routing":{"rules":null}})"
            << QString(R"({"outbounds":[{"tag":"direct","protocol":"freedom","settings":{}}],"routing":{"rules":[{%1,"outboundTag":"proxy"},{"network":"tcp,udp","outboundTag":"direct"}]}})").arg(includeProcesses);
    }
    void goldens()
    {
        QFETCH(Patch, patch);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(patch(input), expected);
    }

    // The inputs have loose spacing on purpose: merely parsing and writing them again would
    // compact the text and fail the comparison. A patch with nothing to do, or one that cannot
    // finish, must hand back the very same text.
    void untouchedInputComesBack_data()
    {
        QTest::addColumn<Patch>("patch");
        QTest::addColumn<QString>("input");
        const Patch auth = [](const QString& c) { return patchXraySocksInboundAuth(c, kAuth); };
        const Patch http = [](const QString& c) { return patchXrayInjectHttpInbound(c, 18555); };
        const Patch exclude = [](const QString& c) { return patchXraySplitTunnel(c, SplitTunnelMode::exclude, {"a.exe"}); };
        QTest::newRow("auth without a shim entrance")
            << auth << QString("{ \"inbounds\": [ {\"protocol\": \"socks\", \"port\": \"10808\", \"listen\": \"0.0.0.0\"} ] }");
        // The port matches, but a list cannot take the credentials. The missing "listen" is not
        // filled in either, so no half-made change comes out.
        QTest::newRow("auth with settings that are not an object")
            << auth << QString("{ \"inbounds\": [ {\"protocol\": \"socks\", \"port\": 10808, \"settings\": [] } ] }");
        QTest::newRow("auth without inbounds") << auth << QString("{ \"outbounds\": [] }");
        QTest::newRow("http with inbounds an object") << http << QString("{ \"inbounds\": {\"port\": 1} }");
        QTest::newRow("split off")
            << Patch([](const QString& c) { return patchXraySplitTunnel(c, SplitTunnelMode::off, {"a.exe"}); })
            << QString("{ \"outbounds\": [] }");
        // The name is trimmed and compared without regard to case, which makes it the client
        // itself. Once it is left out no program remains, so neither a rule nor a "direct"
        // outbound is added.
        QTest::newRow("split exclude of the client only")
            << Patch([](const QString& c) { return patchXraySplitTunnel(c, SplitTunnelMode::exclude, {" TREVALUNE_desktop.exe "}); })
            << QString("{ \"outbounds\": [] }");
        QTest::newRow("split with outbounds an object") << exclude << QString("{ \"outbounds\": {} }");
        // The outbounds are absent here and could be created, but the rules cannot be extended, so
        // the patch gives up as a whole.
        QTest::newRow("split with rules an object") << exclude << QString("{ \"routing\": {\"rules\": {}} }");
        // Each of the three patches meets both malformed inputs, which makes six rows. The patch
        // name in the title tells them apart in the report.
        for (const auto& [name, patch] : QList<std::pair<const char*, Patch>>{{"auth", auth}, {"http", http}, {"split", exclude}}) {
            QTest::addRow("%s: not JSON", name) << patch << QString("not json");
            QTest::addRow("%s: root is a list", name) << patch << QString("[]");
        }
    }
    void untouchedInputComesBack()
    {
        QFETCH(Patch, patch);
        QFETCH(QString, input);
        QCOMPARE(patch(input), input);
    }

    // Feeds the patch its own output with another port. The second run has to find the entrance by
    // its tag and replace it, or two local HTTP entrances would be left.
    void httpInboundTwiceLeavesOne()
    {
        const QString once = patchXrayInjectHttpInbound(kServerConfig, 18001);
        const QString twice = patchXrayInjectHttpInbound(once, 18002);
        const Json inbounds = parseJson(twice).at("inbounds");
        // One SOCKS inbound from the server's configuration plus one HTTP entrance. Three would
        // mean that the second run had appended.
        QCOMPARE(inbounds.size(), size_t(2));
        QVERIFY(inbounds.at(1).at("tag") == "trevalune-http-in");
        QVERIFY(inbounds.at(1).at("port") == 18002);
        // The comparison above would also accept 18002.0, so the number type is checked
        // separately.
        QVERIFY(inbounds.at(1).at("port").is_number_integer());
    }

    // Debian's v2ray reads the xray format for the features both share.
    void realEngineAcceptsPatchedConfigs_data()
    {
        QTest::addColumn<QString>("config");
        // The unpatched configuration serves as a baseline: if this row fails too, the cause lies
        // in the base text or the engine and not in a patch.
        QTest::newRow("server config as delivered") << QString(kServerConfig);
        // Random credentials can be used here because the engine only has to accept the result; no
        // expected text depends on them.
        QTest::newRow("shim credentials") << patchXraySocksInboundAuth(kServerConfig, LocalInboundAuth::random());
        // v2ray 4.34 has no QUIC sniffing; everything else of the HTTP entrance it reads.
        QString http = patchXrayInjectHttpInbound(kServerConfig, 18556);
        // A replace that finds nothing changes nothing and says nothing. Checking for the text
        // first makes a changed sniffing list fail here, with a clear cause, and not later as a
        // refusal by the engine.
        QVERIFY(http.contains(R"(["http","tls","quic"])"));
        http.replace(R"(["http","tls","quic"])", R"(["http","tls"])");
        QTest::newRow("HTTP entrance") << http;
    }
    void realEngineAcceptsPatchedConfigs()
    {
        QFETCH(QString, config);
        const QString v2ray = QStandardPaths::findExecutable("v2ray");
        // The engine is an optional outside tool, so a machine without it skips the rows and does
        // not fail them.
        if (v2ray.isEmpty()) QSKIP("v2ray is not installed (Debian package v2ray): outside check skipped");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QFile file(dir.filePath("config.json"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8());
        // Closing flushes the buffered text to disk, so the engine started next reads the complete
        // file.
        file.close();
        QProcess proc;
        // Joins both output streams, so the verdict is found whichever one the engine writes to
        // and the failure text below holds everything it said.
        proc.setProcessChannelMode(QProcess::MergedChannels);
        proc.start(v2ray, {"-test", "-config", file.fileName()});
        // Allows 20 seconds, so an engine that hangs fails the row and does not block the run.
        QVERIFY(proc.waitForFinished(20000));
        const QString out = QString::fromUtf8(proc.readAll());
        // Checked before the exit code because this check prints the engine's own message, which
        // tells more than a bare number.
        QVERIFY2(out.contains("Configuration OK."), qPrintable(out));
        QCOMPARE(proc.exitCode(), 0);
    }
};

QTEST_GUILESS_MAIN(XrayPatchesTest)
#include "test_xray_patches.moc"
