/*
 * Tests how an interrupted step, such as an elevation restart or an update, is recorded and later
 * judged. A RecoveryMarker is encoded to JSON and stored; on the next start takePendingRecovery()
 * reads it, and the outcome rules in resolveMarkerOnStartup() turn it into a RecoveryEvent whose
 * props() are the reported fields. The first tests pin the exact JSON and the outcome rules
 * without storage, and the last one takes markers through a memory-backed store. Times derive from
 * kStart, so ages and texts are fixed.
 */
#include <QCoroTask>
#include <QTest>

#include "memory_secure_store.h"
#include "privacy/recovery_tracker.h"
#include "storage/storage_service.h"
#include "virtual_clock.h"

namespace {
// The 250 ms are there to show that fractions of a second survive: the expected texts end in
// "09:00:00.250Z".
const QDateTime kStart(QDate(2026, 12, 14), QTime(9, 0, 0, 250), Qt::UTC);

RecoveryMarker marker(RecoveryPath path, std::optional<QString> target = {}, bool programFiles = false)
{
    return RecoveryMarker{path, kStart, std::move(target), programFiles};
}
}

class RecoveryTrackerTest : public QObject {
    Q_OBJECT
private slots:
    // Compares the dumped text, so a change in field order fails as well as a change in value. The
    // bare event shows that unset optional fields are left out, not written as null.
    void propsKeepOrder()
    {
        const RecoveryEvent bare{RecoveryPath::reportSend, RecoveryOutcome::sentLater, {}, {}, {}};
        QCOMPARE(toQString(bare.props().dump()), QStringLiteral(R"({"path":"report_send","outcome":"sent_later"})"));
        // The start time is given with an offset of three hours, 12:00 at +03:00, and must still
        // be written in UTC as 09:00.
        const RecoveryEvent full{RecoveryPath::supportTelegramFallback, RecoveryOutcome::shown, 1200, QStringLiteral("tunnel_up"),
                                 kStart.toOffsetFromUtc(3 * 3600)};
        QCOMPARE(toQString(full.props().dump()),
                 QStringLiteral(R"({"path":"support_telegram_fallback","outcome":"shown","wait_ms":1200,"detail":"tunnel_up","started_at":"2026-12-14T09:00:00.250Z"})"));
    }

    // The programFiles flag appears as "expect":"program_files" when set. When it is false or
    // there is no target, the field is missing altogether.
    void markerRoundTrip()
    {
        const RecoveryMarker m = marker(RecoveryPath::updateInstall, QStringLiteral("2.4.0"), true);
        QCOMPARE(m.encode(),
                 QStringLiteral(R"({"path":"update_install","started_at":"2026-12-14T09:00:00.250Z","target":"2.4.0","expect":"program_files"})"));
        QCOMPARE(RecoveryMarker::decode(m.encode()), std::optional<RecoveryMarker>(m));
        QCOMPARE(marker(RecoveryPath::adminRestart).encode(),
                 QStringLiteral(R"({"path":"admin_restart","started_at":"2026-12-14T09:00:00.250Z"})"));
    }

    // Decoding must answer each of these texts with no value and let no exception out, whether the
    // text is not JSON, not an object, or an object with a bad or missing field.
    void badMarkersDecodeToNone_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << "";
        QTest::newRow("not json") << "{oops";
        QTest::newRow("array") << "[1]";
        QTest::newRow("unknown path") << R"({"path":"reboot","started_at":"2026-12-14T09:00:00.000Z"})";
        QTest::newRow("path not text") << R"({"path":1,"started_at":"2026-12-14T09:00:00.000Z"})";
        QTest::newRow("bad time") << R"({"path":"admin_restart","started_at":"yesterday"})";
        QTest::newRow("no time") << R"({"path":"admin_restart"})";
    }
    void badMarkersDecodeToNone()
    {
        QFETCH(QString, text);
        QVERIFY(!RecoveryMarker::decode(text).has_value());
    }

    // Each row gives a marker, the state of the new start and the expected event. The wait is
    // 1200, the value handed in by the caller, for a completed elevation, and 90000, the marker's
    // age, in the other rows.
    void resolution_data()
    {
        QTest::addColumn<int>("path");
        QTest::addColumn<QString>("target");  // "" = none
        QTest::addColumn<bool>("programFiles");
        QTest::addColumn<bool>("afterElevation");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<qint64>("waitMs");
        QTest::addColumn<QString>("detail"); // "-" = none
        const qint64 age = 90000;
        QTest::newRow("admin after elevation") << int(RecoveryPath::adminRestart) << "" << false << true << "1.0.0" << false
                                               << "completed" << qint64(1200) << "-";
        QTest::newRow("admin lost") << int(RecoveryPath::adminRestart) << "" << false << false << "1.0.0" << false << "lost" << age << "-";
        // An update is complete once the running version is not below the target. The detail names
        // the target, so the next row, running 2.4.1, still reports "2.4.0".
        QTest::newRow("update same") << int(RecoveryPath::updateInstall) << "2.4.0" << false << false << "2.4.0" << false
                                     << "completed" << age << "2.4.0";
        QTest::newRow("update newer") << int(RecoveryPath::updateInstall) << "2.4.0" << false << false << "2.4.1" << false
                                      << "completed" << age << "2.4.0";
        // The build suffix is ignored, so 2.4.0+17 counts as having reached 2.4.0.
        QTest::newRow("update build suffix") << int(RecoveryPath::updateInstall) << "2.4.0" << false << false << "2.4.0+17" << false
                                             << "completed" << age << "2.4.0";
        // A lost update reports both versions, running then wanted; without a target the second
        // half reads "null", as in the next row.
        QTest::newRow("update older") << int(RecoveryPath::updateInstall) << "2.4.0" << false << false << "2.3.9" << false << "lost"
                                      << age << "2.3.9→2.4.0";
        QTest::newRow("update no target") << int(RecoveryPath::updateInstall) << "" << false << false << "2.3.9" << false << "lost"
                                          << age << "2.3.9→null";
        // With programFiles set the versions no longer matter. Running 0.1 against target 1.0.0
        // completes because the location is trusted, while in the next row 9.9 is lost because it
        // is not.
        QTest::newRow("reinstall trusted") << int(RecoveryPath::updateInstall) << "1.0.0" << true << false << "0.1" << true
                                           << "completed" << age << "reinstall_all_program_files";
        QTest::newRow("reinstall old place") << int(RecoveryPath::updateInstall) << "1.0.0" << true << false << "9.9" << false
                                             << "lost" << age << "reinstall_all_old_place";
        // The elevation flag helps just the admin restart; a pending report is lost even when it
        // is set.
        QTest::newRow("report send") << int(RecoveryPath::reportSend) << "" << false << true << "1.0.0" << false << "lost" << age << "-";
    }
    void resolution()
    {
        QFETCH(int, path);
        QFETCH(QString, target);
        QFETCH(bool, programFiles);
        QFETCH(bool, afterElevation);
        QFETCH(QString, version);
        QFETCH(bool, trusted);
        QFETCH(QString, outcome);
        QFETCH(qint64, waitMs);
        QFETCH(QString, detail);
        const RecoveryMarker m = marker(RecoveryPath(path), target.isEmpty() ? std::nullopt : std::optional<QString>(target), programFiles);
        // The current time is 90 s after the marker's start, which gives the age of 90000 used in
        // the table.
        const RecoveryEvent e = resolveMarkerOnStartup(m, afterElevation, version, 1200, kStart.addMSecs(90000).addMSecs(0), trusted);
        QCOMPARE(wire(e.outcome), outcome);
        // Here -1, and "-" in the next check, stand for a missing value, so an absent field cannot
        // pass for a real one.
        QCOMPARE(e.waitMs.value_or(-1), waitMs);
        QCOMPARE(e.detail.value_or(QStringLiteral("-")), detail);
        QCOMPARE(e.startedAt.value(), kStart);
    }

    void versionsCompareThreeParts()
    {
        QVERIFY(!versionLess(QStringLiteral("2.4"), QStringLiteral("2.4.0.9")));
        QVERIFY(!versionLess(QStringLiteral("2.4.0.9"), QStringLiteral("2.4")));
        QVERIFY(versionLess(QStringLiteral("2.x"), QStringLiteral("2.0.1")));
        QVERIFY(!versionLess(QStringLiteral("2.x"), QStringLiteral("2.0")));
        QVERIFY(versionLess(QStringLiteral("2.9.9"), QStringLiteral("2.10")));
    }

    // The stored marker is deleted once read and decoded; an unreadable one stays.
    void pendingMarkerIsTakenOnce()
    {
        MemorySecureStore store;
        VirtualClock clock;
        StorageService storage(store, clock);
        QCoro::waitFor(storeRecoveryMarker(storage, marker(RecoveryPath::adminRestart)));
        bool asked = false;
        // Records whether it was called, because the location check should run just for markers
        // that need it.
        auto trustedCheck = [&] { asked = true; return true; };
        const auto first = QCoro::waitFor(
            takePendingRecovery(storage, true, QStringLiteral("1.0.0"), 800, kStart.addSecs(5), trustedCheck));
        QVERIFY(first.has_value());
        QCOMPARE(toQString(first->props().dump()),
                 QStringLiteral(R"({"path":"admin_restart","outcome":"completed","wait_ms":800,"started_at":"2026-12-14T09:00:00.250Z"})"));
        // An admin restart is decided by the elevation flag, so the check was not consulted.
        QVERIFY(!asked);
        QVERIFY(!store.values.contains(QStringLiteral("recovery_pending_v1")));
        // The first call removed the marker, so the same restart cannot be reported twice.
        QVERIFY(!QCoro::waitFor(takePendingRecovery(storage, true, QStringLiteral("1.0.0"), 0, kStart, trustedCheck)).has_value());

        store.values.insert(QStringLiteral("recovery_pending_v1"), QStringLiteral("{broken"));
        QVERIFY(!QCoro::waitFor(takePendingRecovery(storage, false, QStringLiteral("1.0.0"), 0, kStart, trustedCheck)).has_value());
        QCOMPARE(store.values.value(QStringLiteral("recovery_pending_v1")), QStringLiteral("{broken"));

        // Storing uses the same key, so the new marker replaces the broken text left there by the
        // step above.
        QCoro::waitFor(storeRecoveryMarker(storage, marker(RecoveryPath::updateInstall, QStringLiteral("2.0.0"), true)));
        const auto reinstall = QCoro::waitFor(
            takePendingRecovery(storage, false, QStringLiteral("1.0.0"), 0, kStart.addSecs(60), trustedCheck));
        QVERIFY(asked);
        // Running 1.0.0 is below the target 2.0.0, so this detail can come just from the location
        // check and not from comparing versions.
        QCOMPARE(reinstall->detail.value(), QStringLiteral("reinstall_all_program_files"));
    }
};

QTEST_GUILESS_MAIN(RecoveryTrackerTest)
#include "test_recovery_tracker.moc"
