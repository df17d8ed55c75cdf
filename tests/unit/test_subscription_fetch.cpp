#include <QTest>
#include <QCoroTask>

#include "memory_secure_store.h"
#include "connection/subscription_fetch.h"
#include "virtual_clock.h"
#include "wait_for.h"


namespace {
const QDateTime kNow(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);

HttpHeaders headersOf(const QStringList& pairs)
{
    HttpHeaders h;
    for (qsizetype i = 0; i + 1 < pairs.size(); i += 2) h.add(pairs.at(i).toUtf8(), pairs.at(i + 1).toUtf8());
    return h;
}

QString b64(const QString& s) { return QStringLiteral("base64:") + QString::fromLatin1(s.toUtf8().toBase64()); }
}

// URL, headers, expiry headers, the bundle cache and the smart-profile tracker.
class SubscriptionFetchTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setSwallowedSink([](const QString&) {}); }

    void urlKeepsKeyOrderAndEncodesValues_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("deviceId"); // empty: unknown
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("expected");
        const QString u = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");
        const QString p = QStringLiteral("https://h.test/sub/u/") + u + QStringLiteral("/singbox?");
        QTest::newRow("with device id") << "https://h.test" << "smart" << "dev-1" << "" << p + "mode=smart&device_id=dev-1&dns=new&bundle=1";
        QTest::newRow("no device id") << "https://h.test" << "auto" << "" << "" << p + "mode=auto&dns=new&bundle=1";
        QTest::newRow("countries with a tag") << "https://h.test" << "countries" << "d" << "de-1"
                                              << p + "mode=countries&device_id=d&dns=new&selected=de-1&bundle=1";
        QTest::newRow("tag ignored for other modes") << "https://h.test" << "auto" << "d" << "de-1" << p + "mode=auto&device_id=d&dns=new&bundle=1";
        QTest::newRow("empty tag") << "https://h.test" << "countries" << "" << "" << p + "mode=countries&dns=new&bundle=1";
        QTest::newRow("trailing slash") << "https://h.test/" << "auto" << "" << "" << p + "mode=auto&dns=new&bundle=1";
        QTest::newRow("query characters encoded") << "https://h.test" << "countries" << "a b&c=d" << "🇩🇪 Германия/1?"
                                                  << p + "mode=countries&device_id=a%20b%26c%3Dd&dns=new&selected="
                                                         "%F0%9F%87%A9%F0%9F%87%AA%20%D0%93%D0%B5%D1%80%D0%BC%D0%B0%D0%BD%D0%B8%D1%8F%2F1%3F&bundle=1";
    }
    void urlKeepsKeyOrderAndEncodesValues()
    {
        QFETCH(QString, base);
        QFETCH(QString, mode);
        QFETCH(QString, deviceId);
        QFETCH(QString, selected);
        SubscriptionQuery q{mode, deviceId.isEmpty() ? std::nullopt : std::optional<QString>(deviceId),
                            selected.isEmpty() ? std::nullopt : std::optional<QString>(selected)};
        QTEST(buildSubscriptionUrl(base, QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80"), q), "expected");
    }

    void userIdCannotChangeThePath()
    {
        const QString url = buildSubscriptionUrl("https://h.test", "../x?mode=evil#", SubscriptionQuery{"auto", {}, {}});
        QCOMPARE(url, QStringLiteral("https://h.test/sub/u/..%2Fx%3Fmode%3Devil%23/singbox?mode=auto&dns=new&bundle=1"));
        QCOMPARE(QUrl(url).path(QUrl::FullyEncoded), QStringLiteral("/sub/u/..%2Fx%3Fmode%3Devil%23/singbox"));
    }

    void requestHeadersInOrder()
    {
        HttpHeaders all = subscriptionHeaders(true, {"xray", "singbox"}, true);
        QList<HttpHeaders::Entry> expected{{"X-Client-Override", "tls-fragment-off"},
                                           {"X-Engine-Version", "singbox=1.13.13,xray=26.7.11"},
                                           {"X-Engine-Allowed", "xray,singbox"},
                                           {"X-Trev-Probe", "1"}};
        QCOMPARE(all.entries(), expected);

        HttpHeaders plain = subscriptionHeaders(false, {});
        expected = {{"X-Engine-Version", "singbox=1.13.13,xray=26.7.11"}, {"X-Engine-Allowed", "singbox,xray"}};
        QCOMPARE(plain.entries(), expected);
        QCOMPARE(allowedEnginesHeader(static_cast<const AppConfigService*>(nullptr)), QStringLiteral("singbox,xray"));
    }

    void modeHeadersTrimmedAndEmptyAbsent()
    {
        auto [served, asked] = parseModeHeaders(headersOf({"x-served-mode", "  auto ", "X-Asked-Mode", "   "}));
        QCOMPARE(served, std::optional<QString>("auto"));
        QVERIFY(!asked);
        std::tie(served, asked) = parseModeHeaders(headersOf({"X-Served-Mode", "smart", "X-Served-Mode", "auto", "X-ASKED-MODE", "smart"}));
        QCOMPARE(served, std::optional<QString>("smart")); // the first value
        QCOMPARE(asked, std::optional<QString>("smart"));
    }

    void expiryHeaders_data()
    {
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<bool>("notice");
        QTest::addColumn<bool>("blocked");
        QTest::addColumn<QString>("text"); // null: absent
        QTest::addColumn<QString>("buttonText");
        QTest::addColumn<QString>("buttonLink");
        QTest::addColumn<qint64>("expiresAt"); // seconds, -1: absent
        const qint64 past = kNow.toSecsSinceEpoch() - 1;
        const qint64 future = kNow.toSecsSinceEpoch() + 86400;
        const QString info = QStringLiteral("upload=0; download=0; total=0; expire=");

        QTest::newRow("nothing") << QStringList{"X-Served-Mode", "auto"} << false << false << QString() << QString() << QString() << qint64(-1);
        QTest::newRow("expired flag, any case") << QStringList{"X-Subscription-Expired", " True "} << true << false << QString()
                                                << QString() << QString() << qint64(-1);
        QTest::newRow("expired flag false") << QStringList{"X-Subscription-Expired", "false"} << false << false << QString()
                                            << QString() << QString() << qint64(-1);
        QTest::newRow("blocked TRUE beats a future expiry")
            << QStringList{"X-Subscription-Blocked", "TRUE", "X-Subscription-Blocked-Detail", b64("Аккаунт заблокирован"),
                           "Subscription-Userinfo", info + QString::number(future), "Sub-Info-Text", "ignored"}
            << true << true << "Аккаунт заблокирован" << QString() << QString() << qint64(-1);
        QTest::newRow("blocked wins over expired") << QStringList{"X-Subscription-Expired", "true", "X-Subscription-Blocked", "true",
                                                                  "X-Subscription-Blocked-Detail", "plain detail"}
                                                   << true << true << "plain detail" << QString() << QString() << qint64(-1);
        QTest::newRow("expiry in the past")
            << QStringList{"Subscription-Userinfo", info + QString::number(past), "Sub-Info-Text", b64("Подписка закончилась"),
                           "Sub-Info-Button-Text", b64("Продлить"), "Sub-Info-Button-Link", "base64:not-decoded"}
            << true << false << "Подписка закончилась" << "Продлить" << "base64:not-decoded" << past;
        QTest::newRow("expiry in the future") << QStringList{"Subscription-Userinfo", info + QString::number(future)} << false << false
                                              << QString() << QString() << QString() << qint64(-1);
        QTest::newRow("expire=0 never expires") << QStringList{"Subscription-Userinfo", info + "0"} << false << false << QString()
                                                << QString() << QString() << qint64(-1);
        QTest::newRow("expire=0 with the flag: no expiry time") << QStringList{"Subscription-Userinfo", info + "0", "X-Subscription-Expired", "true"}
                                                                << true << false << QString() << QString() << QString() << qint64(-1);
        QTest::newRow("first expire= with digits") << QStringList{"Subscription-Userinfo", "expire=soon; expire=" + QString::number(past)}
                                                   << true << false << QString() << QString() << QString() << past;
        QTest::newRow("overflowing expire is unreadable") << QStringList{"Subscription-Userinfo", "expire=99999999999999999999999"}
                                                          << false << false << QString() << QString() << QString() << qint64(-1);
        QTest::newRow("bad base64 is absent") << QStringList{"X-Subscription-Expired", "true", "Sub-Info-Text", "base64:@@not base64@@",
                                                             "Sub-Info-Button-Text", b64("Продлить")}
                                              << true << false << QString() << "Продлить" << QString() << qint64(-1);
        QTest::newRow("base64 of bad UTF-8 is absent") << QStringList{"X-Subscription-Expired", "true", "Sub-Info-Text", "base64:/w=="}
                                                       << true << false << QString() << QString() << QString() << qint64(-1);
    }
    void expiryHeaders()
    {
        QFETCH(QStringList, headers);
        QFETCH(bool, notice);
        const auto got = parseSubExpiryHeaders(headersOf(headers), kNow);
        QCOMPARE(got.has_value(), notice);
        if (!got) return;
        QFETCH(bool, blocked);
        QFETCH(QString, text);
        QFETCH(QString, buttonText);
        QFETCH(QString, buttonLink);
        QFETCH(qint64, expiresAt);
        const auto opt = [](const QString& s) { return s.isNull() ? std::nullopt : std::optional<QString>(s); };
        QCOMPARE(got->blocked, blocked);
        QCOMPARE(got->text, opt(text));
        QCOMPARE(got->buttonText, opt(buttonText));
        QCOMPARE(got->buttonLink, opt(buttonLink));
        QCOMPARE(got->expiresAt.has_value(), expiresAt >= 0);
        if (expiresAt >= 0) {
            QCOMPARE(got->expiresAt->toSecsSinceEpoch(), expiresAt);
            QCOMPARE(got->expiresAt->timeSpec(), Qt::UTC);
        }
        if (blocked) QVERIFY(!got->webPageUrl && !got->buttonLink && !got->expiresAt);
    }

    void cacheAge_data()
    {
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<bool>("present");
        QTest::addColumn<bool>("stale");
        QTest::addColumn<qint64>("ageS");
        QTest::newRow("fresh") << qint64(0) << true << false << qint64(0);
        QTest::newRow("one hour") << qint64(3600000) << true << false << qint64(3600);
        QTest::newRow("3601 s is stale") << qint64(3601000) << true << true << qint64(3601);
        QTest::newRow("two hours") << qint64(7200500) << true << true << qint64(7200);
        QTest::newRow("exactly 7 days") << qint64(604800000) << true << true << qint64(604800);
        QTest::newRow("7 days and 1 s") << qint64(604801000) << false << false << qint64(0);
        QTest::newRow("written in the future") << qint64(-5000) << true << false << qint64(0);
    }
    void cacheAge()
    {
        QFETCH(qint64, ageMs);
        VirtualClock clock(kNow);
        MemorySecureStore store;
        StorageService storage(store, clock);
        test::waitFor(storage.writeConfigCache("smart", "{\"schema\":\"bundle-1\"}"));
        clock.setWallTime(kNow.addMSecs(ageMs));
        const auto got = test::waitFor(readCachedConfig(storage, "smart", clock.nowUtc()));
        QTEST(got.has_value(), "present");
        if (!got) return;
        QCOMPARE(got->json, QStringLiteral("{\"schema\":\"bundle-1\"}"));
        QTEST(got->stale, "stale");
        QTEST(got->ageS, "ageS");
        // Another mode has its own entry.
        QVERIFY(!test::waitFor(readCachedConfig(storage, "auto", clock.nowUtc())));
    }

    void cacheReadNeverFails_data()
    {
        QTest::addColumn<QString>("timestamp"); // null: absent
        QTest::addColumn<bool>("failRead");
        QTest::newRow("no time") << QString() << false;
        QTest::newRow("time not a number") << "yesterday" << false;
        QTest::newRow("store failure") << QString::number(kNow.toMSecsSinceEpoch()) << true;
    }
    void cacheReadNeverFails()
    {
        QFETCH(QString, timestamp);
        QFETCH(bool, failRead);
        MemorySecureStore store;
        store.values["singbox_cfg_v1_auto"] = "{}";
        if (!timestamp.isNull()) store.values["singbox_cfg_ts_v1_auto"] = timestamp;
        if (failRead) store.failingKeys.insert("singbox_cfg_ts_v1_auto");
        StorageService storage(store);
        QVERIFY(!test::waitFor(readCachedConfig(storage, "auto", kNow)));
    }

    void cacheWorthKeeping_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("keep");
        const Json good{{"schema", "bundle-1"},
                        {"variants", Json::array({Json{{"id", "a"}, {"engine", "singbox"}, {"config", Json{{"outbounds", Json::array()}}}}})}};
        Json blankFirst = good;
        blankFirst["variants"][0]["config"] = "   ";
        QTest::newRow("empty") << "" << false;
        QTest::newRow("spaces") << " \n\t " << false;
        QTest::newRow("not JSON") << "<html>bad gateway</html>" << false;
        QTest::newRow("bundle") << jsonText(good) << true;
        QTest::newRow("first variant blank") << jsonText(blankFirst) << false;
        QTest::newRow("plain configuration") << "{\"outbounds\":[]}" << true;
    }
    void cacheWorthKeeping()
    {
        QFETCH(QString, text);
        QTEST(configCacheWorthKeeping(text), "keep");
    }

    void smartRollbackReportsOncePerChange()
    {
        SmartRollback r;
        QVERIFY(!r.servedMode() && !r.lastReportedMode());
        // Other asked modes change nothing.
        QVERIFY(!r.record(QStringLiteral("auto"), QStringLiteral("stealth")));
        QVERIFY(!r.servedMode());

        QCOMPARE(r.record(QStringLiteral("smart"), QStringLiteral("auto")), std::optional<QString>("auto"));
        QCOMPARE(r.shownMode(VpnProfile::smart), std::optional<QString>("auto"));
        QVERIFY(!r.shownMode(VpnProfile::main));
        QVERIFY(r.shouldReport("auto"));
        QCOMPARE(r.lastReportedMode(), std::optional<QString>("auto"));
        QCOMPARE(r.record(QStringLiteral("smart"), QStringLiteral("auto")), std::optional<QString>("auto"));
        QVERIFY(!r.shouldReport("auto")); // the same served mode: no second report

        // Serving smart again clears the report memory, so the next substitution is reported.
        QVERIFY(!r.record(QStringLiteral("smart"), QStringLiteral("smart")));
        QVERIFY(!r.shownMode(VpnProfile::smart));
        QVERIFY(!r.lastReportedMode());
        QVERIFY(r.record(QStringLiteral("smart"), QStringLiteral("auto")));
        QVERIFY(r.shouldReport("auto"));
        // No served header at all also counts as "not rolled back".
        QVERIFY(!r.record(QStringLiteral("smart"), std::nullopt));
        QVERIFY(!r.lastReportedMode());

        r.record(QStringLiteral("smart"), QStringLiteral("speed"));
        r.shouldReport("speed");
        r.reset();
        QVERIFY(!r.servedMode() && !r.lastReportedMode());
    }

    void smartRollbackTexts()
    {
        QCOMPARE(SmartRollback::report(QStringLiteral("smart"), QStringLiteral("auto")),
                 std::make_pair(QStringLiteral("card_rolled_back"), QStringLiteral("served=auto;asked=smart")));
        QCOMPARE(SmartRollback::report(std::nullopt, std::nullopt).second, QStringLiteral("served=none;asked=none"));
        QCOMPARE(SmartRollback::line(true, QStringLiteral("Стандарт")),
                 QStringLiteral("«Умный выбор» сейчас недоступен, подключено через «Стандарт»"));
        QCOMPARE(SmartRollback::line(false, QStringLiteral("Стандарт")),
                 QStringLiteral("«Умный выбор» сейчас недоступен, подключение пойдёт через «Стандарт»"));
    }

    void refusalCarriesItsStatus()
    {
        const auto e = SubscriptionHttpError::refused(404, "https://h.test/sub/u/x/singbox?mode=smart");
        QCOMPARE(e.message(), QStringLiteral("HTTP 404 from https://h.test/sub/u/x/singbox?mode=smart"));
        QCOMPARE(QString::fromUtf8(e.what()), e.message());
        QVERIFY(e.asksForAutoRetry());
        QVERIFY(SubscriptionHttpError::refused(400, "u").asksForAutoRetry());
        QVERIFY(!SubscriptionHttpError::refused(403, "u").asksForAutoRetry());
        QVERIFY(!SubscriptionHttpError(200, "u", "empty config").asksForAutoRetry());
    }
};

QTEST_GUILESS_MAIN(SubscriptionFetchTest)
#include "test_subscription_fetch.moc"
