// The connection manager's events reach the local backend through the telemetry queue:
// a connect on the demo account sends its attempt and its outcome with their properties.
#include <QTest>

#include "dev_telemetry.h"
#include "telemetry/telemetry_service.h"
#include "vpn_test_env.h"

namespace {
// Keys come out in the object's iteration order, so comparing two of these lists checks order as
// well as presence.
QStringList keysOf(const Json& object)
{
    QStringList keys;
    for (const auto& [k, v] : object.items()) keys << toQString(k);
    return keys;
}
}

class TelemetryConnectTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }

    void connectEventsReachTheBackend()
    {
        VpnTestEnv t;
        TelemetrySequence sequence(TelemetrySequence::randomSessionId());
        HttpClientOptions options = TelemetryService::defaultClientOptions();
        // Only the extra CA certificates come from the fixture's client; the other options stay at
        // the service's defaults.
        options.extraCaCertificates = t.env->fixture.clientOptions().extraCaCertificates;
        AuthService& auth = *t.env->auth;
        // The account is read from auth on every call, so a later token or consent change is seen.
        // Without a user, consent keeps its default.
        TelemetryService telemetry(
            *t.env->host,
            [&auth] {
                TelemetryAccount a;
                a.token = auth.token();
                a.hasUser = auth.user().has_value();
                if (a.hasUser) a.analyticsConsent = auth.user()->analyticsConsent;
                return a;
            },
            auth.sessionGuard(), t.env->clock, options, sequence);
        // Run before anything is tracked, since a token change noticed later can empty the queue.
        telemetry.onAccountChanged();

        QList<QPair<QString, Json>> given;
        const TelemetrySink sink = telemetry.sink();
        // The wrapper records each event as the connection manager gave it, then passes it to the
        // real sink, so both ends can be compared below.
        restartServiceWith(t, *t.engine, nullptr, {}, [&](VpnServiceDeps& deps) {
            deps.telemetry = [&given, sink](const QString& event, const Json& props) {
                given.append({event, props});
                sink(event, props);
            };
        });

        t.runVoid(t.vpn->connect());
        QVERIFY2(t.vpn->state().status == VpnStatus::connected, qPrintable(t.why()));
        t.runVoid(telemetry.flush());
        // The upload must have ended before the backend's events are read.
        QVERIFY(t.runUntil([&] { return !telemetry.isInFlight(); }));
        t.runVoid(t.vpn->disconnect());

        const QList<Json> events = DevTelemetry::of(t.env->backend()).acceptedEvents();
        QStringList types;
        for (const Json& e : events) types << toQString(e.at("type").get<std::string>());
        QVERIFY2(types.contains(QStringLiteral("vpn_connect_attempt")), qPrintable(types.join(',')));
        QVERIFY2(types.contains(QStringLiteral("vpn_connect_ok")), qPrintable(types.join(',')));
        // indexOf gives -1 for a missing type, which would pass this comparison for a lost
        // attempt; the contains checks above rule that out.
        QVERIFY(types.indexOf(QStringLiteral("vpn_connect_attempt")) < types.indexOf(QStringLiteral("vpn_connect_ok")));

        // What arrived is what the connection manager gave, then the numbering.
        const Json& sent = events.at(types.indexOf(QStringLiteral("vpn_connect_ok"))).at("props");
        // Stays null when no vpn_connect_ok was recorded, which the is_object check then catches.
        Json expected;
        for (const auto& [event, props] : given)
            if (event == QStringLiteral("vpn_connect_ok")) expected = TelemetryService::sanitiseProps(props);
        QVERIFY(expected.is_object());
        QStringList expectedKeys = keysOf(expected);
        // Only the first six keys are fixed here, in this order; further ones may follow.
        QCOMPARE(expectedKeys.mid(0, 6),
                 (QStringList{"profile", "host_idx", "attempts", "variant", "cascade_steps", "duration_ms"}));
        expectedKeys << QStringLiteral("session_id") << QStringLiteral("seq");
        QCOMPARE(keysOf(sent), expectedKeys);
        for (const auto& [key, value] : expected.items())
            QVERIFY2(sent.at(key) == value, key.c_str());
        QCOMPARE(toQString(sent.at("session_id").get<std::string>()), sequence.sessionId());
        // Starting at 0 requires the first seq to be at least 1. Gaps are allowed, repeats are
        // not: 1, 2, 5 passes and 1, 2, 2 fails.
        qint64 last = 0;
        for (const Json& e : events) {
            const qint64 seq = e.at("props").at("seq").get<qint64>();
            QVERIFY(seq > last);
            last = seq;
        }
    }
};

QTEST_GUILESS_MAIN(TelemetryConnectTest)
#include "test_telemetry_connect.moc"
