/*
 * Runs the connection history service against an in-memory store and a virtual clock, so 30-second
 * write delays and day-long windows pass at once and exactly. Most cases seed the store with JSON
 * text, bootstrap the service, count seconds, move the clock, then compare the hour list in memory
 * or the text in the store. Bootstrap has to come before counting, since it loads the hours that
 * later counts add to. The cases together pin a window of 24 UTC hours, a write timer that is
 * armed by a change, and a load that survives bad data.
 */
#include <QTest>
#include <QCoroTask>

#include "memory_secure_store.h"
#include "connection/connection_history_service.h"
#include "storage/storage_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

const QString kKey = QStringLiteral("connection_history_v1");

// Whole hours since the epoch, in UTC. 09:59:59 and 10:00:00 give neighbouring numbers, so the
// hour distances in the cases are plain subtraction.
qint64 hourOf(const QDateTime& utc) { return utc.toSecsSinceEpoch() / 3600; }

// The stored text of hours given as (h, s, d, u).
QString storedText(std::initializer_list<std::array<qint64, 4>> hours)
{
    // Serves both as seed and as expected result. The expected side is compared as text, so the
    // service must write these four fields, zeros included, in the same form.
    Json list = Json::array();
    for (const auto& x : hours) list.push_back(Json{{"h", x[0]}, {"s", x[1]}, {"d", x[2]}, {"u", x[3]}});
    return jsonText(list);
}

int writesOf(const MemorySecureStore& store) { return int(store.log.count("write " + kKey)); }

// Store, clock and service; `store` and `clock` outlive the service and its writes.
struct Fixture {
    // The default start is exactly on an hour, so cases that count for a minute or two stay in one
    // history hour.
    explicit Fixture(QDateTime start = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC)) : clock(start) {}
    MemorySecureStore store;
    VirtualClock clock;
    // Members are built in the order they stand and destroyed in reverse: storage needs store and
    // clock, and the service needs storage. Moving a declaration would break one of the two
    // directions.
    StorageService storage{store, clock};
    std::unique_ptr<ConnectionHistoryService> service = std::make_unique<ConnectionHistoryService>(storage, clock);

    void bootstrap() { test::waitFor(service->bootstrap()); }
    void restart()
    {
        clock.advance(0); // lets a write in flight finish
        // The new service is built before the assignment destroys the old one. It starts unloaded,
        // so what it knows after `bootstrap()` comes from the store alone.
        service = std::make_unique<ConnectionHistoryService>(storage, clock);
        bootstrap();
    }
    // `seconds` connected seconds, one per second of virtual time.
    void connectedFor(int seconds)
    {
        // Counts first, then moves the clock: the n-th second is recorded at n - 1 s.
        // `connectedFor(30)` therefore records at 0 to 29 s and ends at 30 s, where its last
        // advance fires a write armed by the first count.
        for (int i = 0; i < seconds; ++i) {
            service->recordConnectedSecond();
            clock.advance(1000);
        }
    }
};

struct SwallowedLines {
    QStringList lines;
    // The sink is shared by the whole process and holds this object's address. The object must
    // stay where it was made, and the destructor removes the sink before `lines` goes away.
    SwallowedLines() { setSwallowedSink([this](const QString& l) { lines << l; }); }
    ~SwallowedLines() { setSwallowedSink(nullptr); }
};

}

class ConnectionHistoryTest : public QObject {
    Q_OBJECT
private slots:
    void countsPerUtcHourAcrossTheBoundary()
    {
        const QDateTime start(QDate(2026, 12, 14), QTime(9, 59, 58), Qt::UTC);
        Fixture f(start);
        const qint64 h9 = hourOf(start);
        // The hour 23 before 09:00 is still in the window until 10:00.
        f.store.values[kKey] = storedText({{h9 - 23, 100, 0, 0}, {h9 - 1, 50, 0, 0}});
        f.bootstrap();
        QCOMPARE(f.service->hours().size(), 2);

        f.connectedFor(2); // 09:59:58 and 09:59:59
        // The clock already stands at 10:00:00, yet h9 - 23 is still listed beside h9 - 1 and h9.
        // Passing time does not trim the list; the next count does.
        QCOMPARE(f.service->hours().size(), 3);
        QCOMPARE(f.service->hours().last(), (HistoryHour{h9, 2, 0, 0}));

        // At 10:00 the window runs from h9 - 22 to h9 + 1, so this count drops h9 - 23 and opens a
        // new hour with one second.
        f.service->recordConnectedSecond(); // 10:00:00
        const QList<HistoryHour> expected{{h9 - 1, 50, 0, 0}, {h9, 2, 0, 0}, {h9 + 1, 1, 0, 0}};
        QCOMPARE(f.service->hours(), expected);
        QCOMPARE(h9 + 1, hourOf(QDateTime(QDate(2026, 12, 14), QTime(10, 0), Qt::UTC)));
    }

    void notifiesOnEveryCount()
    {
        Fixture f;
        f.bootstrap();
        int notified = 0;
        // Added after the bootstrap, because loading notifies too and would make the total 6.
        f.service->addListener([&]() { ++notified; });
        f.connectedFor(5);
        QCOMPARE(notified, 5);
        QVERIFY(f.service->hasData());
    }

    void loadTrimsAndSortsBeforeTheFirstNotification()
    {
        Fixture f;
        const qint64 now = hourOf(f.clock.nowUtc());
        f.store.values[kKey] = storedText({{now, 3, 0, 0}, {now - 30, 9, 0, 0}, {now - 23, 4, 0, 0}, {now - 24, 8, 0, 0},
                                           {now - 5, 1, 0, 0}});
        QList<QList<HistoryHour>> seen;
        // Copies the list at the moment of the notification, so an untrimmed or unsorted list
        // shown to listeners would be caught even if it were put right afterwards.
        f.service->addListener([&]() { seen << f.service->hours(); });
        QVERIFY(!f.service->loaded());
        f.bootstrap();
        // The window is the current hour and the 23 before it: now - 23 is the oldest kept, now -
        // 24 is already out.
        const QList<HistoryHour> expected{{now - 23, 4, 0, 0}, {now - 5, 1, 0, 0}, {now, 3, 0, 0}};
        QCOMPARE(seen.size(), 1);
        QCOMPARE(seen.first(), expected);
        QVERIFY(f.service->loaded());
        QVERIFY(!f.service->dirty()); // loading alone writes nothing
        f.clock.advance(60000);
        QCOMPARE(writesOf(f.store), 0);
    }

    void bootstrapRunsOnce()
    {
        Fixture f;
        f.bootstrap();
        f.connectedFor(3);
        // Hour 1 lies far outside the window. Had the second bootstrap loaded this text, the
        // counted hour would not be the one entry left below.
        f.store.values[kKey] = storedText({{1, 1, 0, 0}});
        f.bootstrap(); // returns at once, reads nothing, keeps the counted hours
        QCOMPARE(f.store.log.count("read " + kKey), 1);
        QCOMPARE(f.service->hours().size(), 1);
        QCOMPARE(f.service->hours().first().s, 3);
    }

    void laterHoursStayUntilTheClockPassesThem()
    {
        Fixture f;
        const QDateTime start = f.clock.nowUtc();
        const qint64 now = hourOf(start);
        // Written before the system clock was set back by 5 hours.
        f.store.values[kKey] = storedText({{now + 5, 20, 0, 0}});
        f.bootstrap();
        f.service->recordConnectedSecond();
        // An hour ahead of the clock is neither dropped nor merged into the current one, and the
        // list stays in ascending order with the new hour before it.
        QCOMPARE(f.service->hours(), (QList<HistoryHour>{{now, 1, 0, 0}, {now + 5, 20, 0, 0}}));

        f.clock.setWallTime(start.addSecs(3600 * 28)); // now + 28: the later hour is 23 back
        f.service->recordConnectedSecond();
        QCOMPARE(f.service->hours(), (QList<HistoryHour>{{now + 5, 20, 0, 0}, {now + 28, 1, 0, 0}}));
        // One hour further, now + 5 is 24 back and leaves the window, while now + 28 stays.
        f.clock.setWallTime(start.addSecs(3600 * 29));
        f.service->recordConnectedSecond();
        QCOMPARE(f.service->hours(), (QList<HistoryHour>{{now + 28, 1, 0, 0}, {now + 29, 1, 0, 0}}));
    }

    void storedFields_data()
    {
        QTest::addColumn<QString>("stored"); // %1 is the current hour
        QTest::addColumn<qint64>("s");
        QTest::addColumn<qint64>("d");
        QTest::addColumn<qint64>("u");
        QTest::addColumn<int>("count");
        QTest::newRow("only h") << "[{\"h\":%1}]" << qint64(0) << qint64(0) << qint64(0) << 1;
        QTest::newRow("d and u carried") << "[{\"h\":%1,\"s\":3,\"d\":5,\"u\":7}]" << qint64(3) << qint64(5) << qint64(7) << 1;
        // Fractions are cut toward zero, not rounded: 2.7 gives 2 and -0.5 gives 0. An exponent
        // form such as 1e1 is accepted as 10.
        QTest::newRow("integer parts") << "[{\"h\":%1.9,\"s\":2.7,\"d\":1e1,\"u\":-0.5}]" << qint64(2) << qint64(10) << qint64(0) << 1;
        // Elements that are not objects are passed over silently. An object with a bad field is
        // treated differently: it spoils the whole list, as the unreadable rows show.
        QTest::newRow("non-objects skipped") << "[1,\"x\",null,[],{\"h\":%1,\"s\":4}]" << qint64(4) << qint64(0) << qint64(0) << 1;
        QTest::newRow("empty list") << "[]" << qint64(0) << qint64(0) << qint64(0) << 0;
        QTest::newRow("empty text") << "" << qint64(0) << qint64(0) << qint64(0) << 0;
    }
    void storedFields()
    {
        QFETCH(QString, stored);
        QFETCH(qint64, s);
        QFETCH(qint64, d);
        QFETCH(qint64, u);
        QFETCH(int, count);
        Fixture f;
        const qint64 now = hourOf(f.clock.nowUtc());
        SwallowedLines swallowedLines;
        // Rows without %1 skip `arg()`, which would print a warning about a missing placeholder.
        f.store.values[kKey] = stored.contains("%1") ? stored.arg(now) : stored;
        f.bootstrap();
        QVERIFY2(swallowedLines.lines.isEmpty(), qPrintable(swallowedLines.lines.join('\n')));
        QCOMPARE(f.service->hours().size(), count);
        // `first()` must not be called on an empty list.
        if (count == 0) return;
        QCOMPARE(f.service->hours().first(), (HistoryHour{now, s, d, u}));
        // An hour with zero seconds is kept in the list but does not count as data, as in the row
        // with h alone.
        QCOMPARE(f.service->hasData(), s > 0);

        // Counting and writing keep the further counters.
        f.service->recordConnectedSecond();
        test::waitFor(f.service->flushNow());
        // For the row with fractions, the loaded 2, 10, 0 is written back as 3, 10, 0: counting
        // changes s and nothing else.
        QCOMPARE(f.store.values.value(kKey), storedText({{now, s + 1, d, u}}));
    }

    void unreadableStoredText_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("line");
        // Cases compare the start of the line, since the parser's own wording may follow this
        // prefix.
        const QString broken = QStringLiteral("[проглочено] история подключений: битый кэш: ");
        const QString notList = QStringLiteral("[проглочено] история подключений: на диске не список: ");
        QTest::newRow("not json") << "[{\"h\":1," << broken;
        QTest::newRow("object") << "{\"h\":1}" << notList + "object";
        QTest::newRow("number") << "42" << notList + "number";
        QTest::newRow("h missing") << "[{\"s\":1}]" << broken;
        QTest::newRow("h text") << "[{\"h\":\"1\"}]" << broken;
        QTest::newRow("s null") << "[{\"h\":1,\"s\":null}]" << broken;
        QTest::newRow("u bool") << "[{\"h\":1,\"u\":true}]" << broken;
        QTest::newRow("h too large") << "[{\"h\":1e300}]" << broken;
        // 2^64 - 1 fits an unsigned 64-bit integer but not a signed one, so it must be refused
        // rather than wrap to -1.
        QTest::newRow("h above int64") << "[{\"h\":18446744073709551615}]" << broken;
        // The good first hour is given up with the bad second one; no part of a broken list is
        // loaded.
        QTest::newRow("one bad of two") << "[{\"h\":1,\"s\":5},{\"h\":2,\"s\":\"x\"}]" << broken;
    }
    void unreadableStoredText()
    {
        QFETCH(QString, stored);
        QFETCH(QString, line);
        Fixture f;
        SwallowedLines swallowedLines;
        f.store.values[kKey] = stored;
        int notified = 0;
        f.service->addListener([&]() { ++notified; });
        f.bootstrap();
        QCOMPARE(swallowedLines.lines.size(), 1);
        QVERIFY2(swallowedLines.lines.first().startsWith(line), qPrintable(swallowedLines.lines.first()));
        QVERIFY(f.service->hours().isEmpty());
        QVERIFY(f.service->loaded());
        // A failed load still counts as loaded and notifies once, so listeners are not left
        // waiting.
        QCOMPARE(notified, 1);
        QCOMPARE(f.store.values.value(kKey), stored); // left as it is until the next write

        f.connectedFor(30);
        const qint64 now = hourOf(f.clock.nowUtc());
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 30, 0, 0}}));
    }

    void storeReadFailureLeavesHistoryEmpty()
    {
        Fixture f;
        SwallowedLines swallowedLines;
        // A store that fails to read is handled like broken text: one line in the sink, an empty
        // history and a finished load.
        f.store.failingKeys.insert(kKey);
        f.bootstrap();
        QVERIFY(f.service->loaded());
        QVERIFY(f.service->hours().isEmpty());
        QCOMPARE(swallowedLines.lines,
                 QStringList{"[проглочено] история подключений: битый кэш: injected read failure"});
    }

    void writesAboutEveryThirtySeconds()
    {
        Fixture f;
        f.bootstrap();
        // This count at t = 0 arms the timer for t = 30 s, which the two advances below approach
        // to the millisecond.
        f.service->recordConnectedSecond();
        QVERIFY(f.service->dirty());
        f.clock.advance(29999);
        QCOMPARE(writesOf(f.store), 0);
        f.clock.advance(1);
        QCOMPARE(writesOf(f.store), 1);
        QVERIFY(!f.service->dirty());

        // Counting every second: later changes do not delay the armed timer.
        f.connectedFor(90); // t = 30 .. 119
        QCOMPARE(writesOf(f.store), 4); // and at 60, 90 and 120, the last fired by the final advance
        const qint64 now = hourOf(f.clock.nowUtc());
        // 1 + 90 seconds. The write at t = 120 already includes the second counted at 119.
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 91, 0, 0}}));

        // Idle: nothing more is written.
        f.clock.advance(300000);
        QCOMPARE(writesOf(f.store), 4);
        // With nothing changed since the last write, a flush leaves the store alone, and no timer
        // stays armed.
        test::waitFor(f.service->flushNow());
        QCOMPARE(writesOf(f.store), 4);
        QCOMPARE(f.clock.pendingCount(), 0);
    }

    void secondCountedDuringTheWriteIsWrittenNext()
    {
        Fixture f;
        f.bootstrap();
        f.service->recordConnectedSecond();
        f.service->recordConnectedSecond();
        bool done = false;
        // Kept in a named variable because the coroutine reaches its captures through the lambda
        // object after it resumes; a temporary would be gone by then.
        auto flush = [&]() -> QCoro::Task<> {
            co_await f.service->flushNow();
            done = true;
        };
        startDetached(flush(), "test");
        // The flag is cleared when the write begins, not when it ends. Clearing it at the end
        // would lose the second counted in between.
        QVERIFY(!f.service->dirty());
        f.service->recordConnectedSecond(); // while the write waits
        QVERIFY(f.service->dirty());
        QTRY_VERIFY(done);
        const qint64 now = hourOf(f.clock.nowUtc());
        // The text was fixed before the third second was counted, so this write carries 2 and the
        // timer's write carries 3.
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 2, 0, 0}}));
        f.clock.advance(30000);
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 3, 0, 0}}));
    }

    void restartKeepsWhatWasWritten()
    {
        Fixture f;
        f.bootstrap();
        f.connectedFor(45); // written at 30 s with 30 seconds
        const qint64 now = hourOf(f.clock.nowUtc());
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 30, 0, 0}}));

        f.restart(); // the 15 seconds since the last write are lost
        QCOMPARE(f.service->hours(), (QList<HistoryHour>{{now, 30, 0, 0}}));
        QVERIFY(f.service->hasData());
        f.connectedFor(30);
        // 30 loaded and 30 new seconds give 60; with the lost 15 it would be 75.
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 60, 0, 0}}));

        // A restart a day later starts with nothing left in the window.
        f.clock.advance(24 * 3600 * 1000LL);
        f.restart();
        QVERIFY(f.service->hours().isEmpty());
        QVERIFY(!f.service->hasData());
    }

    void failedWriteKeepsHoursAndIsRetried()
    {
        Fixture f;
        SwallowedLines swallowedLines;
        f.bootstrap();
        f.store.failingKeys.insert(kKey);
        f.connectedFor(30);
        QCOMPARE(swallowedLines.lines, QStringList{"[проглочено] история подключений: запись: injected write failure"});
        // The failed write leaves the change marked as unsaved and the 30 seconds in memory, so
        // the later write holds 30 + 1.
        QVERIFY(f.service->dirty());
        QCOMPARE(f.service->hours().first().s, 30);

        f.store.failingKeys.clear();
        f.connectedFor(1); // the next change arms a new write
        f.clock.advance(30000);
        const qint64 now = hourOf(f.clock.nowUtc());
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 31, 0, 0}}));
    }

    void wipedStoreIsWrittenAgain()
    {
        Fixture f;
        f.bootstrap();
        f.connectedFor(30);
        test::waitFor(f.storage.clearAll(false));
        QVERIFY(!f.store.values.contains(kKey));
        QCOMPARE(f.service->hours().first().s, 30); // memory is not touched
        f.connectedFor(30);
        const qint64 now = hourOf(f.clock.nowUtc());
        // A write carries the whole list, not the change since the last one, so the 30 seconds
        // from before the wipe return to the store.
        QCOMPARE(f.store.values.value(kKey), storedText({{now, 60, 0, 0}}));
    }
};

// No GUI is needed, but the core application supplies the event loop that `QTRY_VERIFY` turns
// while a write completes.
QTEST_GUILESS_MAIN(ConnectionHistoryTest)
#include "test_connection_history.moc"
