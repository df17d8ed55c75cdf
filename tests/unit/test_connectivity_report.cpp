#include <QTest>

#include "connection/connectivity_report.h"
#include "connection/vpn_telemetry.h"

// The report body, the cascade summary and the telemetry helpers.
namespace {
QStringList keysOf(const Json& obj)
{
    QStringList out;
    for (const auto& [k, v] : obj.items()) out << QString::fromStdString(k);
    return out;
}

const QDateTime kNow(QDate(2026, 12, 14), QTime(9, 30, 15, 250), Qt::UTC);

ConnectivityReportValues fullValues()
{
    ConnectivityReportValues v;
    v.outcome = "no_traffic";
    v.probeFails = 3;
    v.profile = "smart";
    v.switchedTo = "smart";
    v.switchedToVariant = "v2";
    v.userAction = "auto";
    v.variant = "v1";
    v.errorCode = "tls_fail";
    v.errorDetail = "dial 203.0.113.7:443 failed for node.example.net";
    v.kind = "no_traffic";
    return v;
}

ConnectivityReportContext fullContext()
{
    ConnectivityReportContext c;
    c.appVersion = "1.0.0";
    c.network = "wifi";
    c.osVersion = "Debian 12";
    c.engineLabel = engineLabelForReport(VpnEngineKind::xray);
    c.redaction = RedactionContext({"node.example.net"}, {});
    c.usedStaleConfig = true;
    c.configAgeS = 42;
    c.bundleVariantIds = {"v0", "v1", "v2"};
    return c;
}
}

class ConnectivityReportTest : public QObject {
    Q_OBJECT
private slots:
    void bodyHasEveryKeyInOrder()
    {
        const Json body = buildConnectivityReport(fullValues(), fullContext(), kNow);
        const QStringList expected = {"profile", "variant", "variant_from", "variant_to", "variant_index", "outcome",
                                      "probe_fails", "switched_to", "switched_to_variant", "user_action", "app_version",
                                      "platform", "network", "carrier", "carrier_mccmnc", "kind", "error_code",
                                      "error_detail", "os_version", "device_model", "engine", "occurred_at",
                                      "used_stale_config", "config_age_s"};
        QCOMPARE(keysOf(body), expected);
        QVERIFY(body["variant_from"] == "v1");
        QVERIFY(body["variant_to"] == "v2");
        QVERIFY(body["variant_index"] == 1);
        QVERIFY(body["probe_fails"] == 3);
        QVERIFY(body["platform"] == "desktop");
        QVERIFY(body["carrier"].is_null() && body["carrier_mccmnc"].is_null() && body["device_model"].is_null());
        QVERIFY(body["engine"] == "xray 26.7.11");
        QVERIFY(body["occurred_at"] == "2026-12-14T09:30:15.250Z");
        QVERIFY(body["used_stale_config"] == true);
        QVERIFY(body["config_age_s"] == 42);
        // The detail went through the redaction of the context.
        const QString detail = QString::fromStdString(body["error_detail"].get<std::string>());
        QVERIFY2(!detail.contains("node.example.net") && !detail.contains("203.0.113.7"), qPrintable(detail));
    }

    void optionalKeysAreLeftOut()
    {
        ConnectivityReportValues v;
        v.outcome = "hint";
        v.profile = "smart";
        v.userAction = "smart_hint_downgrade";
        v.kind = "hint";        // not a reported kind
        v.errorDetail = "";     // empty: no detail
        v.variant = "missing";  // not in the bundle: no index
        ConnectivityReportContext c;
        c.bundleVariantIds = {"a"};
        const Json body = buildConnectivityReport(v, c, kNow);
        const QStringList expected = {"profile", "variant", "variant_from", "outcome", "probe_fails", "user_action",
                                      "platform", "network", "carrier", "carrier_mccmnc", "device_model", "engine",
                                      "occurred_at", "used_stale_config", "config_age_s"};
        QCOMPARE(keysOf(body), expected);
        QVERIFY(body["network"] == "other");
        QVERIFY(body["engine"] == "sing-box 1.13.13");
    }

    void reportedKinds_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("sent");
        for (const char* k : {"connect", "no_traffic", "engine", "profile", "crash", "update_blocked"})
            QTest::newRow(k) << QString(k) << true;
        QTest::newRow("hint") << "hint" << false;
        QTest::newRow("upper case") << "ENGINE" << false;
        QTest::newRow("empty") << "" << false;
    }
    void reportedKinds()
    {
        QFETCH(QString, kind);
        QFETCH(bool, sent);
        ConnectivityReportValues v;
        v.kind = kind;
        const Json body = buildConnectivityReport(v, {}, kNow);
        QCOMPARE(body.contains("kind"), sent);
    }

    void extraOverwritesInPlaceAndAppends()
    {
        ConnectivityReportValues v = fullValues();
        v.extra = Json::object();
        v.extra["verdict_code"] = "start_failed";
        v.extra["outcome"] = "replaced";
        v.extra["duration_ms"] = 1234;
        const Json body = buildConnectivityReport(v, fullContext(), kNow);
        const QStringList keys = keysOf(body);
        QCOMPARE(keys.indexOf("outcome"), 5);
        QVERIFY(body["outcome"] == "replaced");
        QCOMPARE(keys.mid(keys.indexOf("config_age_s") + 1), (QStringList{"verdict_code", "duration_ms"}));
        QVERIFY(body["duration_ms"] == 1234);
    }

    void cascadeSummary_data()
    {
        QTest::addColumn<QString>("detail"); // null: absent
        QTest::addColumn<QString>("summary");
        QTest::addColumn<int>("expectedRoom"); // -1: summarize not called
        QTest::addColumn<QString>("expected"); // null: absent
        QTest::newRow("no detail") << QString() << "3 шага: a; b; c" << 500 << "3 шага: a; b; c";
        QTest::newRow("short detail") << "boom" << "s" << 495 << "boom\ns";
        QTest::newRow("empty summary") << "boom" << "" << 495 << "boom";
        QTest::newRow("no room") << QString(461, 'x') << "s" << -1 << QString(461, 'x');
        QTest::newRow("room exactly 40") << QString(459, 'x') << "s" << 40 << QString(459, 'x') + "\ns";
        QTest::newRow("nothing at all") << QString() << "" << 500 << QString();
    }
    void cascadeSummary()
    {
        QFETCH(QString, detail);
        QFETCH(QString, summary);
        QFETCH(int, expectedRoom);
        QFETCH(QString, expected);
        int room = -1;
        const auto got = withCascadeSummary(detail.isNull() ? std::nullopt : std::optional<QString>(detail), [&](int r) {
            room = r;
            return summary;
        });
        QCOMPARE(room, expectedRoom);
        QCOMPARE(got.has_value(), !expected.isNull());
        if (got) QCOMPARE(*got, expected);
    }

    void messageHash_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<quint32>("hash");
        // 32-bit FNV-1a over the low byte of each UTF-16 unit.
        QTest::newRow("empty") << "" << quint32(2166136261u);
        QTest::newRow("a") << "a" << quint32(3826002220u);
        QTest::newRow("foobar") << "foobar" << quint32(3214735720u);
        QTest::newRow("cyrillic, low bytes only") << "Сеть недоступна" << quint32(1725669995u);
        QTest::newRow("surrogate pair, two steps") << "😀" << quint32(2750741176u);
    }
    void messageHash()
    {
        QFETCH(QString, text);
        QFETCH(quint32, hash);
        QCOMPARE(hashErrorMessage(text), hash);
    }

    void stackSignature_data()
    {
        QTest::addColumn<QString>("stack");
        QTest::addColumn<QString>("expected"); // null: none
        QTest::newRow("dart frames, column dropped")
            << "#0      VpnService.connect (package:app/services/vpn_service.dart:812:7)\n"
               "#1      <asynchronous suspension>\n"
               "#2      HomeScreen._onTap (package:app/ui/home.dart:55:3)\n"
               "#3      main (file:///src/main.dart:10:1)\n"
               "#4      other (x.dart:1:1)"
            << "vpn_service.dart:812 → home.dart:55 → main.dart:10";
        QTest::newRow("native frames") << "at connect (vpn_service.cpp:42)\nat run (main.cpp:7)"
                                       << "vpn_service.cpp:42 → main.cpp:7";
        QTest::newRow("no source reference") << "#0 something\n#1 <asynchronous suspension>" << QString();
        QTest::newRow("empty") << "" << QString();
        const QString longName = QString(70, 'a') + ".dart";
        QTest::newRow("cut to 120") << longName + ":1\n" + longName + ":2"
                                    << (longName + ":1 → " + longName + ":2").left(120);
    }
    void stackSignature()
    {
        QFETCH(QString, stack);
        QFETCH(QString, expected);
        const auto got = ::stackSignature(stack);
        QCOMPARE(got.has_value(), !expected.isNull());
        if (got) QCOMPARE(*got, expected);
    }

    void errorEvent()
    {
        const QString label(150, 'f');
        const Json props = errorEventProps(label, "boom", "no frames here");
        QCOMPARE(keysOf(props), (QStringList{"function", "message_hash"}));
        QCOMPARE(QString::fromStdString(props["function"].get<std::string>()), QString(120, 'f'));
        QVERIFY(props["message_hash"] == hashErrorMessage("boom"));

        const Json withStack = errorEventProps("VpnService.connect", "boom", "at x (a.dart:3:1)");
        QCOMPARE(keysOf(withStack), (QStringList{"function", "stack_signature", "message_hash"}));
        QVERIFY(withStack["stack_signature"] == "a.dart:3");
    }

    void trackIgnoresMissingAndThrowingSinks()
    {
        trackGuarded(nullptr, "x", Json::object());
        int calls = 0;
        trackGuarded([&](const QString&, const Json&) { ++calls; throw std::runtime_error("sink failed"); }, "x", Json::object());
        trackGuarded([&](const QString&, const Json&) { ++calls; throw 42; }, "x", Json::object());
        QCOMPARE(calls, 2);
    }

    void profilesSkipped()
    {
        QVERIFY(!profilesSkippedProps({}));
        const auto props = profilesSkippedProps({"main (дубль ключа)", "speed (дубль ключа)"});
        QVERIFY(props);
        QCOMPARE(keysOf(*props), (QStringList{"mode", "reason", "count"}));
        QVERIFY((*props)["mode"] == "main (дубль ключа)");
        QVERIFY((*props)["reason"] == "duplicate_mode");
        QVERIFY((*props)["count"] == 2);
    }

    void connectDiagnostics()
    {
        Json base = Json::object();
        base["duration_ms"] = 10;
        // No current variant, nothing observed: unchanged.
        QVERIFY(withConnectDiagnostics(base, {}) == base);

        ConnectDiagnostics d;
        d.nodes = ConfigNodeFacts{1, QString("n.example"), std::nullopt, QString("proxy-1")};
        d.outboundTag = "proxy-1";
        d.tlsHandshakeMs = 80;
        const Json out = withConnectDiagnostics(base, d);
        QCOMPARE(keysOf(out), (QStringList{"duration_ms", "nodes_in_variant", "node_configured", "node_ref",
                                            "outbound_tag", "tls_handshake_ms"}));
        QVERIFY(out["node_ref"] == toStd(nodeRefFromTag(QString("proxy-1")).value()));

        ConnectDiagnostics many;
        many.nodes = ConfigNodeFacts{4, std::nullopt, std::nullopt, std::nullopt};
        many.sniUsed = "s.example";
        many.tcpDialMs = 12;
        QCOMPARE(keysOf(withConnectDiagnostics(base, many)),
                 (QStringList{"duration_ms", "nodes_in_variant", "sni_used", "tcp_dial_ms"}));
    }
};

QTEST_GUILESS_MAIN(ConnectivityReportTest)
#include "test_connectivity_report.moc"
