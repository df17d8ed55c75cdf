/*
 * Checks the profile list service against an in-memory secure store from both sides: what the
 * service reports, and which texts end up under the two keys below. Data passes from
 * ManualProfileService through StorageService into MemorySecureStore, whose values, write log and
 * failingKeys the tests read or set directly. A change needs a bootstrap that succeeded first; one
 * test shows it being refused after a failed read. Asynchronous calls go through test::waitFor, so
 * a StoreError is thrown at the call that caused it.
 */
#include <QRegularExpression>
#include <QTest>
#include <QCoroTask>

#include "memory_secure_store.h"
#include "profiles/manual_profile_service.h"
#include "storage/storage_service.h"
#include "wait_for.h"

namespace {
// Both keys are spelled out here, so a key changed in the service fails the tests. The second one
// holds the raw texts that could not be read in full.
const QString kList = QStringLiteral("manual_profiles_v1");
const QString kAside = QStringLiteral("manual_profiles_unreadable_v1");

ManualProfile profile(const QString& id, const QString& name)
{
    // The time is fixed and has no fraction of a second, so any two profiles built here have equal
    // addedAt values.
    return ManualProfile{id, name, QStringLiteral("{\"outbounds\":[]}"), QDateTime(QDate(2026, 3, 1), QTime(12, 30))};
}

Json stored(const ManualProfile& p) { return p.toJson(); }

QStringList idsOf(const QList<ManualProfile>& list)
{
    QStringList out;
    for (const auto& p : list) out << p.id;
    return out;
}

QStringList storedIds(const MemorySecureStore& store)
{
    // Decodes what lies in the store instead of asking the service, so a change that reached only
    // memory shows up as a difference.
    return idsOf(ManualProfile::decodeList(store.values.value(kList)));
}
}

class ManualProfileServiceTest : public QObject {
    Q_OBJECT

private slots:
    // The sink drops its text for the whole run; cleanupTestCase takes it out again after the last
    // test.
    void initTestCase() { setSwallowedSink([](const QString&) {}); }
    void cleanupTestCase() { setSwallowedSink(nullptr); }

    void changesAreWrittenAndSurviveRestart()
    {
        MemorySecureStore store;
        StorageService storage(store);
        {
            // The inner scope destroys this service before a second one is built on the same
            // storage, so the second has to get its list by reading.
            ManualProfileService service(storage);
            int notified = 0;
            service.addListener([&]() { ++notified; });
            test::waitFor(service.bootstrap());
            QVERIFY(service.isLoaded());
            QVERIFY(service.isEmpty());
            QCOMPARE(notified, 1);
            QVERIFY(!store.values.contains(kList)); // loading writes nothing

            test::waitFor(service.add(profile("aaaaaaaa", "Первый")));
            test::waitFor(service.add(profile("bbbbbbbb", "Второй")));
            test::waitFor(service.add(profile("cccccccc", "Третий")));
            QCOMPARE(storedIds(store), QStringList({"aaaaaaaa", "bbbbbbbb", "cccccccc"}));
            test::waitFor(service.rename("bbbbbbbb", "Новое имя"));
            QCOMPARE(service.findById("bbbbbbbb")->name, QString("Новое имя"));
            // A rename keeps the time of adding; any profile built by the helper carries the same
            // time to compare with.
            QCOMPARE(service.findById("bbbbbbbb")->addedAt, profile("x", "y").addedAt);
            test::waitFor(service.remove("aaaaaaaa"));
            // One from bootstrap, three adds, a rename and a remove: 1 + 3 + 1 + 1 = 6.
            QCOMPARE(notified, 6);
            QVERIFY(!service.findById("aaaaaaaa"));

            // Removing an unknown id still writes and notifies.
            const int writes = int(store.log.filter("write " + kList).size());
            test::waitFor(service.remove("zzzzzzzz"));
            QCOMPARE(int(store.log.filter("write " + kList).size()), writes + 1);
            QCOMPARE(notified, 7);

            // Later bootstraps do nothing.
            test::waitFor(service.bootstrap());
            QCOMPARE(notified, 7);
        }
        ManualProfileService again(storage);
        test::waitFor(again.bootstrap());
        QCOMPARE(idsOf(again.profiles()), QStringList({"bbbbbbbb", "cccccccc"}));
        QCOMPARE(again.profiles().first().name, QString("Новое имя"));
        QVERIFY(!store.values.contains(kAside));
    }

    void newIdsUseTheAlphabet()
    {
        MemorySecureStore store;
        StorageService storage(store);
        ManualProfileService service(storage);
        const QRegularExpression shape("^[a-z0-9]{8}$");
        QSet<QString> seen;
        for (int i = 0; i < 200; ++i) {
            const QString id = service.newId();
            QVERIFY2(shape.match(id).hasMatch(), qPrintable(id));
            seen.insert(id);
        }
        // 36 characters in 8 places give about 2.8 million million ids, so a repeat among 200 is
        // very unlikely.
        QVERIFY(seen.size() > 190); // not a constant
    }

    void partlyUnreadableList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("readable");
        const Json a = stored(profile("aaaaaaaa", "A"));
        const Json c = stored(profile("cccccccc", "C"));
        Json badTime = stored(profile("bbbbbbbb", "B"));
        // Still text, but not a time: the entry is dropped on reading while its neighbours stay.
        badTime["added_at"] = "вчера";
        Json lacksName = stored(profile("dddddddd", "D"));
        lacksName.erase("name");
        QTest::newRow("one entry with an unreadable time")
            << jsonText(Json::array({a, badTime, c})) << QStringList({"aaaaaaaa", "cccccccc"});
        QTest::newRow("one entry lacks a key") << jsonText(Json::array({lacksName, c})) << QStringList({"cccccccc"});
        QTest::newRow("an item that is not an object") << jsonText(Json::array({a, 7})) << QStringList({"aaaaaaaa"});
        // The closing bracket is among the three characters cut, so the text no longer parses and
        // even the complete first entry is lost.
        QTest::newRow("cut-off text") << jsonText(Json::array({a, c})).chopped(3) << QStringList();
        // Valid JSON of the wrong shape counts as unreadable too: nothing is read, and the text is
        // still copied aside on the first change.
        QTest::newRow("an object, not a list") << jsonText(a) << QStringList();
    }
    void partlyUnreadableList()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, readable);
        MemorySecureStore store;
        store.values.insert(kList, text);
        StorageService storage(store);
        ManualProfileService service(storage);
        test::waitFor(service.bootstrap());
        QCOMPARE(idsOf(service.profiles()), readable);
        // Nothing is written until a change.
        QCOMPARE(store.values.value(kList), text);
        QVERIFY(!store.values.contains(kAside));

        test::waitFor(service.add(profile("eeeeeeee", "E")));
        // The new profile goes after the entries that could be read; the unreadable ones leave the
        // list and live on only in the copy.
        QCOMPARE(storedIds(store), readable + QStringList{"eeeeeeee"});
        const Json aside = parseJson(store.values.value(kAside));
        // The copy is a JSON array of strings, and the whole original text is one item of it,
        // readable entries included.
        QCOMPARE(jsonText(aside), jsonText(Json::array({toStd(text)})));
        // The copy is made before the list is replaced.
        const QStringList writes = store.log.filter(QRegularExpression("^write "));
        // In this order a failure between the two writes still leaves the old list in place.
        QCOMPARE(writes, QStringList({"write " + kAside, "write " + kList}));

        // Only once.
        test::waitFor(service.remove("eeeeeeee"));
        // The second change writes the list again, but the original text has been kept already and
        // is not added twice.
        QCOMPARE(store.log.filter("write " + kAside).size(), 1);
        QCOMPARE(storedIds(store), readable);
    }

    void earlierKeptTextIsNotOverwritten()
    {
        MemorySecureStore store;
        store.values.insert(kAside, jsonText(Json::array({"первый сбой"})));
        store.values.insert(kList, "[{");
        StorageService storage(store);
        ManualProfileService service(storage);
        test::waitFor(service.bootstrap());
        test::waitFor(service.add(profile("aaaaaaaa", "A")));
        // The new text is appended after the one kept earlier, so the oldest stays first.
        QCOMPARE(jsonText(parseJson(store.values.value(kAside))), jsonText(Json::array({"первый сбой", "[{"})));

        // A value there of another shape is kept as one of the texts.
        MemorySecureStore other;
        other.values.insert(kAside, "raw");
        other.values.insert(kList, "[{");
        StorageService otherStorage(other);
        ManualProfileService second(otherStorage);
        test::waitFor(second.bootstrap());
        // No profile has this id, yet the call writes the list, and that is enough to trigger the
        // copy.
        test::waitFor(second.rename("x", "y"));
        QCOMPARE(jsonText(parseJson(other.values.value(kAside))), jsonText(Json::array({"raw", "[{"})));
    }

    void failedCopyAsideLeavesTheStoredList()
    {
        MemorySecureStore store;
        store.values.insert(kList, "[{");
        StorageService storage(store);
        ManualProfileService service(storage);
        test::waitFor(service.bootstrap());
        store.failingKeys.insert(kAside);
        // The copy fails first, so the list write is not reached and the unreadable text survives
        // under its own key.
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(service.add(profile("aaaaaaaa", "A"))));
        QCOMPARE(store.values.value(kList), QString("[{"));
        // Once the copy can be made, the next change goes through.
        store.failingKeys.clear();
        test::waitFor(service.add(profile("bbbbbbbb", "B")));
        // The failed add stayed in memory, so the next successful write carries both profiles.
        QCOMPARE(storedIds(store), QStringList({"aaaaaaaa", "bbbbbbbb"}));
        QCOMPARE(jsonText(parseJson(store.values.value(kAside))), jsonText(Json::array({"[{"})));
    }

    void failedWriteSurfacesAfterTheListChanged()
    {
        MemorySecureStore store;
        StorageService storage(store);
        ManualProfileService service(storage);
        test::waitFor(service.bootstrap());
        int notified = 0;
        // Added after bootstrap, so the notification from loading is not counted.
        service.addListener([&]() { ++notified; });
        store.failingKeys.insert(kList);
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(service.add(profile("aaaaaaaa", "A"))));
        QCOMPARE(idsOf(service.profiles()), QStringList({"aaaaaaaa"}));
        // The profile is in memory, but listeners hear of a change only once its write has
        // succeeded.
        QCOMPARE(notified, 0);
    }

    void unreadStoreIsNeverOverwritten()
    {
        MemorySecureStore store;
        store.values.insert(kList, jsonText(Json::array({stored(profile("aaaaaaaa", "A"))})));
        store.failingKeys.insert(kList);
        StorageService storage(store);
        ManualProfileService service(storage);
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(service.bootstrap()));
        QVERIFY(!service.isLoaded());
        store.failingKeys.clear();
        // The store works again by now; the add is refused because the list was never loaded, and
        // writing would replace the stored profile with an incomplete list.
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(service.add(profile("bbbbbbbb", "B"))));
        QCOMPARE(storedIds(store), QStringList({"aaaaaaaa"}));

        // A later bootstrap reads it, and changes work again.
        test::waitFor(service.bootstrap());
        QVERIFY(service.isLoaded());
        test::waitFor(service.add(profile("bbbbbbbb", "B")));
        // bbbbbbbb appears once, so the refused add left nothing behind.
        QCOMPARE(storedIds(store), QStringList({"aaaaaaaa", "bbbbbbbb"}));
    }
};

QTEST_GUILESS_MAIN(ManualProfileServiceTest)
#include "test_manual_profile_service.moc"
