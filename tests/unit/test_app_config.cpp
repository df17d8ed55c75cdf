/*
 * Checks how the app configuration, the payment manifest and the update gate are read from JSON
 * and what is then derived from them. Most tests build a document from an inline literal or a
 * fixture file, hand it to a parse function and compare the fields, totals or verdicts that come
 * out. A refused document shows up as an empty optional, while the update gate parser returns a
 * gate even for input of the wrong shape. The sub host test also changes an environment variable
 * of the whole process, so it has to put the old value back before it compares.
 */
#include <QFile>
#include <QTest>

#include "backend/app_config.h"
#include "backend/update_gate.h"
#include "core/dev_override.h"
#include "core/version_compare.h"

namespace {
// The path is built from a source directory compiled into the test, so the working directory does
// not matter. A missing file ends the whole run through qFatal, because the tests that need it
// could not say anything useful.
Json fixture(const char* name)
{
    QFile f(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/fixtures/app_config/") + name);
    if (!f.open(QIODevice::ReadOnly)) qFatal("missing fixture %s", name);
    return parseJson(f.readAll());
}

// Starts from the smallest document the tests rely on being accepted, one https sub host, and lays
// extra over it. The merge is shallow: a top-level key in extra replaces the whole value, so
// passing sub_hosts drops the host given here instead of adding to it.
Json doc(Json extra = Json::object())
{
    Json d = Json::parse(R"({"sub_hosts":[{"base":"https://s1.example","priority":5,"region":"ru"}]})");
    for (auto it = extra.begin(); it != extra.end(); ++it) d[it.key()] = it.value();
    return d;
}
}

// Qt Test runs the private slots as tests and fills name() from the table in name_data(), so the
// two must be renamed together.
class AppConfigTest : public QObject {
    Q_OBJECT
private slots:
    void subHostFilter_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QByteArray>("devBackend");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("localhost") << "https://localhost/x" << QByteArray() << false;
        QTest::newRow("10.") << "https://10.1.2.3" << QByteArray() << false;
        QTest::newRow("192.168.") << "https://192.168.0.1" << QByteArray() << false;
        QTest::newRow("172.20") << "https://172.20.0.1" << QByteArray() << false;
        QTest::newRow("127.") << "https://127.0.0.1:8443" << QByteArray() << false;
        // The private block is 172.16 to 172.31. This row and the next sit just outside its two
        // ends, so a filter on the bare prefix "172." would fail here.
        QTest::newRow("172.32") << "https://172.32.0.1" << QByteArray() << true;
        QTest::newRow("172.15") << "https://172.15.0.1" << QByteArray() << true;
        // Starts with the digits 10 but not with "10.", so it is an ordinary host name and has to
        // pass.
        QTest::newRow("name with prefix-like text") << "https://10x.example" << QByteArray() << true;
        QTest::newRow("http") << "http://s.example" << QByteArray() << false;
        // A development build pointed at the local backend takes that backend itself.
        QTest::newRow("the local backend") << "https://127.0.0.1:8443/" << QByteArray("https://127.0.0.1:8443") << true;
        // Same address as the override but another port. The exception covers one exact backend,
        // not the loopback address as a whole.
        QTest::newRow("another local port") << "https://127.0.0.1:9000" << QByteArray("https://127.0.0.1:8443") << false;
        QTest::newRow("localhost beside it") << "https://localhost:8443" << QByteArray("https://127.0.0.1:8443") << false;
    }
    void subHostFilter()
    {
        QFETCH(QString, base);
        QFETCH(QByteArray, devBackend);
        QFETCH(bool, accepted);
        // Rows with a local backend mean something only if the override is compiled in. The skip
        // comes before the environment is touched, so there is nothing to restore.
        if (!devBackend.isEmpty() && !DevOverride::compiledIn()) QSKIP("built without the development override");
        const QByteArray old = qgetenv("TREVALUNE_DEV_BACKEND");
        qputenv("TREVALUNE_DEV_BACKEND", devBackend);
        Json d = Json::object();
        // The host under test is the only one in the document, so the filter's decision can be
        // read from whether the whole config parses.
        d["sub_hosts"] = Json::array({Json{{"base", base.toStdString()}}});
        const bool parsed = AppConfig::parse(d).has_value();
        // Restored before the comparison, because a failing QCOMPARE returns from the function at
        // once and would leave the variable set for later rows.
        qputenv("TREVALUNE_DEV_BACKEND", old);
        QCOMPARE(parsed, accepted);
    }

    void numbersMustBeNumbers_data()
    {
        QTest::addColumn<QString>("extra");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("priority text") << R"({"sub_hosts":[{"base":"https://a.example","priority":"10"}]})" << false;
        // doc() supplies a valid host here, so the refusal can only come from the ttl given as
        // text.
        QTest::newRow("ttl text") << R"({"ttl":"60"})" << false;
        // Null counts as an absent value, not as one of the wrong type.
        QTest::newRow("ttl null") << R"({"ttl":null})" << true;
        QTest::newRow("timeout_ms bool") << R"({"failover":{"timeout_ms":true}})" << false;
        QTest::newRow("min_bytes text") << R"({"real_health":{"probe_url":"https://p.example","min_bytes":"1"}})" << false;
    }
    void numbersMustBeNumbers()
    {
        QFETCH(QString, extra);
        QFETCH(bool, accepted);
        QCOMPARE(AppConfig::parse(doc(Json::parse(extra.toStdString()))).has_value(), accepted);
    }

    void valuesAndDefaults()
    {
        auto c = AppConfig::parse(doc(fixture("values.json")));
        QVERIFY(c);
        QCOMPARE(c->ttlSeconds, 7200);
        QCOMPARE(c->version, 3);
        QCOMPARE(c->engineOrder, QStringList{"xray"});
        // Engine names are matched without regard to case: the list holds "xray" and "XRAY" is
        // allowed.
        QVERIFY(c->engineAllowed("XRAY"));
        QVERIFY(!c->engineAllowed("SingBox"));
        QCOMPARE(c->engineAllowedHeader(), QString("xray"));
        QVERIFY(!c->realHealth);
        QVERIFY(!c->paySection);
        QCOMPARE(c->subHosts.first().base, QString("https://high.example"));
        QCOMPARE(c->subHosts.at(1).base, QString("https://high2.example"));
        QStringList merged;
        for (const auto& h : c->mergedSubHosts()) merged << h.base;
        // The merged list puts g.example, marked as GET only, ahead of the configured hosts. The
        // extra parentheses keep the commas of the braced list from splitting the macro arguments.
        QCOMPARE(merged, (QStringList{"https://g.example", "https://high.example", "https://high2.example", "https://low.example"}));
        QVERIFY(c->mergedSubHosts().first().getOnly);
        // doc() alone names neither a ttl nor engines, so this line and the next show the
        // defaults.
        QCOMPARE(AppConfig::parse(doc())->ttlSeconds, 3600);
        QCOMPARE(AppConfig::parse(doc())->engineAllowedHeader(), QString("singbox,xray"));
    }

    void cacheFormRoundTrips()
    {
        const Json d = doc(fixture("cache_input.json"));
        const auto c = AppConfig::parse(d);
        QVERIFY(c);
        const Json j = c->toJson();
        // Read into the ordered type: the comparison checks the key order too.
        const Json expected = fixture("cache_expected.json");
        QCOMPARE(QString::fromStdString(j.dump()), QString::fromStdString(expected.dump()));
        // The cache form must be stable: reading it back and writing it again gives the same text,
        // so repeated saves do not drift.
        const auto again = AppConfig::parse(j);
        QVERIFY(again);
        QCOMPARE(QString::fromStdString(again->toJson().dump()), QString::fromStdString(j.dump()));
    }

    void fallback()
    {
        const AppConfig& f = AppConfig::hardcodedFallback();
        QCOMPARE(f.subHosts.size(), qsizetype(4));
        QCOMPARE(f.subHosts.at(0).priority, 10);
        QCOMPARE(f.subHosts.at(3).priority, 5);
        QCOMPARE(f.ttlSeconds, 3600);
        QVERIFY(f.discoveryAnchors.isEmpty());
        QCOMPARE(f.failoverTimeoutMs, 8000);
    }

    void payManifest()
    {
        Json pay = fixture("pay.json");
        auto m = PayManifest::parse(pay);
        QVERIFY(m);
        QCOMPARE(m->plans.size(), qsizetype(2));
        QCOMPARE(m->plans.at(1).label.texts.size(), qsizetype(1));
        QCOMPARE(m->plans.at(1).months(), 2);
        QVERIFY(!m->methods.at(0).usable());
        QVERIFY(m->methods.at(1).usable());
        QCOMPARE(m->methods.at(1).coins, (QList<QPair<QString, QString>>{{"usdt", "usdt"}, {"ton", "Toncoin"}}));
        // The pointer is used below without a check, so the fixture must keep a plan with the id
        // m1.
        const PayPlan* plan = m->planById("m1");
        QCOMPARE(m->amountRub(*plan, {"ip"}), 350.0);
        // The dollar amount is optional, unlike the rouble one: a choice without a dollar total
        // gives an empty result instead of a partial sum.
        QVERIFY(!m->amountUsd(*plan, {"ip"}));
        QCOMPARE(*m->amountUsd(*plan, {"tv", "nope"}), 3.2);
        PayPlan ninety = *plan;
        // Only the length changes, yet the total rises from 350 to 450, so the price depends on
        // the number of days.
        ninety.days = 90;
        QCOMPARE(m->amountRub(ninety, {"ip"}), 450.0);

        Json broken = pay;
        broken["plans"] = Json::object();
        QVERIFY(!PayManifest::parse(broken));
        // Starts again from the good manifest, so that the text in days is the only defect.
        broken = pay;
        broken["plans"][0]["days"] = "30";
        QVERIFY(!PayManifest::parse(broken));

        // The section is kept as JSON and read when pay() is called, which is why switching
        // in_app_windows off afterwards makes the same object return nothing.
        AppConfig c = *AppConfig::parse(doc());
        c.paySection = pay;
        QVERIFY(c.pay());
        (*c.paySection)["in_app_windows"] = false;
        QVERIFY(!c.pay());
    }

    void planMonths_data()
    {
        QTest::addColumn<int>("days");
        QTest::addColumn<int>("months");
        // The rows fit days divided by 30, rounded half up and held between 1 and 1000: 45 gives
        // 1.5 and so 2, 10 gives 0.33 and is raised to 1, 40000 gives 1333 and is cut to 1000.
        QTest::newRow("45") << 45 << 2;
        QTest::newRow("15") << 15 << 1;
        QTest::newRow("10") << 10 << 1;
        QTest::newRow("huge") << 40000 << 1000;
    }
    void planMonths()
    {
        QFETCH(int, days);
        PayPlan p;
        p.days = days;
        QTEST(p.months(), "months");
    }

    void updateGate_data()
    {
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("recommended");
        QTest::addColumn<QString>("published");
        QTest::addColumn<QString>("verdict");
        QTest::newRow("block") << "1.5.0+10" << "1.6" << "" << "1.6.0" << "block";
        // The minimum 1.6 is newer than the published 1.5.9, so blocking would leave the user with
        // no version to move to.
        QTest::newRow("min above published") << "1.5.0+10" << "1.6" << "" << "1.5.9" << "none";
        QTest::newRow("recommend") << "1.5.0+10" << "1.6" << "1.5.1" << "1.5.9" << "recommend";
        QTest::newRow("published empty") << "1.5.0" << "1.6" << "" << "" << "none";
        // The build number of the minimum does not count against the published version: 1.6.0
        // satisfies 1.6.0+3, so the block stands.
        QTest::newRow("min with build") << "1.5.0" << "1.6.0+3" << "" << "1.6.0" << "block";
        QTest::newRow("up to date") << "1.6.0" << "1.6.0" << "1.6.0" << "1.6.0" << "none";
    }
    void updateGate()
    {
        QFETCH(QString, min);
        QFETCH(QString, recommended);
        Json desktop = Json::object();
        // An empty column leaves the key out, so the gate sees an absent value and not an empty
        // string.
        if (!min.isEmpty()) desktop["min_version"] = min.toStdString();
        if (!recommended.isEmpty()) desktop["recommended_version"] = recommended.toStdString();
        const UpdateGate gate = UpdateGate::parse(desktop);
        QFETCH(QString, running);
        QFETCH(QString, published);
        QTEST(updateGateVerdictName(decideUpdateGate(running, gate, published)), "verdict");
    }

    void updateGateLinksAndImpossible()
    {
        const UpdateGate g = UpdateGate::parse(fixture("gate.json"));
        Json unnamed = Json::object();
        // Indexing creates the links object on the way. A link with an empty name is dropped.
        unnamed["links"][""] = "https://x.example";
        QVERIFY(UpdateGate::parse(unnamed).links.isEmpty());
        QCOMPARE(*g.minVersion, QString("2.0"));
        QVERIFY(!g.title);
        QCOMPARE(g.links, (QList<QPair<QString, QString>>{{"site", "https://t.example"}}));
        // A minimum is impossible when nothing published reaches it. For 2.0 that holds with no
        // published version and with 1.9, but not with 2.0.0, which equals 2.0.
        QVERIFY(updateGateMinVersionImpossible(g, ""));
        QVERIFY(updateGateMinVersionImpossible(g, "1.9"));
        QVERIFY(!updateGateMinVersionImpossible(g, "2.0.0"));
        QVERIFY(!UpdateGate::parse(Json::array()).minVersion);
        // Parts are compared as numbers, since as text "1.10" would sort before "1.9". Missing
        // parts count as zero, and the patch number outweighs the build number.
        QVERIFY(versionGreater("1.10", "1.9"));
        QVERIFY(!versionGreater("1.0.0", "1"));
        QVERIFY(versionGreater("1.0.1+2", "1.0.0+9"));
    }
};

QTEST_GUILESS_MAIN(AppConfigTest)
#include "test_app_config.moc"
