/*
 * Checks what is read out of a proxy config: a transport label for one outbound, labels by tag for
 * a whole config, and the hosts and facts of its nodes. The first and last are table-driven, with
 * the _data method supplying the rows for the test of the same name. Outbounds come in two forms,
 * sing-box with "type" and Xray with "protocol"; the label functions take either, while the node
 * functions are told the engine and read only that form. Broken or unexpected input gives empty
 * results, not errors.
 */
#include <QTest>

#include "profiles/config_node_facts.h"
#include "core/json.h"
#include "profiles/transport_label.h"

// Qt Test keeps table cells as QVariant, so a type used as a column has to be known to the
// meta-type system.
Q_DECLARE_METATYPE(ConfigNodeFacts)
Q_DECLARE_METATYPE(VpnEngineKind)

namespace {
// The facts expected for a config with exactly one node; host, SNI and tag are filled in only in
// that case.
ConfigNodeFacts one(const QString& host, std::optional<QString> sni, std::optional<QString> tag)
{
    return ConfigNodeFacts{1, host, std::move(sni), std::move(tag)};
}
}

class NodeFactsTest : public QObject {
    Q_OBJECT
private slots:
    void transportLabels_data()
    {
        QTest::addColumn<QString>("outbound");
        QTest::addColumn<QString>("label"); // empty: none
        QTest::newRow("sb reality grpc")
            << R"({"type":"vless","tls":{"reality":{"enabled":true}},"transport":{"type":"grpc"}})" << "Reality";
        // Two rules meet here: Reality hides the gRPC transport in the row above, but xHTTP comes
        // before Reality.
        QTest::newRow("sb reality xhttp: xHTTP wins")
            << R"({"type":"vless","tls":{"reality":{"enabled":true}},"transport":{"type":"xhttp"}})" << "xHTTP";
        // The flag has to be a JSON boolean; the text "true" leaves Reality off, and with no
        // transport the protocol names the label.
        QTest::newRow("sb reality enabled as text is off")
            << R"({"type":"vless","tls":{"reality":{"enabled":"true"}}})" << "VLESS";
        QTest::newRow("sb httpupgrade") << R"({"type":"vmess","transport":{"type":"httpupgrade"}})" << "WebSocket";
        QTest::newRow("sb unknown transport falls to protocol") << R"({"type":"trojan","transport":{"type":"kcp"}})" << "Trojan";
        QTest::newRow("sb hysteria") << R"({"type":"hysteria"})" << "Hysteria2";
        // The type is checked first: a selector is no proxy protocol, so its ws transport is not
        // looked at.
        QTest::newRow("sb selector") << R"({"type":"selector","transport":{"type":"ws"}})" << "";
        QTest::newRow("sb direct") << R"({"type":"direct"})" << "";
        QTest::newRow("sb unknown type") << R"({"type":"tor"})" << "";
        QTest::newRow("sb type not text") << R"({"type":5})" << "";
        QTest::newRow("sb protocol case counts") << R"({"type":"VLESS"})" << "";
        QTest::newRow("xray ws tls") << R"({"protocol":"vless","streamSettings":{"network":"ws","security":"tls"}})" << "WebSocket";
        QTest::newRow("xray reality tcp") << R"({"protocol":"vless","streamSettings":{"network":"tcp","security":"reality"}})" << "Reality";
        // splithttp gets the same label as xhttp, and again it wins over Reality.
        QTest::newRow("xray splithttp") << R"({"protocol":"vless","streamSettings":{"network":"splithttp","security":"reality"}})" << "xHTTP";
        QTest::newRow("xray h2") << R"({"protocol":"vmess","streamSettings":{"network":"h2"}})" << "HTTP/2";
        QTest::newRow("xray no stream") << R"({"protocol":"vless"})" << "VLESS";
        QTest::newRow("xray shadowsocks quic") << R"({"protocol":"shadowsocks","streamSettings":{"network":"quic"}})" << "QUIC";
        QTest::newRow("xray freedom") << R"({"protocol":"freedom"})" << "";
        // Stream settings of the wrong shape are treated as absent, so the protocol decides.
        QTest::newRow("xray stream not an object") << R"({"protocol":"wireguard","streamSettings":"ws"})" << "WireGuard";
        QTest::newRow("xray tuic") << R"({"protocol":"tuic"})" << "TUIC";
        QTest::newRow("not an object") << R"("vless")" << "";
    }
    void transportLabels()
    {
        QFETCH(QString, outbound);
        QFETCH(QString, label);
        // No label turns into a null string, which QString treats as equal to the empty text in
        // the table.
        QCOMPARE(transportLabelForOutbound(parseJson(outbound)).value_or(QString()), label);
    }

    void labelsByTag()
    {
        const QString config = R"({"outbounds":[
            {"type":"selector","tag":"proxy"},
            {"type":"vless","tag":"nl","transport":{"type":"ws"}},
            {"type":"vless","tag":7},
            {"type":"trojan","tag":"de"},
            {"type":"vmess","tag":""},
            {"type":"vless","tag":"nl","transport":{"type":"grpc"}}]})";
        // Of six outbounds two remain. The selector has no label, and the tags 7 and "" are not
        // usable. The tag "nl" comes twice and the later one wins, so gRPC replaces WebSocket.
        const TransportLabels expected = {{"nl", "gRPC"}, {"de", "Trojan"}};
        QCOMPARE(transportLabelsByTag(config), expected);
        // Takes the first outbound that has a label: the selector is passed over and the first
        // "nl" gives WebSocket, whatever its tag maps to above.
        QCOMPARE(primaryTransportLabel(config), std::optional<QString>("WebSocket"));
        QVERIFY(transportLabelsByTag("not json").isEmpty());
        QVERIFY(transportLabelsByTag(R"({"outbounds":{}})").isEmpty());
        QCOMPARE(primaryTransportLabel(R"({"outbounds":[{"type":"direct"}]})"), std::nullopt);
        QCOMPARE(primaryTransportLabel("["), std::nullopt);
    }

    void nodes_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<VpnEngineKind>("engine");
        QTest::addColumn<QStringList>("hosts");
        QTest::addColumn<ConfigNodeFacts>("facts");

        // The direct outbound has a server but is neither counted nor listed, so the config still
        // describes a single node. Hosts come as server first, then SNI.
        QTest::newRow("sb one node beside direct")
            << R"({"outbounds":[{"type":"vless","tag":"nl-1","server":"nl.example.net","tls":{"server_name":"cdn.example.org"}},{"type":"direct","tag":"direct","server":"ignored"}]})"
            << VpnEngineKind::singbox << QStringList{"nl.example.net", "cdn.example.org"}
            << one("nl.example.net", "cdn.example.org", "nl-1");
        // The selector's "x" is skipped. a.example is both server and SNI, but is listed once.
        // With two nodes the single-node fields stay empty.
        QTest::newRow("sb two nodes, repeated host once")
            << R"({"outbounds":[{"type":"selector","tag":"proxy","server":"x"},{"type":"vless","server":"a.example","tls":{"server_name":"a.example"}},{"type":"trojan","server":"b.example"}]})"
            << VpnEngineKind::singbox << QStringList{"a.example", "b.example"} << ConfigNodeFacts{2, {}, {}, {}};
        // The two results differ here: the host list takes the SNI, while the facts skip a node
        // that has no server.
        QTest::newRow("sb node without server adds only its SNI, not counted")
            << R"({"outbounds":[{"type":"vless","tls":{"server_name":"sni.example"}}]})"
            << VpnEngineKind::singbox << QStringList{"sni.example"} << ConfigNodeFacts{};
        // A server of blanks adds no host after trimming, but it is still counted, which makes the
        // count 2.
        QTest::newRow("sb blanks: trimmed in hosts, kept in facts")
            << R"({"outbounds":[{"type":"vless","server":"  pad.example ","tag":"t"},{"type":"vless","server":"   "}]})"
            << VpnEngineKind::singbox << QStringList{"pad.example"}
            << ConfigNodeFacts{2, {}, {}, {}};
        QTest::newRow("sb single node without tag or tls")
            << R"({"outbounds":[{"type":"hysteria2","server":"h.example"}]})"
            << VpnEngineKind::singbox << QStringList{"h.example"} << one("h.example", {}, {});
        // The engine decides which fields are read, not the look of the config; the same holds the
        // other way round further down.
        QTest::newRow("sb form ignores xray fields")
            << R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"x.example"}]}}]})"
            << VpnEngineKind::singbox << QStringList{} << ConfigNodeFacts{};
        // The Reality name is taken and the TLS name is not listed at all. freedom and blackhole
        // are not nodes.
        QTest::newRow("xray vnext with reality name over tls name")
            << R"({"outbounds":[{"protocol":"vless","tag":"proxy","settings":{"vnext":[{"address":"r.example","port":443}]},"streamSettings":{"realitySettings":{"serverName":"www.yahoo.com"},"tlsSettings":{"serverName":"t.example"}}},{"protocol":"freedom","tag":"direct"},{"protocol":"blackhole"}]})"
            << VpnEngineKind::xray << QStringList{"r.example", "www.yahoo.com"} << one("r.example", "www.yahoo.com", "proxy");
        // loopback is left out even though it carries a server address, so t.example remains the
        // single node.
        QTest::newRow("xray servers form and tls name")
            << R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"t.example"}]},"streamSettings":{"tlsSettings":{"serverName":"sni.t.example"}}},{"protocol":"loopback","settings":{"servers":[{"address":"l.example"}]}}]})"
            << VpnEngineKind::xray << QStringList{"t.example", "sni.t.example"} << one("t.example", "sni.t.example", {});
        // An empty vnext list counts as missing, so the address comes from servers.
        QTest::newRow("xray empty vnext falls to servers")
            << R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[],"servers":[{"address":"s.example"}]}}]})"
            << VpnEngineKind::xray << QStringList{"s.example"} << one("s.example", {}, {});
        QTest::newRow("xray form ignores sing-box fields")
            << R"({"outbounds":[{"type":"vless","server":"a.example"}]})"
            << VpnEngineKind::xray << QStringList{} << ConfigNodeFacts{};
        QTest::newRow("outbounds not a list") << R"({"outbounds":{"type":"vless","server":"a"}})"
                                              << VpnEngineKind::singbox << QStringList{} << ConfigNodeFacts{};
        QTest::newRow("not JSON") << "{\"outbounds\":[" << VpnEngineKind::singbox << QStringList{} << ConfigNodeFacts{};
    }
    void nodes()
    {
        QFETCH(QString, config);
        QFETCH(VpnEngineKind, engine);
        QFETCH(QStringList, hosts);
        QFETCH(ConfigNodeFacts, facts);
        QCOMPARE(configNodeHosts(config, engine), hosts);
        const ConfigNodeFacts got = describeConfigNodes(config, engine);
        // Compared field by field, so a failure shows which fact is wrong.
        QCOMPARE(got.nodeCount, facts.nodeCount);
        QCOMPARE(got.nodeHost, facts.nodeHost);
        QCOMPARE(got.nodeSni, facts.nodeSni);
        QCOMPARE(got.nodeTag, facts.nodeTag);
    }
};

QTEST_GUILESS_MAIN(NodeFactsTest)
#include "test_node_facts.moc"
