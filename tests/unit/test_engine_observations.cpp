#include <QTest>

#include "connection/engine_observations.h"
#include "virtual_clock.h"

// What the engine's output tells about an attempt: the first dial and handshake timed from
// the attempt's start, the failed handshakes counted per channel and reported once per
// group, SNI and kind.
namespace {
using Kind = SingboxLogObservationKind;

SingboxLogObservation obs(Kind kind, std::optional<QString> tag = {}, std::optional<QString> sni = {}, bool node = true)
{
    SingboxLogObservation o;
    o.kind = kind;
    o.tag = std::move(tag);
    o.sni = std::move(sni);
    o.node = node;
    return o;
}

struct Recorder {
    std::optional<QString> channel;
    QList<QPair<QString, Json>> tracked;
    QStringList notes;
    int fragmentUnsupported = 0;

    EngineObservations::Hooks hooks()
    {
        EngineObservations::Hooks h;
        h.channel = [this] { return channel; };
        h.track = [this](const QString& event, const Json& props) { tracked.append({event, props}); };
        h.log = [](const QString&) {};
        h.engineNote = [this](const QString& line) { notes << line; };
        h.tlsFragmentUnsupported = [this] { ++fragmentUnsupported; };
        return h;
    }
};
}

// One step: after `afterMs` of virtual time, an observation of the kind.
struct TimedObservation {
    qint64 afterMs = 0;
    Kind kind = Kind::tcpDial;
};
Q_DECLARE_METATYPE(QList<TimedObservation>)

class EngineObservationsTest : public QObject {
    Q_OBJECT
private slots:
    void timings_data()
    {
        QTest::addColumn<bool>("started");
        QTest::addColumn<QList<TimedObservation>>("steps");
        QTest::addColumn<std::optional<qint64>>("dialMs");
        QTest::addColumn<std::optional<qint64>>("handshakeMs");
        using L = QList<TimedObservation>;
        QTest::newRow("dial then handshake") << true << L{{120, Kind::tcpDial}, {80, Kind::tlsHandshakeOk}}
                                             << std::optional<qint64>(120) << std::optional<qint64>(200);
        QTest::newRow("the first of each counts") << true
                                                  << L{{50, Kind::tcpDial}, {50, Kind::tcpDial}, {10, Kind::tlsHandshakeOk},
                                                       {500, Kind::tlsHandshakeOk}}
                                                  << std::optional<qint64>(50) << std::optional<qint64>(110);
        QTest::newRow("no handshake yet") << true << L{{30, Kind::tcpDial}} << std::optional<qint64>(30)
                                          << std::optional<qint64>();
        QTest::newRow("before any attempt: nothing timed") << false << L{{30, Kind::tcpDial}, {30, Kind::tlsHandshakeOk}}
                                                           << std::optional<qint64>() << std::optional<qint64>();
    }
    void timings()
    {
        QFETCH(bool, started);
        QFETCH(QList<TimedObservation>, steps);
        VirtualClock clock;
        Recorder r;
        EngineObservations o(clock, r.hooks());
        clock.advance(5000);
        if (started) o.startAttempt();
        for (const TimedObservation& step : steps) {
            clock.advance(step.afterMs);
            o.observe(obs(step.kind));
        }
        QTEST(o.tcpDialMs(), "dialMs");
        QTEST(o.tlsHandshakeMs(), "handshakeMs");
    }

    // A new attempt times from its own start and forgets the last outbound and SNI.
    void newAttemptStartsAgain()
    {
        VirtualClock clock;
        Recorder r;
        EngineObservations o(clock, r.hooks());
        o.startAttempt();
        clock.advance(300);
        o.observe(obs(Kind::tcpDial, QStringLiteral("node-1"), QStringLiteral("a.example")));
        QCOMPARE(o.outboundTag(), std::optional<QString>(QStringLiteral("node-1")));
        QCOMPARE(o.sni(), std::optional<QString>(QStringLiteral("a.example")));
        clock.advance(10000);
        o.startAttempt();
        QVERIFY(!o.tcpDialMs() && !o.outboundTag() && !o.sni());
        clock.advance(40);
        o.observe(obs(Kind::tcpDial));
        QCOMPARE(o.tcpDialMs(), std::optional<qint64>(40));
    }

    void handshakeFailures_data()
    {
        QTest::addColumn<QString>("channel"); // the channel shown, empty before the first poll
        QTest::addColumn<QList<SingboxLogObservation>>("seen");
        QTest::addColumn<QStringList>("counts"); // "key=n", sorted
        QTest::addColumn<int>("reports");
        QTest::addColumn<int>("serverIdx"); // of the first report, -1 for none
        const auto reality = [](const char* tag, const char* sni) {
            return obs(Kind::realityFail, QString::fromLatin1(tag), QString::fromLatin1(sni));
        };
        using L = QList<SingboxLogObservation>;
        QTest::newRow("repeated failure reported once") << "" << L{reality("vless-3", "a.example"), reality("vless-3", "a.example")}
                                                        << QStringList{"vless-3|auth_fail=2"} << 1 << 2;
        QTest::newRow("other SNI reported again") << "" << L{reality("vless-3", "a.example"), reality("vless-3", "b.example")}
                                                  << QStringList{"vless-3|auth_fail=2"} << 2 << 2;
        QTest::newRow("counted under the shown channel") << "door" << L{reality("vless-1", "a"), reality("vless-2", "a")}
                                                         << QStringList{"door|auth_fail=2"} << 2 << 0;
        QTest::newRow("time-out and TLS of a node") << "" << L{obs(Kind::tcpTimeout, QStringLiteral("n")), obs(Kind::tlsFail, QStringLiteral("n"))}
                                                    << QStringList{"n|tcp_timeout=1", "n|tls_fail=1"} << 2 << -1;
        QTest::newRow("time-out and TLS of a service outbound: not counted")
            << "" << L{obs(Kind::tcpTimeout, QStringLiteral("dns"), {}, false), obs(Kind::tlsFail, QStringLiteral("dns"), {}, false)}
            << QStringList{} << 0 << -1;
        QTest::newRow("no tag") << "" << L{obs(Kind::realityFail)} << QStringList{"?|auth_fail=1"} << 1 << -1;
    }
    void handshakeFailures()
    {
        QFETCH(QString, channel);
        QFETCH(QList<SingboxLogObservation>, seen);
        QFETCH(QStringList, counts);
        QFETCH(int, reports);
        QFETCH(int, serverIdx);
        VirtualClock clock;
        Recorder r;
        if (!channel.isEmpty()) r.channel = channel;
        EngineObservations o(clock, r.hooks());
        o.startAttempt();
        for (const SingboxLogObservation& s : seen) o.observe(s);

        QStringList got;
        for (auto it = o.realityFailCounts().begin(); it != o.realityFailCounts().end(); ++it)
            got << it.key() + QLatin1Char('=') + QString::number(it.value());
        got.sort();
        QCOMPARE(got, counts);
        QCOMPARE(r.tracked.size(), reports);
        QCOMPARE(r.notes.size(), reports);
        for (const auto& [event, props] : r.tracked) QCOMPARE(event, QStringLiteral("reality_handshake_fail"));
        if (reports > 0) {
            const Json& first = r.tracked.first().second;
            QCOMPARE(first.contains("server_idx") ? first["server_idx"].get<int>() : -1, serverIdx);
        }
    }

    // The handshake counts and the once-only reports last for the session, not the attempt.
    void failuresOutliveTheAttempt()
    {
        VirtualClock clock;
        Recorder r;
        EngineObservations o(clock, r.hooks());
        o.startAttempt();
        o.observe(obs(Kind::realityFail, QStringLiteral("vless-1"), QStringLiteral("a")));
        o.startAttempt();
        o.observe(obs(Kind::realityFail, QStringLiteral("vless-1"), QStringLiteral("a")));
        QCOMPARE(o.realityFailCounts().value(QStringLiteral("vless-1|auth_fail")), 2);
        QCOMPARE(r.tracked.size(), 1);
    }

    // The refused TLS fragment goes to its hook each time and is no sign of a connection
    // without traffic; a failed handshake is, until the next attempt.
    void fragmentAndNoTrafficSignals()
    {
        VirtualClock clock;
        Recorder r;
        EngineObservations o(clock, r.hooks());
        o.startAttempt();
        o.observe(obs(Kind::tlsFragmentUnsupported));
        o.observe(obs(Kind::tlsFragmentUnsupported));
        QCOMPARE(r.fragmentUnsupported, 2);
        QVERIFY(o.noTraffic() == NoTrafficSignals{});
        o.observe(obs(Kind::realityFail, QStringLiteral("n"), QStringLiteral("s")));
        QVERIFY(!(o.noTraffic() == NoTrafficSignals{}));
        o.startAttempt();
        QVERIFY(o.noTraffic() == NoTrafficSignals{});
    }
};

QTEST_GUILESS_MAIN(EngineObservationsTest)
#include "test_engine_observations.moc"
