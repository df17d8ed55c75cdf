/*
 * Drives an OutboundSelector through its coroutines and checks what it shows, stores, logs and
 * asks of a fake control API. Each test builds an Env, which wires the selector to a virtual
 * clock, an in-memory store and that API. A test may then seed the store, swap what the hooks
 * return or take the API down, and this has to happen before the coroutine is run. Results are
 * read back from the selector, the raw store values and the requests the API counted.
 */
#include <QTest>

#include "account/session_guard.h"
#include "connection/outbound_selector.h"
#include "engine_test_support.h"
#include "fake_control_api.h"
#include "memory_secure_store.h"
#include "storage/storage_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

// Where the traffic leaves: the countries offered and the one picked, the live switch on
// the engine's selector, and after a connect the stored choice brought back (once more
// after a pause when the control API is not up yet).
namespace {
constexpr qint64 kSpeed = 20;
// The tests seed and read the store directly under these two keys, so they must equal the keys the
// selector itself uses. Country and manual choices are kept apart.
const QString kCountryKey = QStringLiteral("country_outbound_tag_v1");
const QString kManualKey = QStringLiteral("manual_outbound_tag_v1");

// A countries bundle: a configuration whose first selector offers the countries.
QString countriesConfig(const QStringList& tags)
{
    // The selector is placed first because withCountryDefault() below reads its result from
    // outbounds[0]. The tag "direct" also names the second outbound, which is not a country.
    Json members = Json::array();
    for (const QString& tag : tags) members.push_back(toStd(tag));
    Json outbounds = Json::array({Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}},
                                  Json{{"type", "direct"}, {"tag", "direct"}}});
    return jsonText(Json{{"outbounds", outbounds}});
}

// Members are built in declaration order and later ones take earlier ones as arguments, so the
// order matters: store and clock before storage, api before clashApi. The selector comes last and
// is therefore destroyed first, while everything it was given still exists.
struct Env {
    VirtualClock clock;
    MemorySecureStore store;
    StorageService storage{store, clock};
    FakeControlApi api{clock};
    ClashApiClient clashApi{clock, api.http.base()};
    std::optional<QString> uuid = QStringLiteral("uuid-1");
    // What the countries fetch does: a bundle text, or throws.
    std::function<QString()> countries = [] { return countriesConfig({"de", "nl", "direct"}); };
    QStringList revoked;
    QStringList log;
    int changes = 0;
    std::unique_ptr<OutboundSelector> selector;

    // The hooks capture this, so an Env must stay where it was built. They look up uuid and
    // countries at the time of the call, which lets a test change either one after construction.
    Env()
    {
        OutboundSelector::Hooks h;
        h.changed = [this] { ++changes; };
        h.log = [this](const QString& line) { log << line; };
        h.accountUuid = [this] { return uuid; };
        // The fetch suspends once before it answers, so the bundle or the exception comes after a
        // real wait. This lambda is a coroutine that reaches this through its closure, so the hook
        // object must outlive the running task.
        h.fetchCountries = [this](QString) -> QCoro::Task<QString> {
            co_await nextTurn();
            co_return countries();
        };
        h.deviceRevoked = [this](QString message) -> QCoro::Task<> {
            revoked << message;
            co_await nextTurn();
        };
        selector = std::make_unique<OutboundSelector>(storage, clashApi, clock, std::move(h));
    }
    template<typename T>
    T run(QCoro::Task<T>&& task)
    {
        // drive() gives back an empty optional when the task did not finish. There is then no T to
        // return, so the program is ended by qFatal instead of a failed check.
        std::optional<T> out = enginetest::drive(clock, std::move(task), kSpeed);
        if (!out) qFatal("the task did not end in time");
        return *out;
    }
    // A separate void helper is needed because there is no result to unwrap, and because QVERIFY
    // leaves its function with a plain return.
    void runVoid(QCoro::Task<>&& task) { QVERIFY(enginetest::driveVoid(clock, std::move(task), kSpeed)); }
};
}

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data, so the two names must be changed together.
class OutboundSelectorTest : public QObject {
    Q_OBJECT
private slots:
    void prefetchCountries_data()
    {
        QTest::addColumn<QString>("stored");    // the stored pick, empty for none
        QTest::addColumn<QString>("fetch");     // "ok", "fails", "revoked", "signed-out"
        QTest::addColumn<QStringList>("offered");
        QTest::addColumn<QString>("picked");    // empty for none
        QTest::addColumn<bool>("storedKept");
        // Env's default bundle lists de, nl and direct, yet only de and nl are expected on offer.
        // With nothing stored, de is picked but not written to the store, hence false in the last
        // column.
        QTest::newRow("no pick: the first offered") << "" << "ok" << QStringList{"de", "nl"} << "de" << false;
        QTest::newRow("stored pick offered") << "nl" << "ok" << QStringList{"de", "nl"} << "nl" << true;
        // A successful fetch is what may drop a stored pick: fr is not among de and nl, so it
        // leaves the store and de is shown. In the three rows below no list arrives, so the stored
        // pick is both shown and kept.
        QTest::newRow("stored pick no longer offered") << "fr" << "ok" << QStringList{"de", "nl"} << "de" << false;
        QTest::newRow("fetch fails: pick kept") << "fr" << "fails" << QStringList{} << "fr" << true;
        QTest::newRow("device revoked") << "nl" << "revoked" << QStringList{} << "nl" << true;
        QTest::newRow("signed out") << "nl" << "signed-out" << QStringList{} << "nl" << true;
    }
    void prefetchCountries()
    {
        QFETCH(QString, stored);
        QFETCH(QString, fetch);
        Env e;
        if (!stored.isEmpty()) e.store.values.insert(kCountryKey, stored);
        // The explicit return type is required: a lambda that only throws would deduce void and
        // could not be assigned to a function returning QString.
        if (fetch == QLatin1String("fails")) e.countries = []() -> QString { throw std::runtime_error("connection refused"); };
        if (fetch == QLatin1String("revoked"))
            e.countries = []() -> QString { throw DeviceRevokedException(QStringLiteral("device removed")); };
        if (fetch == QLatin1String("signed-out")) e.uuid.reset();

        e.runVoid(e.selector->prefetchCountries());
        QVERIFY(!e.selector->countriesLoading());
        QTEST(e.selector->availableCountries(), "offered");
        QFETCH(QString, picked);
        QCOMPARE(e.selector->pickedCountry(), picked.isEmpty() ? std::nullopt : std::optional<QString>(picked));
        QTEST(e.store.values.contains(kCountryKey), "storedKept");
        QCOMPARE(e.revoked, fetch == QLatin1String("revoked") ? QStringList{"device removed"} : QStringList{});
        // Only the plain failure leaves a log line. A revoked device is reported through its hook
        // instead, and a signed-out account gives neither.
        QCOMPARE(e.log.size(), fetch == QLatin1String("fails") ? 1 : 0);
        QVERIFY(e.changes >= 2); // loading, then the result
    }

    // A live switch shows and stores the tag only when the engine took it.
    void select_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("switched");
        QTest::newRow("country taken") << int(OutboundSelector::Kind::country) << "nl" << true;
        QTest::newRow("manual taken") << int(OutboundSelector::Kind::manual) << "nl" << true;
        QTest::newRow("country refused") << int(OutboundSelector::Kind::country) << "xx" << false;
        QTest::newRow("manual refused") << int(OutboundSelector::Kind::manual) << "xx" << false;
    }
    void select()
    {
        QFETCH(int, kind);
        QFETCH(QString, tag);
        QFETCH(bool, switched);
        Env e;
        // The engine starts on de and offers de and nl, so nl can be taken while xx is refused.
        e.api.setSelector(QStringLiteral("de"), {"de", "nl"});
        const auto k = OutboundSelector::Kind(kind);
        QCOMPARE(e.run(e.selector->select(k, tag)), switched);
        const std::optional<QString> shown = k == OutboundSelector::Kind::country ? e.selector->countryTag() : e.selector->manualTag();
        const QString key = k == OutboundSelector::Kind::country ? kCountryKey : kManualKey;
        QCOMPARE(shown, switched ? std::optional<QString>(tag) : std::nullopt);
        // A refused switch must leave no trace: value() yields an empty string for a missing key,
        // and the engine must still be on de.
        QCOMPARE(e.store.values.value(key), switched ? tag : QString());
        QCOMPARE(e.api.now(), switched ? tag : QStringLiteral("de"));
    }

    void restore_data()
    {
        QTest::addColumn<QString>("stored");   // empty for none
        QTest::addColumn<int>("downMs");       // the control API comes up after this, -1 never
        QTest::addColumn<QString>("shown");    // empty for none
        QTest::addColumn<QStringList>("selected");
        QTest::addColumn<bool>("storedKept");
        QTest::newRow("stored choice brought back") << "nl" << 0 << "nl" << QStringList{"nl"} << true;
        // When the stored tag already equals the engine's choice, it is shown without a switch
        // request, so the list of selected tags stays empty.
        QTest::newRow("stored is the engine's choice") << "de" << 0 << "de" << QStringList{} << true;
        QTest::newRow("nothing stored: the engine's choice shown") << "" << 0 << "de" << QStringList{} << false;
        QTest::newRow("stored not offered: cleared") << "fr" << 0 << "de" << QStringList{} << false;
        QTest::newRow("API up after a pause") << "nl" << 500 << "nl" << QStringList{"nl"} << true;
        // An unreachable API says nothing about whether nl is still offered, so the stored choice
        // survives although nothing is shown.
        QTest::newRow("API never up") << "nl" << -1 << "" << QStringList{} << true;
    }
    void restore()
    {
        QFETCH(QString, stored);
        QFETCH(int, downMs);
        QFETCH(QString, shown);
        Env e;
        e.api.setSelector(QStringLiteral("de"), {"de", "nl"});
        if (!stored.isEmpty()) e.store.values.insert(kManualKey, stored);
        e.api.down = downMs != 0;
        // Declared outside the if so that the timer still exists while restore() runs.
        std::unique_ptr<ClockTimer> up;
        if (downMs > 0) {
            up = e.clock.createTimer([&e] { e.api.down = false; }, true);
            up->start(downMs);
        }
        e.runVoid(e.selector->restore(OutboundSelector::Kind::manual, [] { return true; }));
        QCOMPARE(e.selector->manualTag(), shown.isEmpty() ? std::nullopt : std::optional<QString>(shown));
        QTEST(e.api.selected, "selected");
        QTEST(e.store.values.contains(kManualKey), "storedKept");
        // The count for this path includes the switch requests, so they are subtracted to leave
        // the reads. With the API up after 500 ms there are three requests, one of them the switch
        // to nl, which leaves two reads.
        QCOMPARE(e.api.count(QStringLiteral("/proxies/proxy")) - e.api.selected.size(), downMs == 0 ? 1 : 2);
        if (downMs < 0) QVERIFY2(e.log.join('\n').contains(QStringLiteral("unreachable")), qPrintable(e.log.join('\n')));
    }

    // A connection that ended (or was overtaken) meanwhile owns nothing any more.
    void restoreStopsWhenNoLongerOurs()
    {
        Env e;
        e.api.setSelector(QStringLiteral("de"), {"de", "nl"});
        e.store.values.insert(kCountryKey, QStringLiteral("nl"));
        e.api.down = true;
        bool ours = true;
        // Ownership ends at 200 ms, during the pause after the first failed read. The callback
        // must be asked again after that pause: one request in total shows that no second read was
        // sent, and the stored nl was not applied.
        std::unique_ptr<ClockTimer> end = e.clock.createTimer([&ours] { ours = false; }, true);
        end->start(200);
        e.runVoid(e.selector->restore(OutboundSelector::Kind::country, [&ours] { return ours; }));
        QVERIFY(!e.selector->countryTag());
        QVERIFY(e.api.selected.isEmpty());
        QCOMPARE(e.api.count(QStringLiteral("/proxies/proxy")), 1);
    }

    // The configuration's selectors default to the picked country, else the stored one.
    void withCountryDefault()
    {
        Env e;
        const QString config = countriesConfig({"de", "nl"});
        // With neither a pick nor a stored country the text must come back unchanged. The later
        // calls start from the same config, so each default found there comes from that call
        // alone.
        QCOMPARE(e.run(e.selector->withCountryDefault(config)), config);
        e.store.values.insert(kCountryKey, QStringLiteral("nl"));
        QCOMPARE(jsonString(parseJson(e.run(e.selector->withCountryDefault(config)))["outbounds"][0], "default"), QStringLiteral("nl"));
        // The pick has to win over the stored nl, and it also replaces nl in the store, as the
        // last check shows.
        e.runVoid(e.selector->pickCountry(QStringLiteral("de")));
        QCOMPARE(jsonString(parseJson(e.run(e.selector->withCountryDefault(config)))["outbounds"][0], "default"), QStringLiteral("de"));
        QCOMPARE(e.store.values.value(kCountryKey), QStringLiteral("de"));
    }
};

// The macro defines main() with a QCoreApplication, so there is an event loop but no need for a
// display. The .moc include follows because the Q_OBJECT class lives in this .cpp.
QTEST_GUILESS_MAIN(OutboundSelectorTest)
#include "test_outbound_selector.moc"
