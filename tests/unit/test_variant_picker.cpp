/*
 * Runs the variant picker against an in-memory store and a virtual clock and checks both the
 * variant it picks and the reason it reports. The picker reads its memory once through load, which
 * each test waits for before it picks. After that setNext, clearNext and remember change what pick
 * returns. The memory in the store is the JSON text made by upsertVariantMemory, so a test can
 * seed it directly, and a second picker on the same storage plays the next run of the program. The
 * kind of network comes from a function given to the constructor.
 */
#include <QTest>

#include "connection/variant_cascade.h"
#include "connection/variant_picker.h"
#include "core/swallowed.h"
#include "memory_secure_store.h"
#include "storage/storage_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

// Which variant a connect tries next: the one-shot choice, the variant that worked this
// session or (per kind of network, for 14 days) before, the bundle's first; never one
// already tried.
namespace {
const QString kMode = QStringLiteral("smart");
// The tests use the store key directly to seed the memory, to count its writes and to make it
// fail, so it must match the key the picker uses.
const QString kMemoryKey = QStringLiteral("variant_memory_v1");

// The order of the ids is the order of the bundle, so the first id given is the one expected as
// the default.
QList<VpnVariant> bundleOf(const QStringList& ids)
{
    QList<VpnVariant> out;
    for (const QString& id : ids) out << VpnVariant{id, VpnEngineKind::singbox, QStringLiteral("{}")};
    return out;
}
QSet<QString> setOf(const QStringList& ids) { return QSet<QString>(ids.begin(), ids.end()); }
}

class VariantPickerTest : public QObject {
    Q_OBJECT
private slots:
    // The sink set in failingStoreIsReported refers to a list local to that test. Resetting it
    // after each test, failed ones included, keeps later messages from reaching a list that is
    // gone.
    void cleanup() { setSwallowedSink(nullptr); }

    void pick_data()
    {
        QTest::addColumn<QString>("next");        // the one-shot choice, empty for none
        QTest::addColumn<QString>("stored");      // remembered in the store, empty for none
        QTest::addColumn<int>("storedDaysAgo");
        QTest::addColumn<QString>("storedKind");  // the kind of network it was remembered on
        QTest::addColumn<QStringList>("tried");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("how");
        const QStringList none;
        QTest::newRow("nothing known: the first") << "" << "" << 0 << "wifi" << none << "a" << "default";
        QTest::newRow("one-shot choice") << "c" << "b" << 1 << "wifi" << none << "c" << "override";
        // "b" was remembered a day ago on this very network, yet the pick is "a": a one-shot
        // choice missing from the bundle falls back to the first variant, not to the remembered
        // one.
        QTest::newRow("one-shot choice not in the bundle") << "x" << "b" << 1 << "wifi" << none << "a"
                                                           << "override-missing→default";
        QTest::newRow("remembered on this network") << "" << "b" << 3 << "wifi" << none << "b" << "sticky";
        QTest::newRow("remembered 14 days ago") << "" << "b" << 14 << "wifi" << none << "b" << "sticky";
        // Together with the row above this sets the limit: 14 full days still count, 15 do not.
        QTest::newRow("remembered 15 days ago: forgotten") << "" << "b" << 15 << "wifi" << none << "a" << "default";
        QTest::newRow("remembered on another network") << "" << "b" << 1 << "ethernet" << none << "a" << "default";
        QTest::newRow("remembered variant left the bundle") << "" << "gone" << 1 << "wifi" << none << "a"
                                                            << "sticky-missing→default";
        // When the remembered variant is also the first of the bundle, the reason given is
        // "default" and not "sticky".
        QTest::newRow("remembered is the first") << "" << "a" << 1 << "wifi" << none << "a" << "default";
        // The remembered "b" cannot be taken again, so the first untried one in bundle order, "c",
        // is picked. The reason stays "sticky", unlike in the next row, where nothing was
        // remembered.
        QTest::newRow("remembered already tried: next untried") << "" << "b" << 1 << "wifi" << QStringList{"a", "b"}
                                                                << "c" << "sticky";
        QTest::newRow("first tried: the second") << "" << "" << 0 << "wifi" << QStringList{"a"} << "b" << "default";
    }
    void pick()
    {
        QFETCH(QString, next);
        QFETCH(QString, stored);
        QFETCH(int, storedDaysAgo);
        QFETCH(QString, storedKind);
        QFETCH(QStringList, tried);
        VirtualClock clock;
        MemorySecureStore store;
        // The store has to be seeded before load reads it. The entry is dated by the same clock
        // that the picker gets, so storedDaysAgo is its exact age.
        if (!stored.isEmpty())
            store.values.insert(kMemoryKey, upsertVariantMemory(std::nullopt, variantMemoryKey(kMode, storedKind), stored,
                                                                clock.nowUtc().addDays(-storedDaysAgo)));
        StorageService storage(store, clock);
        // The current network is wifi in each row, so an entry stored for ethernet has another key
        // and is not found.
        VariantPicker picker(storage, clock, [] { return QStringLiteral("wifi"); });
        test::waitFor(picker.load());
        // An empty column means that no choice was made, so setNext is not called at all.
        if (!next.isEmpty()) picker.setNext(next);

        const auto [variant, how] = picker.pick(kMode, bundleOf({"a", "b", "c"}), setOf(tried));
        QTEST(variant.id, "id");
        QTEST(how, "how");
    }

    // The one-shot choice is taken by the pick that uses it; clearNext drops it unused.
    void oneShotChoiceIsTakenOnce()
    {
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store, clock);
        VariantPicker picker(storage, clock, [] { return QStringLiteral("wifi"); });
        test::waitFor(picker.load());
        const QList<VpnVariant> bundle = bundleOf({"a", "b"});
        picker.setNext(QStringLiteral("b"));
        QCOMPARE(picker.pick(kMode, bundle, {}).first.id, QStringLiteral("b"));
        // Nothing is stored and "b" was used up by the pick before, so the same call now gives the
        // first variant.
        QCOMPARE(picker.pick(kMode, bundle, {}).first.id, QStringLiteral("a"));
        picker.setNext(QStringLiteral("b"));
        picker.clearNext();
        // Checks the reason, not only the id: after clearNext the pick must look as if no choice
        // had ever been made, without an "override" trace.
        QCOMPARE(picker.pick(kMode, bundle, {}).second, QStringLiteral("default"));
    }

    // What worked is kept for the session at once and, for the next run on the same kind of
    // network, in the store; the bare "legacy" variant only for the session.
    void rememberedAcrossRuns_data()
    {
        QTest::addColumn<QString>("worked");
        QTest::addColumn<QString>("nextRunKind");
        QTest::addColumn<QString>("nextRunPick");
        QTest::newRow("same network") << "b" << "wifi" << "b";
        QTest::newRow("other network") << "b" << "ethernet" << "a";
        QTest::newRow("legacy is not stored") << "legacy" << "wifi" << "a";
    }
    void rememberedAcrossRuns()
    {
        QFETCH(QString, worked);
        QFETCH(QString, nextRunKind);
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage(store, clock);
        // The bundle has to contain "legacy", or the pick within the same session could not return
        // it.
        const QList<VpnVariant> bundle = bundleOf({"a", "b", "legacy"});
        {
            // The block ends the first picker's life, so the next one cannot draw on its session
            // memory and knows only what the store holds.
            VariantPicker picker(storage, clock, [] { return QStringLiteral("wifi"); });
            test::waitFor(picker.load());
            picker.remember(kMode, worked);
            QCOMPARE(picker.pick(kMode, bundle, {}).first.id, worked);
            // The write is awaited by polling while the event loop runs, and inside the block, so
            // that the picker is still alive when its write is counted.
            QTRY_COMPARE(store.log.count("write " + kMemoryKey), worked == QLatin1String("legacy") ? 0 : 1);
        }
        // One hour, 3600000 ms, is far inside the 14 days, so only the kind of network and the
        // "legacy" rule decide the rows.
        clock.advance(60 * 60 * 1000);
        VariantPicker nextRun(storage, clock, [nextRunKind] { return nextRunKind; });
        test::waitFor(nextRun.load());
        QTEST(nextRun.pick(kMode, bundle, {}).first.id, "nextRunPick");
    }

    // A store that cannot be read or written leaves the picker working on what it has,
    // and each failure is reported.
    void failingStoreIsReported()
    {
        QStringList lines;
        setSwallowedSink([&lines](const QString& line) { lines << line; });
        VirtualClock clock;
        MemorySecureStore store;
        // Set before load, so that the read fails first and the write made by remember fails
        // later.
        store.failingKeys.insert(kMemoryKey);
        StorageService storage(store, clock);
        VariantPicker picker(storage, clock, [] { return QStringLiteral("wifi"); });
        test::waitFor(picker.load());
        // The failed load reports exactly one line and still finishes, after which the picker
        // works as with an empty memory and picks "a".
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("память вариантов не прочитана")), qPrintable(lines.first()));
        const QList<VpnVariant> bundle = bundleOf({"a", "b"});
        QCOMPARE(picker.pick(kMode, bundle, {}).first.id, QStringLiteral("a"));

        picker.remember(kMode, QStringLiteral("b"));
        // The second line comes from the failed write and may arrive after remember has returned,
        // hence the polling.
        QTRY_COMPARE(lines.size(), 2);
        QVERIFY2(lines.last().contains(QStringLiteral("память вариантов не сохранена")), qPrintable(lines.last()));
        // The session memory does not depend on the write, so "b" is picked although nothing was
        // stored.
        QCOMPARE(picker.pick(kMode, bundle, {}).first.id, QStringLiteral("b"));
    }
};

QTEST_GUILESS_MAIN(VariantPickerTest)
#include "test_variant_picker.moc"
