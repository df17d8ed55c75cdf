#include <QCoreApplication>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include "platform/connectivity.h"
#include "virtual_clock.h"

// The change stream of the connection kinds when no system notifier is used.
class ConnectivityMonitorTest : public QObject {
    Q_OBJECT
private slots:
    // Each read that sees another list sends it once; an equal list sends nothing.
    void pollSendsEachChangeOnce()
    {
        VirtualClock clock;
        QStringList current{QStringLiteral("wifi")};
        platform::ConnectivityMonitorOptions options;
        options.query = [&current] { return current; };
        options.systemNotifier = false;
        options.pollMs = 2000;
        platform::ConnectivityMonitor monitor(clock, options);
        QSignalSpy changes(&monitor, &platform::ConnectivityMonitor::kindsChanged);
        monitor.start();
        QVERIFY(!monitor.polling());
        QCOMPARE(monitor.kinds(), current);
        // follow() reads again: a change made after the first read is sent, once.
        current = QStringList{QStringLiteral("ethernet")};
        monitor.follow();
        monitor.follow();
        QVERIFY(monitor.polling());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(monitor.kinds(), current);
        changes.clear();

        clock.advance(2000);
        QCOMPARE(changes.count(), 0);

        current = QStringList{QStringLiteral("vpn")};
        clock.advance(1999);
        QCOMPARE(changes.count(), 0);
        clock.advance(1);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0).at(0).toStringList(), QStringList{QStringLiteral("vpn")});
        QCOMPARE(monitor.kinds(), QStringList{QStringLiteral("vpn")});

        clock.advance(2000);
        QCOMPARE(changes.count(), 1);
        current = QStringList{QStringLiteral("none")};
        clock.advance(2000);
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(1).at(0).toStringList(), QStringList{QStringLiteral("none")});
    }

    // A query that throws sends nothing and the poll goes on.
    void failedQueryIsSkipped()
    {
        VirtualClock clock;
        int calls = 0;
        platform::ConnectivityMonitorOptions options;
        options.query = [&calls]() -> QStringList {
            ++calls;
            if (calls == 2) throw std::runtime_error("no interfaces");
            return calls == 1 ? QStringList{QStringLiteral("wifi")} : QStringList{QStringLiteral("ethernet")};
        };
        options.systemNotifier = false;
        options.pollMs = 1000;
        platform::ConnectivityMonitor monitor(clock, options);
        QSignalSpy changes(&monitor, &platform::ConnectivityMonitor::kindsChanged);
        monitor.follow(); // without start(): the first read
        clock.advance(1000);
        QCOMPARE(changes.count(), 0);
        QCOMPARE(monitor.kinds(), QStringList{QStringLiteral("wifi")});
        clock.advance(1000);
        QCOMPARE(changes.count(), 1);
        QCOMPARE(monitor.kinds(), QStringList{QStringLiteral("ethernet")});
    }

    // With the system's notices the monitor does not poll: a change of the network (here an
    // address of the loopback interface, given and taken back) makes it read the kinds again.
    void systemNoticeRereads()
    {
        VirtualClock clock;
        int reads = 0;
        platform::ConnectivityMonitorOptions options;
        options.query = [&reads] {
            ++reads;
            return QStringList{QStringLiteral("ethernet")};
        };
        platform::ConnectivityMonitor monitor(clock, options);
        monitor.follow();
        QVERIFY(!monitor.polling());
        QCOMPARE(reads, 1);

        const qint64 pid = QCoreApplication::applicationPid();
        const QString address = QStringLiteral("127.77.%1.%2/32").arg((pid >> 8) & 0xFF).arg((pid & 0xFF) | 1);
        const auto ip = [&address](const char* verb) {
            return QProcess::execute(QStringLiteral("ip"), {QStringLiteral("addr"), QLatin1String(verb), address,
                                                            QStringLiteral("dev"), QStringLiteral("lo")});
        };
        if (ip("add") != 0) QSKIP("no rights to give the loopback interface an address here");
        const bool reread = QTest::qWaitFor([&reads] { return reads > 1; }, 10000);
        QCOMPARE(ip("del"), 0);
        QVERIFY(reread);
    }
};

QTEST_GUILESS_MAIN(ConnectivityMonitorTest)
#include "test_connectivity_monitor.moc"
