/*
 * Checks how the cleaner finds wintun.dll, loads it and releases the adapter left under its own
 * name, using a simulated wintun kept in temporary folders. A test writes a library file, creates
 * adapters, calls deleteAdapter and then looks at the result, the remaining adapters and the
 * captured log lines. The cleaner remembers the outcome of its first library search for the whole
 * process, so init resets it before each test.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "platform/platform.h"
#include "platform/wintun.h"
#include "windows/wintun_cleaner.h"

namespace {
// Global because a Qt message handler is a plain function and cannot carry a pointer to the test
// object.
QStringList g_messages;

void capture(QtMsgType, const QMessageLogContext&, const QString& message)
{
    // Lines from other sources are dropped, so the tests can compare exact counts of the cleaner's
    // own messages.
    if (message.startsWith(QLatin1String("WintunCleaner"))) g_messages << message;
}

// Creates the parent folder first, as the "binaries" folder does not exist yet. The content
// decides how a load ends: the library marker is accepted, other bytes are not.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(content);
}
}

class WintunCleanerTest : public QObject {
    Q_OBJECT
private slots:
    // Both temporary folders last as long as the test object, so adapters and libraries from the
    // previous test are removed here. The cleaner is reset as well, or it would keep the earlier
    // search result and ignore the files of the next test.
    void init()
    {
        QVERIFY(m_root.isValid() && m_app.isValid());
        platform::setStandInRoot(m_root.path());
        QDir(platform::wintun_standin::adaptersDir()).removeRecursively();
        QDir(m_app.path()).removeRecursively();
        QDir().mkpath(m_app.path());
        g_messages.clear();
        m_previous = qInstallMessageHandler(capture);
        WintunCleaner::resetForTests(m_app.path());
    }
    void cleanup()
    {
        qInstallMessageHandler(m_previous);
        WintunCleaner::resetForTests();
        platform::setStandInRoot({});
    }

    void missingLibraryGivesFalseAndSaysSoOnce()
    {
        QVERIFY(platform::wintun_standin::createAdapter(WintunCleaner::adapterName(), 1));
        // The adapter exists, so false here comes from the missing library alone. The second call
        // gives the same answer without a second message.
        QVERIFY(!WintunCleaner::deleteAdapter());
        QVERIFY(!WintunCleaner::deleteAdapter());
        QCOMPARE(g_messages.size(), 1);
        QVERIFY(g_messages.first().startsWith("WintunCleaner: wintun.dll not found in any of "));
        QVERIFY(g_messages.first().contains(QDir(m_app.path()).filePath("binaries/wintun.dll")));
        QVERIFY(g_messages.first().contains(QDir(m_app.path()).filePath("wintun.dll")));
        // A library that appears later is not looked for again in this process.
        writeFile(QDir(m_app.path()).filePath("wintun.dll"), platform::wintun_standin::libraryMarker());
        QVERIFY(!WintunCleaner::deleteAdapter());
        QVERIFY(platform::wintun_standin::adapterExists(WintunCleaner::adapterName()));
    }

    void releasesLeftoverAdapter()
    {
        writeFile(QDir(m_app.path()).filePath("wintun.dll"), platform::wintun_standin::libraryMarker());
        QVERIFY(!WintunCleaner::deleteAdapter()); // none yet: false, no message of its own
        QCOMPARE(g_messages, QStringList{"WintunCleaner: loaded " + QDir(m_app.path()).filePath("wintun.dll")});

        QVERIFY(platform::wintun_standin::createAdapter(WintunCleaner::adapterName(), 4242));
        // A second adapter with the same owner number shows that the release goes by name: only
        // the cleaner's own adapter may disappear.
        QVERIFY(platform::wintun_standin::createAdapter("Other", 4242));
        QVERIFY(WintunCleaner::deleteAdapter());
        QCOMPARE(g_messages.last(), QStringLiteral("WintunCleaner: released adapter \"Trevalune\""));
        QVERIFY(!platform::wintun_standin::adapterExists(WintunCleaner::adapterName()));
        QVERIFY(platform::wintun_standin::adapterExists("Other"));
        // With the adapter gone the call is back to false, so true means that something was really
        // released.
        QVERIFY(!WintunCleaner::deleteAdapter());
    }

    void binariesFolderComesFirst()
    {
        writeFile(QDir(m_app.path()).filePath("binaries/wintun.dll"), platform::wintun_standin::libraryMarker());
        // A broken copy in the application folder makes the order visible: if it were tried first,
        // the load would fail and the adapter would stay.
        writeFile(QDir(m_app.path()).filePath("wintun.dll"), "not a library");
        QVERIFY(platform::wintun_standin::createAdapter(WintunCleaner::adapterName(), 1));
        QVERIFY(WintunCleaner::deleteAdapter());
        QCOMPARE(g_messages.first(), "WintunCleaner: loaded " + QDir(m_app.path()).filePath("binaries/wintun.dll"));
    }

    void loadFailureIsFinal()
    {
        writeFile(QDir(m_app.path()).filePath("wintun.dll"), "MZ something else");
        QVERIFY(platform::wintun_standin::createAdapter(WintunCleaner::adapterName(), 1));
        QVERIFY(!WintunCleaner::deleteAdapter());
        QCOMPARE(g_messages.size(), 1);
        QVERIFY(g_messages.first().startsWith(QStringLiteral("WintunCleaner: load failed — ")));
        // A valid library now replaces the bad one, but the failed load is remembered: the result
        // stays false, no line is added and the adapter remains.
        writeFile(QDir(m_app.path()).filePath("wintun.dll"), platform::wintun_standin::libraryMarker());
        QVERIFY(!WintunCleaner::deleteAdapter());
        QCOMPARE(g_messages.size(), 1);
        QVERIFY(platform::wintun_standin::adapterExists(WintunCleaner::adapterName()));
    }

    void standInAdapterNames()
    {
        using namespace platform::wintun_standin;
        QVERIFY(createAdapter("Trevalune", 7));
        QVERIFY(!createAdapter("Trevalune", 8)); // exists already: the engine's "already exists"
        // A name with path parts and an empty name are both refused, and the check below makes
        // sure that the refused name left nothing in the root folder.
        QVERIFY(!createAdapter("../escape", 7));
        QVERIFY(!createAdapter("", 7));
        QVERIFY(!QFileInfo::exists(QDir(m_root.path()).filePath("escape")));
        QVERIFY(removeAdapter("Trevalune"));
        QVERIFY(!adapterExists("Trevalune"));
    }

private:
    // The simulated adapters and the application folder are kept apart, so clearing one does not
    // touch the other.
    QTemporaryDir m_root;
    QTemporaryDir m_app;
    // Holds the handler that was active before the test, so that cleanup can put it back.
    QtMessageHandler m_previous = nullptr;
};

QTEST_GUILESS_MAIN(WintunCleanerTest)
#include "test_wintun_cleaner.moc"
