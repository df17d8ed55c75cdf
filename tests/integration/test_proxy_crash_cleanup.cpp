#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>
#include <map>

#include "platform/linux/standin_control.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/sealed_file_store.h"
#include "windows/windows_system_proxy.h"
#include "wait_for.h"

using namespace platform::registry;
namespace standin = platform::standin;

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
constexpr int kPort = 10809;
// The registry writes of an apply: server, exceptions, the script's removal (only where
// there is one: the session hive here), switch.
int applyWrites(bool fallback) { return fallback ? 3 : 4; }

bool writeValues(Root root, const QString& path, const std::map<QString, Value>& values)
{
    Key key;
    if (Key::create(root, path, access::AllAccess, key) != status::Success) return false;
    // The map iterates by name, so values are written in name order however the caller listed
    // them. The first failure returns with the earlier values already in place.
    for (const auto& [name, value] : values)
        if (key.set(name, value) != status::Success) return false;
    return true;
}

// The Internet Settings values of a hive file, whatever their order.
QString settingsOf(const QString& hiveFile)
{
    QFile f(hiveFile);
    // The two placeholder texts differ from each other and from the empty string of a key without
    // values, so comparing states also notices a hive or key that came or went.
    if (!f.open(QIODevice::ReadOnly)) return QStringLiteral("<no hive>");
    const Json doc = parseJson(f.readAll());
    for (auto it = doc["keys"].begin(); it != doc["keys"].end(); ++it) {
        if (QString::fromStdString(it.key()).compare(kSettings, Qt::CaseInsensitive) != 0) continue;
        // Only the order of the values is ignored: dump() keeps the whole JSON of each one, so a
        // value restored in another form counts as a difference.
        std::map<std::string, std::string> sorted;
        for (auto v = (*it)["values"].begin(); v != (*it)["values"].end(); ++v) sorted[v.key()] = v->dump();
        QStringList parts;
        for (const auto& [name, value] : sorted) parts << QString::fromStdString(name + "=" + value);
        return parts.join(QStringLiteral(", "));
    }
    return QStringLiteral("<no key>");
}
}

// The client is killed at every step of a proxy-mode connect; the next start must leave
// the registry exactly as it was before the connect.
class ProxyCrashCleanupTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    // Names the session user's hive under Root::Users; the process owner's hive is reached through
    // Root::CurrentUser or kProcessOwnerKey.
    QString m_sid;

    QString storePath() const { return m_dir->filePath(QStringLiteral("store/secure_store.json")); }
    QString keyPath() const { return m_dir->filePath(QStringLiteral("store/secure_store.key")); }
    // Both hives go into one string, so a revert that mends one hive but disturbs the other still
    // fails the comparison.
    QString registryState() const
    {
        return settingsOf(standin::hiveFile(Root::Users, m_sid)) + QStringLiteral(" | ")
               + settingsOf(standin::hiveFile(Root::CurrentUser));
    }
    std::optional<QString> storedRecord() const
    {
        // A new store object for each call reads what the client processes left on disk, using the
        // same key file they were given.
        SealedFileStore store(storePath(), std::make_unique<KeyFileProvider>(keyPath()));
        return test::waitFor(store.read(QStringLiteral("system_proxy_restore_v1")));
    }

    void startClient(QProcess& p, const QStringList& args, int killAtWrite = 0) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The same directory that setStandInRoot() gives this process, so that both sides work on
        // the same hives.
        env.insert(QStringLiteral("TREVALUNE_STANDIN_ROOT"), m_dir->path());
        env.insert(QStringLiteral("TREVALUNE_KEYRING"), QStringLiteral("0"));
        if (killAtWrite > 0) env.insert(QStringLiteral("TREVALUNE_STANDIN_KILL_AT_WRITE"), QString::number(killAtWrite));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TREVALUNE_TEST_BIN_DIR "/proxy_client"), QStringList{storePath(), keyPath()} + args);
    }
    // Runs the client to its end; its stdout.
    QByteArray runClient(const QStringList& args) const
    {
        QProcess p;
        startClient(p, args);
        // A client that hangs is killed after 20 seconds, and the caller then compares whatever it
        // had printed.
        if (!p.waitForFinished(20000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        return p.readAllStandardOutput().trimmed();
    }

private slots:
    void init()
    {
        // Replacing the pointer deletes the previous directory, so each test and each data row
        // starts with new hives and an empty store.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        platform::setStandInRoot(m_dir->path());
        m_sid = standin::defaultSid();
        // The user's own proxy is off, with a server, exceptions and a script kept; the
        // process owner's (an elevated start) is on.
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(Root::Users, m_sid + QLatin1Char('\\') + kSettings,
                            {{"ProxyEnable", Value::dword(0)}, {"ProxyServer", Value::sz("old-proxy:3128")},
                             {"ProxyOverride", Value::sz("<local>")}, {"AutoConfigURL", Value::sz("http://wpad.lan/proxy.pac")},
                             {"AutoDetect", Value::dword(1)}}));
        // There is no AutoConfigURL here, so an apply that lands in this hive has no script to
        // remove: three writes, as applyWrites(true) says.
        QVERIFY(writeValues(Root::CurrentUser, kSettings, {{"ProxyEnable", Value::dword(1)}, {"ProxyServer", Value::sz("corp:8080")}}));
    }
    void cleanup() { platform::setStandInRoot({}); }

    void killedAtEveryStepIsRevertedAtTheNextStart_data()
    {
        QTest::addColumn<bool>("fallback");
        QTest::addColumn<int>("killAtWrite"); // beyond the apply's writes: killed once it is done
        for (bool fallback : {false, true}) {
            // The session hive gives n = 1 to 5 and the fallback n = 1 to 4, nine rows in all. The
            // last n of each lies past the final write, so that client completes its apply.
            for (int n = 1; n <= applyWrites(fallback) + 1; ++n) {
                const QString where = n <= applyWrites(fallback) ? QStringLiteral("before write %1").arg(n) : QStringLiteral("after the apply");
                QTest::addRow("%s, %s", fallback ? "fallback to the owner's hive" : "session hive", qPrintable(where)) << fallback << n;
            }
        }
    }
    void killedAtEveryStepIsRevertedAtTheNextStart()
    {
        QFETCH(bool, fallback);
        QFETCH(int, killAtWrite);
        // With SetValue denied on the user's own key, the client has to apply the proxy to the
        // process owner's hive instead.
        if (fallback) QVERIFY(standin::setKeyDenied(Root::Users, m_sid + QLatin1Char('\\') + kSettings, access::SetValue));
        const QString before = registryState();

        QProcess client;
        startClient(client, {QStringLiteral("connect"), QString::number(kPort)}, killAtWrite);
        QVERIFY(client.waitForStarted(5000));
        // In this row no write triggers the kill and the client stays alive after the apply.
        // Waiting for its "applied" line makes sure that all the writes are done before it is
        // killed here.
        if (killAtWrite > applyWrites(fallback)) {
            QVERIFY(client.waitForReadyRead(20000));
            QCOMPARE(client.readLine().trimmed(), QByteArray("applied"));
            // Applied for real: WinINet programs use our port, the script is out of the way.
            QVERIFY(WindowsSystemProxy::isPointingAt(kPort, {m_sid, kProcessOwnerKey}));
            const auto written = WindowsSystemProxy::readHive(fallback ? kProcessOwnerKey : m_sid);
            QVERIFY(written && !written->autoConfigUrl);
            client.kill();
        }
        QVERIFY(client.waitForFinished(20000));
        // Dying at a write and being killed above both count as a crash exit; a client that ended
        // by itself fails here.
        QCOMPARE(client.exitStatus(), QProcess::CrashExit);
        QVERIFY(storedRecord().has_value()); // named before the first write

        const QByteArray started = runClient({QStringLiteral("start")});
        // With killAtWrite 1 the client dies before its first write, so a record exists but there
        // is nothing to revert. With 2 one value is already changed, and from there on one revert
        // is reported.
        QCOMPARE(started, QByteArray(killAtWrite > 1 ? "reverted 1" : "reverted 0"));
        QCOMPARE(registryState(), before);
        QVERIFY(!storedRecord().has_value());
    }

    void secondCopyLeavesTheLiveProxyInPlace()
    {
        const QString before = registryState();
        QProcess first;
        startClient(first, {QStringLiteral("connect"), QString::number(kPort)});
        QVERIFY(first.waitForReadyRead(20000));
        QCOMPARE(first.readLine().trimmed(), QByteArray("applied"));
        const std::optional<QString> record = storedRecord();
        QVERIFY(record);

        // The first client still runs, so the start of a second one must neither revert its proxy
        // nor touch the record that a later revert depends on.
        QCOMPARE(runClient({QStringLiteral("start")}), QByteArray("reverted 0"));
        QVERIFY(WindowsSystemProxy::isPointingAt(kPort, {m_sid}));
        QCOMPARE(storedRecord(), record);

        // Once the first copy is gone, the next start reverts its proxy.
        first.kill();
        QVERIFY(first.waitForFinished(20000));
        QCOMPARE(runClient({QStringLiteral("start")}), QByteArray("reverted 1"));
        QCOMPARE(registryState(), before);
    }

    void disconnectPutsBackTheScript()
    {
        const QString before = registryState();
        QProcess client;
        startClient(client, {QStringLiteral("connect"), QString::number(kPort)});
        QVERIFY(client.waitForReadyRead(20000));
        client.kill();
        QVERIFY(client.waitForFinished(20000));
        // The connecting client is already dead, so this new process can restore the script only
        // from what was left on disk.
        QCOMPARE(runClient({QStringLiteral("disconnect")}), QByteArray("restored"));
        QCOMPARE(registryState(), before);
    }
};

QTEST_GUILESS_MAIN(ProxyCrashCleanupTest)
#include "test_proxy_crash_cleanup.moc"
