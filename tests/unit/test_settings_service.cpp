/*
 * Runs SettingsService over an in-memory store and checks what it reads, writes and announces. The
 * store records its accesses in log, exposes the saved strings in values and throws StoreError for
 * a key put in failingKeys. Values reach the service through bootstrap() or a setter, both of them
 * tasks that test::waitFor sees through to the end before the test goes on. Listeners are counted
 * to tell a completed change from one that was skipped or failed.
 */
#include <QTest>
#include <QCoroTask>

#include "wait_for.h"

#include "memory_secure_store.h"
#include "storage/settings_service.h"

class SettingsServiceTest : public QObject {
    Q_OBJECT
private slots:
    void storedValuesAndTheirDefaults_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("split");
        QTest::addColumn<QString>("autoSwitch");
        QTest::addColumn<int>("themeMode");
        QTest::addColumn<int>("splitMode");
        QTest::addColumn<bool>("autoOn");
        // Stored words are matched exactly, in lower case. "Dark" in the next row is therefore as
        // unknown as "blue" and gives the default: system, off and false.
        QTest::newRow("known") << "dark" << "exclude" << "true" << int(AppThemeMode::dark) << int(SplitTunnelMode::exclude) << true;
        QTest::newRow("capitalised") << "Dark" << "Include" << "True" << int(AppThemeMode::system) << int(SplitTunnelMode::off) << false;
        QTest::newRow("unknown") << "blue" << "on" << "1" << int(AppThemeMode::system) << int(SplitTunnelMode::off) << false;
    }
    void storedValuesAndTheirDefaults()
    {
        QFETCH(QString, theme);
        QFETCH(QString, split);
        QFETCH(QString, autoSwitch);
        MemorySecureStore store;
        store.values = {{"theme_mode", theme}, {"split_tunnel_mode", split}, {"auto_switch_mode", autoSwitch}};
        StorageService storage(store);
        SettingsService s(storage);
        test::waitFor(s.bootstrap());
        // QTEST compares with the named column of the current row, so the expected values need no
        // QFETCH.
        QTEST(int(s.themeMode()), "themeMode");
        QTEST(int(s.splitTunnelMode()), "splitMode");
        QTEST(s.autoSwitchMode(), "autoOn");
    }

    void bootstrapReadsOnceInOrderAndNotifiesOnce()
    {
        MemorySecureStore store;
        StorageService storage(store);
        SettingsService s(storage);
        int notified = 0;
        s.addListener([&]() { ++notified; });
        test::waitFor(s.bootstrap());
        // The second call finds the settings loaded: it adds neither a read to the log nor a
        // notification.
        test::waitFor(s.bootstrap());
        QCOMPARE(notified, 1);
        QCOMPARE(store.log, (QStringList{"read theme_mode", "read locale", "read auto_switch_mode",
                                         "read split_tunnel_mode", "read split_tunnel_apps"}));
    }

    void bootstrapErrorLeavesUnloaded()
    {
        MemorySecureStore store;
        // locale is the second key read, so the failure comes after theme_mode has already been
        // read.
        store.failingKeys.insert("locale");
        StorageService storage(store);
        SettingsService s(storage);
        int notified = 0;
        s.addListener([&]() { ++notified; });
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(s.bootstrap()));
        QVERIFY(!s.isLoaded());
        QCOMPARE(notified, 0);
    }

    void settersWriteOnlyChanges()
    {
        MemorySecureStore store;
        StorageService storage(store);
        SettingsService s(storage);
        int notified = 0;
        s.addListener([&]() { ++notified; });
        // system is already the value of a fresh service, so this call must leave the store
        // untouched and the listener silent.
        test::waitFor(s.setThemeMode(AppThemeMode::system));
        QCOMPARE(notified, 0);
        QVERIFY(store.log.isEmpty());
        test::waitFor(s.setThemeMode(AppThemeMode::light));
        test::waitFor(s.setSplitTunnelMode(SplitTunnelMode::include));
        test::waitFor(s.setAutoSwitchMode(true));
        QCOMPARE(notified, 3);
        QCOMPARE(store.values.value("theme_mode"), QString("light"));
        QCOMPARE(store.values.value("split_tunnel_mode"), QString("include"));
        QCOMPARE(store.values.value("auto_switch_mode"), QString("true"));
    }

    void localeNoneRoundTrips()
    {
        MemorySecureStore store;
        StorageService storage(store);
        {
            // The first service ends with this block, so the second one can learn the locale from
            // the store alone.
            SettingsService s(storage);
            test::waitFor(s.setLocaleCode(QString("en")));
            // No locale is saved as an empty string, and bootstrap() has to turn that back into
            // nullopt instead of an empty code.
            test::waitFor(s.setLocaleCode(std::nullopt));
        }
        QCOMPARE(store.values.value("locale"), QString(""));
        SettingsService again(storage);
        test::waitFor(again.bootstrap());
        QVERIFY(!again.localeCode());
        QVERIFY(!again.locale());
    }

    void setterFailureKeepsValueWithoutNotice()
    {
        MemorySecureStore store;
        store.failingKeys.insert("theme_mode");
        StorageService storage(store);
        SettingsService s(storage);
        int notified = 0;
        s.addListener([&]() { ++notified; });
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(s.setThemeMode(AppThemeMode::dark)));
        // The new value is taken over before the write and is not rolled back when the write
        // throws; the notification comes after a successful write, so here there is none.
        QCOMPARE(s.themeMode(), AppThemeMode::dark);
        QCOMPARE(notified, 0);
    }

    void splitTunnelApps()
    {
        // Entries are split at line feeds and trimmed, which also removes the carriage returns;
        // entries left empty are dropped.
        QCOMPARE(splitTunnelAppsOf("  chrome.exe \r\n\r\n\n telegram.exe  \r"), (QStringList{"chrome.exe", "telegram.exe"}));
        // Duplicates are kept, in their order.
        QCOMPARE(splitTunnelAppsOf("a\na"), (QStringList{"a", "a"}));
        QCOMPARE(splitTunnelAppsOf(""), QStringList{});
    }
};

QTEST_GUILESS_MAIN(SettingsServiceTest)
#include "test_settings_service.moc"
