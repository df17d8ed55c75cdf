// The diagnostics map of a problem report from a connected session on loopback: its members
// in their fixed order against a golden file (values that differ from run to run shown by
// kind), and none of the account's secrets in it.
#include <QFile>
#include <QtTest>

#include "qml_help_diagnostics.h"
#include "support/problem_report.h"
#include "vpn_test_env.h"

namespace {

// Members whose values depend on the run (ports, times, this machine, log lines).
const QStringList kVarying = {"app_version", "timezone_offset_min", "backend_host", "config_age_s",
                              "recent_log_tail", "last_connect_attempt", "engine_log_tail", "reported_at"};

// Replaces a string, integer or list by the name of its kind. Other values, such as null, booleans
// and objects, come back unchanged, so a member that changes its type still differs from the
// golden file. A list is labelled without a look at its elements; only empty or not is told apart.
Json kindOf(const Json& value)
{
    if (value.is_string()) return "<text>";
    if (value.is_number_integer()) return "<integer>";
    if (value.is_array()) return value.empty() ? "<empty list>" : "<list of text>";
    return value;
}

// Copies the map with just the run-dependent values replaced. Nothing is added or dropped, so a
// member that goes missing or appears anew still shows as a difference.
Json normalised(const Json& map)
{
    Json out = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString key = toQString(it.key());
        if (kVarying.contains(key)) out[it.key()] = kindOf(it.value());
        else if (key == QLatin1String("log_tail_meta")) {
            // The names inside log_tail_meta are kept and only their values are reduced: a line
            // count of 12 becomes "<integer>".
            Json meta = Json::object();
            for (auto m = it.value().begin(); m != it.value().end(); ++m) meta[m.key()] = kindOf(m.value());
            out[it.key()] = meta;
        } else if (key == QLatin1String("engine")) {
            // Only the engine's version is reduced; its other members are compared literally.
            Json engine = it.value();
            if (engine.contains("version")) engine["version"] = kindOf(engine["version"]);
            out[it.key()] = engine;
        } else {
            out[it.key()] = it.value();
        }
    }
    return out;
}

}

class TestReportDiagnostics : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }

    void connectedSessionMatchesTheGoldenMap()
    {
        VpnTestEnv t;
        t.runVoid(t.vpn->connect());
        QVERIFY2(t.vpn->state().status == VpnStatus::connected, qPrintable(t.why()));
        // Set once the session is up. The collector gets this clock through s.clock, which fixes
        // the reported_at checked below.
        t.env->clock.setWallTime(QDateTime(QDate(2026, 3, 5), QTime(9, 7, 1, 250), Qt::UTC));

        ReportSources s;
        s.vpn = t.vpn.get();
        s.auth = t.env->auth.get();
        s.host = t.env->host.get();
        // Fixed answers for connection kinds, locale and system version, so that what the report
        // takes from them does not depend on this machine.
        s.connectionKinds = [] { return QStringList{QStringLiteral("wifi"), QStringLiteral("ethernet")}; };
        s.localeName = [] { return QStringLiteral("ru_RU"); };
        s.osVersion = [] { return std::optional<platform::OsVersion>({QStringLiteral("Windows 11 Pro"), QStringLiteral("22631")}); };
        s.clock = &t.env->clock;
        Json map = t.run(collectReportDiagnostics(s));
        // Added before the checks, so the golden comparison and the search for secrets cover the
        // user's answers too.
        problemreport::addAnswers(map, problemreport::categoryWire(1), problemreport::whenWire(2), QStringLiteral(" сайты не открываются "));

        // The 21 characters end at the tenths of a second: 01.250 is compared as 01.2, which
        // leaves the last two digits free to move on.
        QCOMPARE(toQString(map.at("reported_at").get<std::string>()).left(21), QStringLiteral("2026-03-05T09:07:01.2"));
        QVERIFY(toQString(map.at("reported_at").get<std::string>()).endsWith(QLatin1Char('Z')));
        // normalised() reduces this member to "<text>" because the port changes, so its real value
        // is checked here.
        QCOMPARE(toQString(map.at("backend_host").get<std::string>()), t.env->fixture.baseUrl());

        QFile golden(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/fixtures/report/diagnostics_connected.json"));
        QVERIFY(golden.open(QIODevice::ReadOnly));
        const Json expected = parseJson(QString::fromUtf8(golden.readAll()));
        const Json got = normalised(map);
        // On a mismatch the normalised map is printed in full, in the form the golden file has.
        QVERIFY2(got == expected, got.dump(2).c_str());

        // No secret of the account or the device reaches the report.
        const QString text = QString::fromUtf8(jsonBytes(map));
        const std::optional<QString> token = t.env->auth->token();
        // The token must exist, or the search would prove nothing. Emptiness is ruled out for each
        // secret because contains() is true for an empty string; the optional ones are skipped
        // when absent.
        QVERIFY(token && !token->isEmpty());
        QVERIFY(!text.contains(*token));
        const std::optional<QString> deviceKey = t.run(t.env->storage.readDeviceKey());
        if (deviceKey && !deviceKey->isEmpty()) QVERIFY(!text.contains(*deviceKey));
        const AuthUser& user = *t.env->auth->user();
        if (user.xrayUuid && !user.xrayUuid->isEmpty()) QVERIFY(!text.contains(*user.xrayUuid));
        if (user.refLink && !user.refLink->isEmpty()) QVERIFY(!text.contains(*user.refLink));
        // Matches a subscription path followed by any character but "<", so "/sub/u/abc" fails
        // while a placeholder such as "/sub/u/<hidden>" passes.
        QVERIFY(!QRegularExpression(QStringLiteral("/sub/u/[^<]")).match(text).hasMatch());
        QVERIFY(!text.contains(QStringLiteral("Bearer")));
    }

    void logSummary_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << QStringList() << R"({"lines":0,"collapsed":0})";
        // The stamp is converted to UTC: 12:07:01.250 at +03:00 becomes 09:07:01.250Z. A single
        // line gives both ends of the range.
        QTest::newRow("one line") << QStringList{QStringLiteral("2026-03-05T12:07:01.250+03:00  start")}
                                  << R"({"lines":1,"collapsed":0,"from":"2026-03-05T09:07:01.250Z","to":"2026-03-05T09:07:01.250Z"})";
        // Lines are repeats when their text after the stamp is equal. The second "same" is the one
        // collapsed, while "lines" still counts all three.
        QTest::newRow("repeats collapse") << QStringList{QStringLiteral("2026-03-05T09:00:00.000Z  same"),
                                                         QStringLiteral("2026-03-05T09:00:01.000Z  same"),
                                                         QStringLiteral("2026-03-05T09:00:02.000Z  other")}
                                          << R"({"lines":3,"collapsed":1,"from":"2026-03-05T09:00:00.000Z","to":"2026-03-05T09:00:02.000Z"})";
        // A line without a stamp is counted but gives no range, so "from" and "to" are left out.
        QTest::newRow("no stamp") << QStringList{QStringLiteral("plain")} << R"({"lines":1,"collapsed":0})";
    }
    void logSummary()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, expected);
        // Compared as serialised text, so the order of the members counts as well as their values.
        QCOMPARE(QString::fromUtf8(jsonBytes(reportLogTailMeta(lines))), expected);
    }
};

QTEST_GUILESS_MAIN(TestReportDiagnostics)
#include "test_report_diagnostics.moc"
