/*
 * Feeds lines to the connection log under a virtual clock and checks what its two views return: a
 * ring of the newest 400 lines, and a separate log of the latest connect attempt that stops at
 * 120. Lines carry a local-time stamp, two spaces and the message, and the static helpers rely on
 * that shape to turn a stamp into UTC and to fold repeats. The process time zone is fixed for the
 * whole run and put back at the end, because the expected stamps depend on it.
 */
#include <QTest>

#include <ctime>

#include "connection/connection_log.h"
#include "virtual_clock.h"

// The connection log: ring and attempt limits, masking, stamps and collapsing.
class ConnectionLogTest : public QObject {
    Q_OBJECT
    QByteArray m_oldTz;

    static void setZone(const QByteArray& tz)
    {
        // A null value removes the variable, which differs from setting it to an empty one.
        // `tzset()` then makes the C library take up the change.
        if (tz.isNull()) qunsetenv("TZ");
        else qputenv("TZ", tz);
        tzset();
    }

private slots:
    void initTestCase()
    {
        // Must be read before the zone is changed, or the cleanup would restore the test's own
        // value. In the POSIX form the sign is reversed: -3 means three hours ahead of UTC.
        m_oldTz = qgetenv("TZ");
        // Local time three hours ahead of UTC (POSIX form: no zone database needed).
        setZone("MSK-3");
    }
    void cleanupTestCase() { setZone(m_oldTz.isEmpty() ? QByteArray() : m_oldTz); }

    void ringKeepsNewest400()
    {
        VirtualClock clock;
        ConnectionLog log(clock);
        for (int i = 1; i <= 400; ++i) log.log(QStringLiteral("line %1").arg(i));
        QCOMPARE(log.recentLogTail().size(), 400);
        // The two spaces in the pattern belong to the separator, so the check also shows that
        // nothing stands between the stamp and the message.
        QVERIFY(log.recentLogTail().first().endsWith("  line 1"));
        log.log("line 401");
        const QStringList tail = log.recentLogTail();
        QCOMPARE(tail.size(), 400);
        QVERIFY(tail.first().endsWith("  line 2"));
        QVERIFY(tail.last().endsWith("  line 401"));
        QVERIFY(log.lastConnectAttemptLog().isEmpty()); // no attempt opened
    }

    void attemptLogKeepsFirst120AndSurvivesItsEnd()
    {
        VirtualClock clock;
        ConnectionLog log(clock);
        log.log("before");
        // Without an open attempt the outcome is dropped from the ring as well, which still holds
        // one line.
        log.endAttempt("ignored"); // not open: nothing is written
        QCOMPARE(log.recentLogTail().size(), 1);

        log.beginAttempt("profile=Стандарт mode=main proxyMode=false");
        QVERIFY(log.attemptOpen());
        // The start line takes the first of the 120 places, so steps 1 to 119 fill the rest. The
        // attempt keeps its beginning, while the ring keeps its end.
        for (int i = 1; i <= 125; ++i) log.log(QStringLiteral("step %1").arg(i));
        // The ring now holds 1 + 1 + 125 + 1 = 128 lines. Its last seven are steps 120 to 125 and
        // this outcome, so step 120 stands at size - 7.
        log.endAttempt("connected");
        QVERIFY(!log.attemptOpen());

        const QStringList attempt = log.lastConnectAttemptLog();
        QCOMPARE(attempt.size(), 120);
        QVERIFY(attempt.first().endsWith("  connect attempt start: profile=Стандарт mode=main proxyMode=false"));
        QVERIFY(attempt.last().endsWith("  step 119"));
        // The 121st line and the outcome are in the ring only.
        QVERIFY(log.recentLogTail().at(log.recentLogTail().size() - 7).endsWith("  step 120"));
        QVERIFY(log.recentLogTail().last().endsWith("  connect attempt outcome: connected"));

        log.log("after the attempt");
        QCOMPARE(log.lastConnectAttemptLog(), attempt);

        // Opening an attempt discards the previous one's lines and starts with its own start line.
        log.beginAttempt("manual profileId=abc proxyMode=true");
        QCOMPARE(log.lastConnectAttemptLog().size(), 1);
        log.endAttempt("error: Не удалось запустить ВПН");
        QCOMPARE(log.lastConnectAttemptLog().size(), 2);
        QVERIFY(log.lastConnectAttemptLog().last().endsWith("  connect attempt outcome: error: Не удалось запустить ВПН"));
    }

    void linesAreStampedInLocalTimeAndMasked()
    {
        VirtualClock clock; // 2026-12-14 09:00 UTC
        // Moves the clock off the full second, so the stamp shows that milliseconds are written:
        // 09:00:01.234 UTC becomes 12:00:01.234 local.
        clock.advance(1234);
        ConnectionLog log(clock);
        const QString uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
        // One line holds three private parts: a personal link, a device id and a home directory
        // name. The words around them must survive.
        log.log("fetch https://h.example/sub/u/secrettoken42 device " + uuid + " dir /home/alice/.config/x");
        const QString line = log.recentLogTail().first();
        QVERIFY2(line.startsWith("2026-12-14T12:00:01.234  fetch "), qPrintable(line));
        QVERIFY2(line.contains("/sub/u/<личная ссылка>"), qPrintable(line));
        QVERIFY2(!line.contains("secrettoken42"), qPrintable(line));
        QVERIFY2(!line.contains(uuid) && line.contains("<id>"), qPrintable(line));
        QVERIFY2(!line.contains("alice"), qPrintable(line));
    }

    void stampToUtc_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected"); // null: none
        QTest::newRow("local noon in UTC+3") << "2026-12-14T12:00:00.000  hello" << "2026-12-14T09:00:00.000Z";
        // 01:30 less three hours falls on the day before, so the date has to change along with the
        // time.
        QTest::newRow("day boundary") << "2026-12-14T01:30:00.500  x" << "2026-12-13T22:30:00.500Z";
        QTest::newRow("no two spaces") << "2026-12-14T12:00:00.000 hello" << QString();
        // The separator is found at position 0, which leaves an empty stamp, so there is no
        // result.
        QTest::newRow("spaces at the start") << "  2026-12-14T12:00:00.000" << QString();
        QTest::newRow("stamp does not parse") << "yesterday  hello" << QString();
        QTest::newRow("empty") << "" << QString();
    }
    void stampToUtc()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        const auto got = ConnectionLog::logStampToUtcIso(line);
        // A null expectation stands for no result. `value_or` turns a missing result into a
        // readable mismatch instead of reading an empty optional.
        if (expected.isNull()) QVERIFY(!got);
        else QCOMPARE(got.value_or("<none>"), expected);
    }

    void stampOfOwnLineRoundTrips()
    {
        VirtualClock clock;
        ConnectionLog log(clock);
        log.log("x");
        // The stamp is written as 12:00 local and read back as 09:00 UTC, the clock's start, so
        // writer and reader agree on format and zone.
        QCOMPARE(ConnectionLog::logStampToUtcIso(log.recentLogTail().first()).value_or("<none>"),
                 QString("2026-12-14T09:00:00.000Z"));
    }

    void collapse_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QStringList>("expected");
        // The same message at three times. The folded line keeps the first stamp and names the
        // last one to the second, so 12:00:09.100 appears as 12:00:09.
        const QString a1 = "2026-12-14T12:00:00.000  a", a2 = "2026-12-14T12:00:05.000  a",
                      a3 = "2026-12-14T12:00:09.100  a", b = "2026-12-14T12:00:10.000  b";
        QTest::newRow("three a then b") << QStringList{a1, a2, a3, b}
                                        << QStringList{a1 + " [× 3, до 12:00:09]", b};
        QTest::newRow("single line") << QStringList{a1} << QStringList{a1};
        // Equal messages with another line between them stay apart, which keeps the order of
        // events readable.
        QTest::newRow("only consecutive repeats") << QStringList{a1, b, a2} << QStringList{a1, b, a2};
        QTest::newRow("repeat at the end") << QStringList{b, a1, a2} << QStringList{b, a1 + " [× 2, до 12:00:05]"};
        // Lines without the two-space separator are compared whole, and with no stamp to read the
        // end time is left out.
        QTest::newRow("no stamps, no clock time") << QStringList{"plain", "plain"} << QStringList{"plain [× 2]"};
        // The first 25 characters are the 23 of the stamp and the two spaces. What comes before
        // the separator is ignored in the comparison, and the end time comes from the last line,
        // so an unreadable first stamp does no harm.
        QTest::newRow("same message, different stamps") << QStringList{"x  m", a1.left(25) + "m"}
                                                        << QStringList{"x  m [× 2, до 12:00:00]"};
        QTest::newRow("empty") << QStringList{} << QStringList{};
    }
    void collapse()
    {
        QFETCH(QStringList, lines);
        QFETCH(QStringList, expected);
        QCOMPARE(ConnectionLog::collapseRepeatedLogLines(lines), expected);
    }
};

QTEST_GUILESS_MAIN(ConnectionLogTest)
#include "test_connection_log.moc"
