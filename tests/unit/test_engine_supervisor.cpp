#include <QTest>

#include "connection/engine_supervisor.h"
#include "core/async.h"
#include "core/swallowed.h"
#include "engine_test_support.h"
#include "engines/clash_api.h"
#include "engines/vpn_platform.h"
#include "fake_control_api.h"
#include "virtual_clock.h"

// Watching a live connection: the engine watchdog every 3 s, the selector's channel and the
// outbound latencies every 1.5 s (the first poll at once), the traffic quota every 45 s;
// none of them acts for a connection that has ended.
namespace {
constexpr qint64 kSpeed = 200;

class ScriptedEngine final : public VpnPlatform {
public:
    bool running = true;
    bool failCheck = false;
    int checks = 0;
    QCoro::Task<bool> start(QString) override { co_return true; }
    QCoro::Task<> stop() override { co_return; }
    QCoro::Task<bool> isRunning() override
    {
        ++checks;
        co_await nextTurn();
        if (failCheck) throw std::runtime_error("tasklist failed");
        co_return running;
    }
    QCoro::Task<std::optional<QString>> lastError() override { co_return std::nullopt; }
    QStringList recentEngineLog() const override { return {}; }
    std::optional<QString> engineVersion() const override { return std::nullopt; }
};

struct ChannelCall {
    QString now;
    bool moved = false;
    bool switched = false;
    bool operator==(const ChannelCall&) const = default;
};

struct Env {
    VirtualClock clock;
    FakeControlApi api{clock};
    ClashApiClient clashApi{clock, api.http.base()};
    ScriptedEngine engine;
    std::optional<qint64> generation = 1;
    QList<qint64> died;
    QList<ChannelCall> channels;
    int changes = 0;
    bool quotaApplies = true;
    bool usedUp = false;
    bool refreshFails = false;
    int refreshes = 0;
    int exhausted = 0;
    std::unique_ptr<EngineSupervisor> supervisor;

    Env()
    {
        EngineSupervisor::Hooks h;
        h.connection = [this] { return generation; };
        h.engine = [this]() -> VpnPlatform& { return engine; };
        h.engineDied = [this](qint64 g) -> QCoro::Task<> {
            died << g;
            co_return;
        };
        h.channel = [this](const QString& now, bool moved, bool switched) {
            channels << ChannelCall{now, moved, switched};
            return moved;
        };
        h.changed = [this] { ++changes; };
        h.quotaApplies = [this] { return quotaApplies; };
        h.refreshAccount = [this]() -> QCoro::Task<> {
            ++refreshes;
            co_await nextTurn();
            if (refreshFails) throw std::runtime_error("account read failed");
        };
        h.quotaUsedUp = [this] { return usedUp; };
        h.quotaExhausted = [this] { ++exhausted; };
        supervisor = std::make_unique<EngineSupervisor>(clashApi, clock, std::move(h));
    }
    // Nothing of the supervisor's is left running or in flight when its parts go.
    ~Env()
    {
        supervisor->stop();
        supervisor->stopQuota();
        clock.advanceAlongsideRealWork(0);
    }
    // Lets exactly ms of virtual time pass, each poll's request answered before the next deadline.
    void runFor(qint64 ms) { QVERIFY(clock.advanceAlongsideRealWork(ms)); }
    int polls() const { return api.count(QStringLiteral("/proxies")); }
};
}

class EngineSupervisorTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { setSwallowedSink(nullptr); }

    // The engine going away on its own is told once, for the connection it carried.
    void watchdog_data()
    {
        QTest::addColumn<bool>("connectionEnds"); // the connection ended before the engine went
        QTest::addColumn<bool>("checkFails");
        QTest::addColumn<int>("deaths");
        QTest::newRow("engine gone") << false << false << 1;
        QTest::newRow("connection ended first") << true << false << 0;
        QTest::newRow("the check itself fails") << false << true << 0;
    }
    void watchdog()
    {
        QFETCH(bool, connectionEnds);
        QFETCH(bool, checkFails);
        QStringList swallowedLines;
        setSwallowedSink([&swallowedLines](const QString& line) { swallowedLines << line; });
        Env e;
        e.supervisor->start();
        e.runFor(7000);
        QCOMPARE(e.engine.checks, 2); // at 3 s and 6 s
        QVERIFY(e.died.isEmpty());
        if (connectionEnds) e.generation.reset();
        e.engine.running = false;
        e.engine.failCheck = checkFails;
        e.runFor(9000);
        QTEST(int(e.died.size()), "deaths");
        if (!e.died.isEmpty()) QCOMPARE(e.died.first(), qint64(1));
        QCOMPARE(swallowedLines.isEmpty(), !checkFails);
    }

    // The first poll shows the channel without a switch; a changed choice is one switch; the
    // same answer again changes nothing.
    void channelPoll()
    {
        Env e;
        e.api.setSelector(QStringLiteral("node-a"), {"node-a", "node-b"});
        e.api.setOutbound(QStringLiteral("node-a"), 120);
        e.api.setOutbound(QStringLiteral("node-b"), std::nullopt);
        e.supervisor->start();
        e.runFor(100);
        QCOMPARE(e.polls(), 1);
        QVERIFY(e.channels == (QList<ChannelCall>{{"node-a", true, false}}));
        QCOMPARE(e.supervisor->lastPolledChannel(), std::optional<QString>(QStringLiteral("node-a")));
        const EngineSupervisor::Latencies expected{{"node-a", 120}, {"node-b", std::nullopt}};
        QVERIFY(e.supervisor->latencies() == expected);
        QVERIFY(e.supervisor->lastLatencyAt().has_value());
        const int changesAfterFirst = e.changes;
        QCOMPARE(changesAfterFirst, 1);

        e.runFor(3000); // two more polls of the same answer
        QCOMPARE(e.polls(), 3);
        QCOMPARE(e.changes, changesAfterFirst);
        QCOMPARE(e.channels.size(), 3);
        QVERIFY(!e.channels[1].moved && !e.channels[2].moved);

        e.api.setSelector(QStringLiteral("node-b"), {"node-a", "node-b"});
        e.runFor(1500);
        QVERIFY(e.channels.last() == (ChannelCall{"node-b", true, true}));
        QCOMPARE(e.changes, changesAfterFirst + 1);
    }

    // Polls stop with the connection: an ended one gets no more, and stop() ends them.
    void pollsEndWithTheConnection_data()
    {
        QTest::addColumn<bool>("viaStop");
        QTest::newRow("stop") << true;
        QTest::newRow("connection gone") << false;
    }
    void pollsEndWithTheConnection()
    {
        QFETCH(bool, viaStop);
        Env e;
        e.api.setSelector(QStringLiteral("node-a"), {"node-a"});
        e.supervisor->start();
        e.runFor(2000);
        const int polls = e.polls();
        QCOMPARE(polls, 2);
        if (viaStop) e.supervisor->stop();
        else e.generation.reset();
        e.runFor(10000);
        QCOMPARE(e.polls(), polls);
        QCOMPARE(e.engine.checks, 0); // nor does the watchdog look
        QCOMPARE(e.channels.size(), 2);
    }

    // Groups are no outbounds of their own; a list without any measured delay leaves the
    // time of the last measurement unset.
    void latenciesWithoutDelays()
    {
        Env e;
        e.api.setSelector(QStringLiteral("node-a"), {"node-a"});
        e.api.setOutbound(QStringLiteral("node-a"), std::nullopt);
        e.api.proxies["auto"] = Json{{"type", "Fallback"}, {"name", "auto"}, {"history", Json::array({Json{{"delay", 50}}})}};
        e.supervisor->start();
        e.runFor(100);
        QVERIFY(e.supervisor->latencies() == (EngineSupervisor::Latencies{{"node-a", std::nullopt}}));
        QVERIFY(!e.supervisor->lastLatencyAt().has_value());
    }

    // A latency refresh asks the engine to measure, then polls; without a connection it does
    // nothing.
    void refreshLatencies_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::newRow("connected") << true;
        QTest::newRow("not connected") << false;
    }
    void refreshLatencies()
    {
        QFETCH(bool, connected);
        Env e;
        e.api.setSelector(QStringLiteral("node-a"), {"node-a"});
        e.api.setOutbound(QStringLiteral("node-a"), 80);
        if (!connected) e.generation.reset();
        QVERIFY(enginetest::driveVoid(e.clock, e.supervisor->refreshLatencies(), kSpeed));
        QCOMPARE(e.api.delayTests, connected ? 1 : 0);
        QCOMPARE(e.polls(), connected ? 1 : 0);
        QCOMPARE(e.supervisor->latencies().value(QStringLiteral("node-a")), connected ? std::optional<int>(80) : std::nullopt);
    }

    // The quota is read every 45 s while it governs the connection; a used-up volume is told,
    // a failed read is reported and tried again at the next check.
    void quota_data()
    {
        QTest::addColumn<bool>("applies");
        QTest::addColumn<bool>("usedUp");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<int>("refreshes"); // in 100 s
        QTest::addColumn<int>("exhausted");
        QTest::newRow("volume left") << true << false << false << 2 << 0;
        QTest::newRow("used up") << true << true << false << 2 << 2;
        QTest::newRow("read fails") << true << true << true << 2 << 0;
        QTest::newRow("quota does not apply") << false << true << false << 0 << 0;
    }
    void quota()
    {
        QFETCH(bool, applies);
        QFETCH(bool, usedUp);
        QFETCH(bool, fails);
        QStringList swallowedLines;
        setSwallowedSink([&swallowedLines](const QString& line) { swallowedLines << line; });
        Env e;
        e.quotaApplies = applies;
        e.usedUp = usedUp;
        e.refreshFails = fails;
        e.supervisor->startQuota();
        e.runFor(44000);
        QCOMPARE(e.refreshes, 0);
        e.runFor(56000);
        QTEST(e.refreshes, "refreshes");
        QTEST(e.exhausted, "exhausted");
        QCOMPARE(swallowedLines.size(), fails ? 2 : 0);
        e.supervisor->stopQuota();
        const int before = e.refreshes;
        e.runFor(90000);
        QCOMPARE(e.refreshes, before);
    }
};

QTEST_GUILESS_MAIN(EngineSupervisorTest)
#include "test_engine_supervisor.moc"
