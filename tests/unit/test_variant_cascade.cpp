/*
 * Checks the records of a connection cascade, their one-line summary, the rules for going on to
 * the next variant, and the memory of variants that worked. Each step is a CascadeStep whose
 * failure is already turned into its wire name, and the summary is built from the steps' short
 * texts within a length limit. The memory is handled as JSON text: upsertVariantMemory takes the
 * old text and returns the new one, and parseVariantMemory and rememberedVariant read it back.
 * Time is passed in as an argument, so ages are exact to the millisecond and no test waits.
 * Data-driven tests pair a slot ending in _data with the slot that fetches its rows.
 */
#include <QTest>

#include "connection/variant_cascade.h"

// Test columns store their values by meta type, so the enum has to be known there before addColumn
// and QFETCH can carry it.
Q_DECLARE_METATYPE(VariantFailure)

namespace {
// Fixed moment from which the memory tests count. The expected JSON text spells it as
// 2026-12-14T09:00:00.000Z, so changing it means changing that text and the offset time in
// rememberedWithinFourteenDays.
const QDateTime kNow(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);

// Takes the failure as an enum but stores its wire name, so the steps hold the same text that the
// summary and the JSON show.
CascadeStep step(const QString& id, const QString& engine, bool shim, VariantFailure f, std::optional<QString> cls, qint64 ms,
                 std::optional<QString> tail = std::nullopt)
{
    return CascadeStep{id, engine, shim, variantFailureWireName(f), std::move(cls), ms, std::move(tail)};
}

// The lengths matter to the summary rows: the short texts of these steps are 48, 35 and 31
// characters. Changing an id, an error class or a duration shifts the limits chosen there.
QList<CascadeStep> threeSteps()
{
    return {step("first", "singbox", false, VariantFailure::notStarted, "config_invalid", 1200),
            step("second", "xray", true, VariantFailure::noTraffic, std::nullopt, 8000),
            step("third", "singbox", false, VariantFailure::needsAdmin, std::nullopt, 15)};
}

QList<VpnVariant> variants(const QStringList& ids)
{
    QList<VpnVariant> out;
    for (const QString& id : ids) out << VpnVariant{id, VpnEngineKind::singbox, "{}"};
    return out;
}
}

// Cascade records, the summary, the next-variant rules and the variant memory.
class VariantCascadeTest : public QObject {
    Q_OBJECT
private slots:
    void stepTexts()
    {
        QCOMPARE(variantFailureWireName(VariantFailure::notStarted), QStringLiteral("not_started"));
        QCOMPARE(variantFailureWireName(VariantFailure::noTraffic), QStringLiteral("no_traffic"));
        QCOMPARE(variantFailureWireName(VariantFailure::needsAdmin), QStringLiteral("needs_admin"));
        QCOMPARE(variantFailureWireName(VariantFailure::adapterBusy), QStringLiteral("adapter_busy"));

        const CascadeStep s = step("second", "singbox", false, VariantFailure::notStarted, "config_invalid", 1200, "FATAL x");
        // The error class follows the failure after a slash and is left out together with the
        // slash when there is none, as the second step below shows.
        QCOMPARE(s._brief(), QStringLiteral("second[singbox]:not_started/config_invalid 1200ms"));
        QCOMPARE(jsonText(s.toJson()), QStringLiteral("{\"id\":\"second\",\"engine\":\"singbox\",\"failure\":\"not_started\","
                                                      "\"start_error_class\":\"config_invalid\",\"duration_ms\":1200,"
                                                      "\"engine_log_tail\":\"FATAL x\"}"));
        // An engine log tail that is present but empty is left out of the JSON just like a missing
        // one. The shim flag is the other way round: it adds "+pipe" and "tun_shim" here, while
        // the step above, with false, has neither.
        const CascadeStep pipe = step("x", "xray", true, VariantFailure::noTraffic, std::nullopt, 5, QString());
        QCOMPARE(pipe._brief(), QStringLiteral("x[xray+pipe]:no_traffic 5ms"));
        QCOMPARE(jsonText(pipe.toJson()),
                 QStringLiteral("{\"id\":\"x\",\"engine\":\"xray\",\"tun_shim\":true,\"failure\":\"no_traffic\",\"duration_ms\":5}"));
    }

    void summary_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("expected");
        const QString first = QStringLiteral("first[singbox]:not_started/config_invalid 1200ms");
        const QString second = QStringLiteral("second[xray+pipe]:no_traffic 8000ms");
        const QString third = QStringLiteral("third[singbox]:needs_admin 15ms");
        const QString head = QStringLiteral("перебор 3: ");
        // Fewer than two steps give an empty summary, as there was no cascade to tell about.
        QTest::newRow("no step") << 0 << 500 << QString();
        QTest::newRow("one step") << 1 << 500 << QString();
        QTest::newRow("two steps") << 2 << 500 << QStringLiteral("перебор 2: ") + first + "; " + second;
        QTest::newRow("three, large limit") << 3 << 500 << head + first + "; " + second + "; " + third;
        // The full text is 11 for the head, 48 + 35 + 31 for the steps and 2 for each of the two
        // separators: 129 characters, exactly the limit.
        QTest::newRow("three, exact fit") << 3 << 129 << head + first + "; " + second + "; " + third;
        // One character short of 129, so the third step gives way to a count: 11 + 48 + 2 + 35 =
        // 96, and " +1" makes 99.
        QTest::newRow("last one left out") << 3 << 128 << head + first + "; " + second + " +1";
        // The first two steps alone would fit with 96, but with their marker they need 99. The
        // second step is dropped too, which leaves 59 + 3 = 62.
        QTest::newRow("tail marker does not fit") << 3 << 98 << head + first + " +2";
        // Even one step with its marker needs 62, so only the head and the count of all steps
        // remain. With a limit below those 13 characters the text is simply cut, as in the next
        // row.
        QTest::newRow("nothing fits") << 3 << 61 << QStringLiteral("перебор 3: +3");
        QTest::newRow("cut to the limit") << 3 << 5 << QStringLiteral("переб");
        QTest::newRow("zero limit") << 3 << 0 << QString();
    }
    void summary()
    {
        QFETCH(int, count);
        QFETCH(int, limit);
        const QList<CascadeStep> steps = threeSteps().mid(0, count);
        const QString got = summarizeCascade(steps, limit);
        QTEST(got, "expected");
        // Holds for each row, the cut one included. The size counts UTF-16 units, so a Cyrillic
        // letter counts as one.
        QVERIFY(got.size() <= limit);
    }

    void nextVariantRules_data()
    {
        QTest::addColumn<VariantFailure>("failure");
        QTest::addColumn<int>("allowed");
        QTest::addColumn<bool>("refetchMade");
        QTest::addColumn<bool>("usedCache");
        QTest::addColumn<bool>("tryNext");
        QTest::addColumn<bool>("refetch");
        // Another variant is tried only if more than one is allowed; a refetch needs a cached
        // bundle and no refetch made so far. Here the bundle was not cached, so the answers are
        // yes and no.
        QTest::newRow("no traffic, 3 variants") << VariantFailure::noTraffic << 3 << false << false << true << false;
        QTest::newRow("not started, cached") << VariantFailure::notStarted << 2 << false << true << true << true;
        // The two rules are independent: with one variant there is nothing to go on to, yet the
        // cached bundle may be stale and is fetched again.
        QTest::newRow("single variant, cached") << VariantFailure::notStarted << 1 << false << true << false << true;
        QTest::newRow("already refetched") << VariantFailure::noTraffic << 1 << true << true << false << false;
        // Three variants and a cached bundle would allow both ways on, but this failure rules out
        // both, and so does a busy adapter below.
        QTest::newRow("needs admin ends at once") << VariantFailure::needsAdmin << 3 << false << true << false << false;
        QTest::newRow("adapter busy ends at once") << VariantFailure::adapterBusy << 3 << false << true << false << false;
    }
    void nextVariantRules()
    {
        QFETCH(VariantFailure, failure);
        QFETCH(int, allowed);
        QFETCH(bool, refetchMade);
        QFETCH(bool, usedCache);
        QTEST(shouldTryNextVariantOnConnect(failure, allowed), "tryNext");
        QTEST(shouldRefetchBeforeGivingUp(refetchMade, failure, usedCache), "refetch");
    }

    void choosesFirstUntriedInBundleOrder()
    {
        const auto all = variants({"a", "b", "c"});
        // The remembered third failed first: then the first, then the second.
        QCOMPARE(nextUntriedVariant(all, {"c"})->id, QStringLiteral("a"));
        QCOMPARE(nextUntriedVariant(all, {"c", "a"})->id, QStringLiteral("b"));
        QVERIFY(!nextUntriedVariant(all, {"a", "b", "c"}));
        // An empty bundle gives no variant, the same answer as a bundle whose variants were all
        // tried.
        QVERIFY(!nextUntriedVariant({}, {}));
        // Numbers count from 1, which leaves 0 free for an id that is not in the list.
        QCOMPARE(variantNumber({"a", "b", "c"}, "c"), 3);
        QCOMPARE(variantNumber({"a", "b", "c"}, "legacy"), 0);
    }

    void memoryParseSkipsBadEntries()
    {
        QVERIFY(parseVariantMemory(std::nullopt).isEmpty());
        QVERIFY(parseVariantMemory(QString()).isEmpty());
        QVERIFY(parseVariantMemory(QStringLiteral("not json")).isEmpty());
        QVERIFY(parseVariantMemory(QStringLiteral("[1,2]")).isEmpty());
        Json doc = Json::object();
        // Of the five entries below two survive, this one and the numeric id. An empty id, a time
        // that cannot be parsed and a value that is not an object each drop only their own entry.
        doc["auto|wifi"] = Json{{"id", "b"}, {"at", "2026-12-10T08:00:00.000Z"}};
        doc["auto|other"] = Json{{"id", ""}, {"at", "2026-12-10T08:00:00Z"}};
        doc["smart|wifi"] = Json{{"id", "x"}, {"at", "someday"}};
        doc["speed|wifi"] = "b";
        doc["russia|mobile"] = Json{{"id", 7}, {"at", "2026-12-01T00:00:00Z"}};
        const VariantMemory m = parseVariantMemory(jsonText(doc));
        QCOMPARE(m.size(), 2);
        QCOMPARE(m.at(0), (VariantMemoryEntry{"auto|wifi", QDateTime(QDate(2026, 12, 10), QTime(8, 0), Qt::UTC), "b"}));
        QCOMPARE(m.at(1).key, QStringLiteral("russia|mobile"));
        // A numeric id is turned into text, 7 into "7", and its entry is kept.
        QCOMPARE(m.at(1).id, QStringLiteral("7"));
    }

    void memoryUpsertKeepsOrderAndPrunes()
    {
        const QString key = variantMemoryKey("auto", "wifi");
        QCOMPARE(key, QStringLiteral("auto|wifi"));
        QString text = upsertVariantMemory(std::nullopt, key, "b", kNow);
        // Compared as text, so the order of the fields and the UTC time with milliseconds are part
        // of what is checked.
        QCOMPARE(text, QStringLiteral("{\"auto|wifi\":{\"id\":\"b\",\"at\":\"2026-12-14T09:00:00.000Z\"}}"));
        text = upsertVariantMemory(text, "smart|ethernet", "c", kNow.addSecs(60));
        text = upsertVariantMemory(text, key, "a", kNow.addSecs(120)); // in place, not appended
        VariantMemory m = parseVariantMemory(text);
        QCOMPARE(m.size(), 2);
        QCOMPARE(m.at(0).key, key);
        QCOMPARE(m.at(0).id, QStringLiteral("a"));
        QCOMPARE(m.at(1).key, QStringLiteral("smart|ethernet"));

        // 14 days after its write "smart|ethernet" is still kept; a moment later it goes.
        const QDateTime edge = kNow.addSecs(60).addDays(14);
        m = parseVariantMemory(upsertVariantMemory(text, "other|other", "z", edge));
        QCOMPARE(m.size(), 3);
        // One millisecond past the limit for "smart|ethernet". The first key was rewritten at 120
        // seconds, 60 seconds later than that entry, so it is still inside its 14 days and keeps
        // its place.
        m = parseVariantMemory(upsertVariantMemory(text, "other|other", "z", edge.addMSecs(1)));
        QCOMPARE(m.size(), 2);
        QCOMPARE(m.at(0).key, key);
        QCOMPARE(m.at(1).key, QStringLiteral("other|other"));
    }

    void rememberedWithinFourteenDays_data()
    {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<bool>("used");
        QTest::newRow("fresh") << qint64(0) << true;
        // The limit is inclusive: at 1209600000 ms the variant is still used, one millisecond more
        // and it is forgotten.
        QTest::newRow("exactly 14 days") << qint64(14) * 86400000 << true;
        QTest::newRow("14 days and a moment") << qint64(14) * 86400000 + 1 << false;
    }
    void rememberedWithinFourteenDays()
    {
        QFETCH(qint64, ageMs);
        QFETCH(bool, used);
        // Written with a local offset: compared in UTC all the same.
        Json doc = Json::object();
        // 12:00 at +03:00 is 09:00 UTC, which is kNow, so the age seen by the call equals ageMs.
        // Reading the time without its offset would shift each age by three hours.
        doc["auto|wifi"] = Json{{"id", "c"}, {"at", "2026-12-14T12:00:00.000+03:00"}};
        const auto got = rememberedVariant(jsonText(doc), "auto|wifi", kNow.addMSecs(ageMs));
        QCOMPARE(got, used ? std::optional<QString>("c") : std::nullopt);
        // The entry is fresh here, so only the different kind of network in the key can make the
        // answer empty.
        QVERIFY(!rememberedVariant(jsonText(doc), "auto|ethernet", kNow));
    }
};

// The class with Q_OBJECT is defined in this source file, so its generated moc code has to be
// included after it.
QTEST_GUILESS_MAIN(VariantCascadeTest)
#include "test_variant_cascade.moc"
