/*
 * Applies and restores proxy settings through WindowsProxyControl, with the registry rooted in a
 * temporary folder and the restore record held in memory. Each row starts from fresh objects made
 * by init, writes settings as the person would have them, lets the control change them, and then
 * compares the registry and the record with the state before. The port tests use none of that
 * state: they occupy real local ports and run pickFreeProxyPort on a virtual clock, so seconds of
 * waiting cost no real time.
 */
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <memory>
#include <vector>
#include <unistd.h>

#include "connection/system_proxy_step.h"
#include "engine_test_support.h"
#include "memory_secure_store.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "storage/storage_service.h"
#include "virtual_clock.h"
#include "wait_for.h"
#include "windows/windows_system_proxy.h"

// The system-proxy step of a proxy connection: the settings from before are recorded,
// put back at disconnect, and at the next start when the copy that changed them is gone;
// the local port waits for the preferred one before it falls back.
using namespace platform::registry;

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
// The tests look the record up in the store under this key and also overwrite it there, so it must
// equal the key the control writes.
const QString kRecordKey = QStringLiteral("system_proxy_restore_v1");

// The person's own proxy settings: switched on or off, a server, the bypass list.
bool writeOwnSettings(std::optional<bool> enabled, const QString& server, const QString& bypass)
{
    Key key;
    if (Key::create(Root::CurrentUser, kSettings, access::AllAccess, key) != status::Success) return false;
    // An unset switch or an empty text leaves the value as it is and does not delete it. A second
    // call therefore changes only what it is given, which cleanupOrphan uses to replace the server
    // alone.
    if (enabled && key.set(QStringLiteral("ProxyEnable"), Value::dword(*enabled ? 1 : 0)) != status::Success) return false;
    if (!server.isEmpty() && key.set(QStringLiteral("ProxyServer"), Value::sz(server)) != status::Success) return false;
    if (!bypass.isEmpty() && key.set(QStringLiteral("ProxyOverride"), Value::sz(bypass)) != status::Success) return false;
    return true;
}

// A hive that cannot be read gives an empty snapshot, which looks the same as settings that were
// never made.
SystemProxySnapshot ownSnapshot() { return WindowsSystemProxy::readHive(kProcessOwnerKey).value_or(SystemProxySnapshot{}); }

QString describe(const SystemProxySnapshot& s) { return QString::fromStdString(s.toJson().dump()); }

// A running process other than this one, for a record of "another copy".
SystemProxyRecordOwner otherRunningProcess()
{
    // The parent process serves as the other copy: it runs alongside the test and its id differs
    // from ours. The start mark goes with the id because the system can hand the same id to a
    // later process.
    const qint64 pid = qint64(getppid());
    return {pid, platform::processStartMark(pid).value_or(0)};
}
}

class SystemProxyControlTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        // The root has to be in place before anything touches the registry, and a new folder per
        // row means no settings carry over from the row before.
        platform::setStandInRoot(m_dir->path());
        m_store = std::make_unique<MemorySecureStore>();
        m_storage = std::make_unique<StorageService>(*m_store);
        m_log.clear();
        // The control refers to the storage and the storage to the store, so they are built in
        // this order. Its log lines are collected to explain a failed apply.
        m_control = std::make_unique<WindowsProxyControl>(*m_storage, [this](const QString& line) { m_log << line; });
    }
    void cleanup()
    {
        // The control goes first, so that it is destroyed while the temporary root is still set.
        m_control.reset();
        platform::setStandInRoot({});
    }

    void applyThenRestore_data()
    {
        // Unset means that the ProxyEnable value does not exist, which is different from a proxy
        // switched off.
        QTest::addColumn<std::optional<bool>>("enabled");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("bypass");
        QTest::newRow("nothing set") << std::optional<bool>() << "" << "";
        // The server must survive although the switch is off; restoring only the switch would lose
        // it.
        QTest::newRow("off with a server kept") << std::optional<bool>(false) << "corp.example:3128" << "";
        QTest::newRow("a proxy of the person's own") << std::optional<bool>(true) << "corp.example:3128" << "<local>;*.corp";
    }
    void applyThenRestore()
    {
        QFETCH(std::optional<bool>, enabled);
        QFETCH(QString, server);
        QFETCH(QString, bypass);
        QVERIFY(writeOwnSettings(enabled, server, bypass));
        // Taken before apply, because afterwards the registry holds the local port and the earlier
        // state could no longer be compared.
        const SystemProxySnapshot before = ownSnapshot();
        const int port = int(enginetest::freePort());

        QVERIFY2(test::waitFor(m_control->apply(port)), qPrintable(m_log.join('\n')));
        QVERIFY(WindowsSystemProxy::isPointingAt(port));
        QVERIFY2(m_store->values.contains(kRecordKey), "the record is kept while the proxy is applied");

        test::waitFor(m_control->restore());
        QVERIFY2(ownSnapshot() == before, qPrintable(describe(ownSnapshot()) + " != " + describe(before)));
        QVERIFY(!WindowsSystemProxy::isPointingAt(port));
        // A record left behind would make the next start treat settings already put back as an
        // orphan.
        QVERIFY(!m_store->values.contains(kRecordKey));
    }

    // At start, a proxy left by a copy that no longer runs is put back; the record of a
    // copy that still runs, and settings the person changed since, are left alone.
    void cleanupOrphan_data()
    {
        QTest::addColumn<QString>("owner");      // "gone", "running", "none"
        QTest::addColumn<bool>("changedSince"); // the person pointed the proxy elsewhere meanwhile
        QTest::addColumn<bool>("reverted");
        QTest::addColumn<bool>("stillPointing");
        QTest::addColumn<bool>("recordKept");
        // With the owner gone and the proxy still on our port, the old settings return and the
        // record is dropped.
        QTest::newRow("copy gone") << "gone" << false << true << false << false;
        QTest::newRow("record without an owner") << "none" << false << true << false << false;
        // Nothing is reverted because the proxy no longer points at the recorded port, yet the
        // record is dropped, as it has no further use.
        QTest::newRow("copy gone, settings changed since") << "gone" << true << false << false << false;
        QTest::newRow("copy still running") << "running" << false << false << true << true;
    }
    void cleanupOrphan()
    {
        QFETCH(QString, owner);
        QFETCH(bool, changedSince);
        QVERIFY(writeOwnSettings(true, QStringLiteral("corp.example:3128"), QString()));
        const SystemProxySnapshot before = ownSnapshot();
        const int port = int(enginetest::freePort());
        QVERIFY(test::waitFor(m_control->apply(port)));

        // The record as the earlier copy left it.
        std::optional<SystemProxyRestoreRecord> record =
            WindowsSystemProxy::decodeRestoreBlob(m_store->values.value(kRecordKey));
        // The record is checked before it is taken apart below; its port must be the one just
        // applied.
        QVERIFY(record && record->port == port);
        std::optional<SystemProxyRecordOwner> recordOwner;
        if (owner == QLatin1String("running")) recordOwner = otherRunningProcess();
        // The id belongs to a live process but the start mark is 1 and not the parent's own. This
        // is the case of a reused id, which must count as gone. For "none" the owner stays empty.
        if (owner == QLatin1String("gone")) recordOwner = SystemProxyRecordOwner{otherRunningProcess().pid, 1};
        // Port and snapshots are written back unchanged, so the rows differ only in the owner.
        m_store->values.insert(kRecordKey, WindowsSystemProxy::encodeRestoreBlob(port, record->snapshots, recordOwner));
        if (changedSince) QVERIFY(writeOwnSettings(true, QStringLiteral("other.example:8080"), QString()));

        // cleanupOrphan has to run first, since the two checks after it read what it left in the
        // registry and the store.
        QTEST(test::waitFor(m_control->cleanupOrphan()), "reverted");
        QTEST(WindowsSystemProxy::isPointingAt(port), "stillPointing");
        QTEST(m_store->values.contains(kRecordKey), "recordKept");
        QFETCH(bool, reverted);
        if (reverted) QVERIFY2(ownSnapshot() == before, qPrintable(describe(ownSnapshot())));
        if (changedSince) QCOMPARE(ownSnapshot().server, std::optional<QString>(QStringLiteral("other.example:8080")));
    }

    // The preferred port is checked five times, 2 s apart, before a nearby port is taken;
    // with those busy too, any free one.
    void pickFreeProxyPort_data()
    {
        QTest::addColumn<int>("preferredBusyMs"); // -1: busy throughout
        QTest::addColumn<int>("busyFallbacks");
        QTest::addColumn<QString>("expected");    // "preferred", "fallback0", "fallback1", "other"
        QTest::addColumn<qint64>("waitedMs");
        QTest::newRow("preferred free") << 0 << 0 << "preferred" << qint64(0);
        // The checks fall at 0, 2, 4, 6 and 8 s. A port released at 3000 ms is missed at 2 s and
        // found at 4 s, hence 4000.
        QTest::newRow("preferred freed after 3 s") << 3000 << 0 << "preferred" << qint64(4000);
        // Released at 7000 ms, the port is found by the fifth and last check, at 8000.
        QTest::newRow("preferred freed after 8 s") << 7000 << 0 << "preferred" << qint64(8000);
        // The pause also follows the fifth failed check, so five times 2 s pass before a fallback
        // is taken.
        QTest::newRow("preferred busy: the first fallback") << -1 << 0 << "fallback0" << qint64(10000);
        QTest::newRow("first fallback busy too") << -1 << 1 << "fallback1" << qint64(10000);
        QTest::newRow("all busy: any free port") << -1 << 2 << "other" << qint64(10000);
    }
    void pickFreeProxyPort()
    {
        QFETCH(int, preferredBusyMs);
        QFETCH(int, busyFallbacks);
        QFETCH(QString, expected);
        VirtualClock clock;
        const int preferred = int(enginetest::freePort());
        QList<int> fallbacks;
        // freePort does not keep the port occupied and may return the same one again, so repeats
        // are rejected.
        while (fallbacks.size() < 2) {
            const int p = int(enginetest::freePort());
            if (p != preferred && !fallbacks.contains(p)) fallbacks << p;
        }
        std::vector<std::unique_ptr<QTcpServer>> holders;
        auto hold = [&holders](int port) {
            holders.push_back(std::make_unique<QTcpServer>());
            return holders.back()->listen(QHostAddress::LocalHost, quint16(port));
        };
        // The preferred port must be held first, because the release timer closes holders.front().
        if (preferredBusyMs != 0) QVERIFY(hold(preferred));
        for (int i = 0; i < busyFallbacks; ++i) QVERIFY(hold(fallbacks[i]));
        // Declared after holders and so destroyed before them, as its callback refers to them. It
        // is created only for a positive time; with -1 the port stays busy to the end.
        std::unique_ptr<ClockTimer> release;
        if (preferredBusyMs > 0)
            release = clock.createTimer([&holders] { holders.front()->close(); }, true);
        if (release) release->start(preferredBusyMs);

        QStringList log;
        const qint64 startMs = clock.monotonicMs();
        qint64 endMs = -1;
        // The end time is read inside the coroutine, at the moment the port is returned, so time
        // that drive adds afterwards is not counted. The lambda has a name because its captures
        // live in the lambda object, which must outlast the suspended coroutine.
        auto timed = [&]() -> QCoro::Task<int> {
            // The leading colons are needed: inside this class the plain name means the test slot.
            const int picked = co_await ::pickFreeProxyPort(clock, preferred, fallbacks, [&log](const QString& l) { log << l; });
            endMs = clock.monotonicMs();
            co_return picked;
        };
        const std::optional<int> port = enginetest::drive(clock, timed(), 50);
        QVERIFY(port.has_value());
        if (expected == QLatin1String("preferred")) QCOMPARE(*port, preferred);
        else if (expected == QLatin1String("fallback0")) QCOMPARE(*port, fallbacks[0]);
        else if (expected == QLatin1String("fallback1")) QCOMPARE(*port, fallbacks[1]);
        else QVERIFY(*port != preferred && !fallbacks.contains(*port) && *port > 0);
        QTEST(endMs - startMs, "waitedMs");
        // Falling back is logged once, while waiting for the preferred port is not logged at all.
        QCOMPARE(log.size(), expected == QLatin1String("preferred") ? 0 : 1);
    }

private:
    // Members are destroyed in reverse order, so the control goes before the storage and the store
    // it works on, and the folder goes last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<MemorySecureStore> m_store;
    std::unique_ptr<StorageService> m_storage;
    std::unique_ptr<WindowsProxyControl> m_control;
    QStringList m_log;
};

QTEST_GUILESS_MAIN(SystemProxyControlTest)
#include "test_system_proxy_control.moc"
