// The payment controller against the local backend: orders of each method, the SBP-to-card
// fallback, an order still in progress, polling to paid, the time limits, a restart, and an
// order request whose answer is lost.
#include <QTcpServer>
#include <QTest>

#include "auth_test_env.h"
#include "dev_payments.h"
#include "payments/payment_controller.h"

namespace {

constexpr qint64 kPacerSpeed = 2000;

// One signed-in client with its backend, store and virtual clock. The order of members matters:
// payStore and pay use parts of env, and members are destroyed in reverse order, so env has to
// stay first.
struct PayEnv {
    AuthTestEnv env;
    StoragePayStore payStore{env.storage};
    std::unique_ptr<PaymentController> pay;
    int paidCalls = 0;
    QList<QDateTime> statusRequestTimes;      // virtual time at which the backend saw each status request
    QList<QPair<PayStage, QDateTime>> stages; // each stage entered, with its virtual time
    // Shared with the current controller's HTTP client, which counts its open requests in it. Null
    // until the first restart(), and replaced with each new controller.
    std::shared_ptr<InFlightCounter> inFlight;
    QMetaObject::Connection statusWatch;

    PayEnv()
    {
        env.signInDemo();
        // The connection has no receiver object that would end it, and the lambda holds this, so
        // the destructor disconnects it by hand. It belongs to the backend and not to a
        // controller, so the times of several controllers collect in one list.
        statusWatch = QObject::connect(&env.backend(), &DevBackend::requestReceived, [this](const DevRequest& r) {
            if (r.path == QLatin1String("/api/pay/status")) statusRequestTimes << env.clock.nowUtc();
        });
        restart();
    }
    // Seconds from `from` to when the stage was first entered, or -1.
    double secondsUntil(PayStage stage, const QDateTime& from) const
    {
        // Stages are in the order they were entered, so the first match is the earliest. The -1
        // for a stage never reached also fails the tests' "later than the limit" checks.
        for (const auto& [s, at] : stages)
            if (s == stage) return from.msecsTo(at) / 1000.0;
        return -1;
    }
    QList<qint64> statusSeconds(const QDateTime& from) const
    {
        // Whole seconds, with fractions dropped, so a request at 3.2 s counts as 3.
        QList<qint64> out;
        for (const QDateTime& t : statusRequestTimes) out << from.secsTo(t);
        return out;
    }
    ~PayEnv()
    {
        dropController();
        QObject::disconnect(statusWatch);
    }
    // Lets the controller's requests in flight end before it goes, so none outlives the ring.
    void dropController()
    {
        // The wait is in real time, at most 30 s. A null counter passes at once, which is the case
        // when the constructor calls restart() for the first time.
        QVERIFY(test::waitUntil([this] { return !inFlight || inFlight->count == 0; }, 30000));
        pay.reset();
    }

    DevPayments& payments() { return DevPayments::of(env.backend()); }
    PayManifest manifest(const Json& section = DevPayments::manifest()) { return *PayManifest::parse(section); }
    // Returns a copy of the first method with this id. An unknown id throws, so a mistyped id
    // cannot pass for a payment error.
    PayMethod method(const PayManifest& m, const QString& id)
    {
        for (const PayMethod& x : m.methods)
            if (x.id == id) return x;
        throw std::runtime_error("no such method");
    }

    // A new controller over the same store, as after a restart of the program.
    void restart()
    {
        // The old controller is gone before the new one is built, so two never work on the same
        // store; settle() then lets events already queued run. The constructor uses the same path
        // to make the first controller.
        dropController();
        settle();
        HttpClientOptions o = PaymentController::defaultClientOptions();
        o.extraCaCertificates = env.fixture.clientOptions().extraCaCertificates;
        pay = std::make_unique<PaymentController>(*env.host, *env.auth, payStore, env.clock, o);
        // Locale and screen are fixed so that the device part of an order can be compared as exact
        // text: ru_RU.UTF-8 is sent as ru-RU, the size as 2560 and 1440.
        pay->localeName = [] { return QStringLiteral("ru_RU.UTF-8"); };
        pay->screenSize = [] { return std::optional<QSizeF>(QSizeF(2560, 1440)); };
        pay->onPaid = [this]() -> QCoro::Task<> {
            ++paidCalls;
            co_return;
        };
        // The tests' amounts rest on this plan: 299 alone, 447 with both add-ons.
        pay->selectedPlanId = QStringLiteral("m1");
        inFlight = std::make_shared<InFlightCounter>();
        pay->client().addInterceptor(inFlight);
        // Listeners may be called without a change of stage, so a stage equal to the last one is
        // skipped. The list is kept across restart(): a new controller that comes back in the
        // stage last recorded adds no entry.
        pay->addListener([this] {
            if (stages.isEmpty() || stages.last().first != pay->stage()) stages.append({pay->stage(), env.clock.nowUtc()});
        });
    }

    void start(const QString& methodId, const PayManifest& m)
    {
        // Returns when start() has finished, without moving the virtual clock. A test whose order
        // request ends only after virtual time has passed must call pay->start() itself, keep the
        // task and use runUntil().
        test::waitFor(pay->start(m, method(m, methodId)));
    }
    void start(const QString& methodId) { start(methodId, manifest()); }

    // Moves the virtual clock along until the predicate holds; the clock never runs ahead of
    // a request in flight.
    bool runUntil(const std::function<bool()>& predicate, int realLimitMs = 60000)
    {
        // The limit is real time, as a guard against a predicate that never holds. The predicate
        // is tested before each step, so one that already holds leaves the clock where it is.
        QDeadlineTimer deadline(realLimitMs);
        ClockPacer pacer(env.clock, kPacerSpeed);
        while (!predicate()) {
            if (deadline.hasExpired()) return false;
            pacer.step();
        }
        return true;
    }
    // Moves the virtual clock by ms (polls included), as runUntil.
    void runFor(qint64 ms)
    {
        // The target is a point on the monotonic clock, so at least ms pass; the last step may go
        // a little beyond it.
        const qint64 until = env.clock.monotonicMs() + ms;
        QVERIFY(runUntil([&] { return env.clock.monotonicMs() >= until; }));
    }
    void settle()
    {
        // The predicate never holds, so this spends the full 30 ms of real time and its result is
        // of no interest. Tests call settle() before they look at the store, to give writes
        // started by the controller time to finish. The virtual clock stays put, so no poll falls
        // due.
        test::waitUntil([] { return false; }, 30);
        VirtualClock::drainEvents();
    }

    std::optional<QString> stored() { return env.store.values.value(QStringLiteral("pending_pay_order_v1")); }
    bool hasStored() { return env.store.values.contains(QStringLiteral("pending_pay_order_v1")); }
};

// 200 answers that carry no JSON object.
void addNoObjectAnswers()
{
    // Feeds two tests, so the column names must match the QFETCH names in both. The rows cover
    // text that is no JSON, valid JSON of the wrong type, JSON cut off in the middle, and no text
    // at all.
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::newRow("captive portal page") << QByteArray("text/html; charset=utf-8")
                                         << QByteArray("<html><body><form>Войдите в сеть Wi-Fi</form></body></html>");
    QTest::newRow("a list") << QByteArray("application/json") << QByteArray("[true]");
    QTest::newRow("broken JSON") << QByteArray("application/json") << QByteArray(R"({"paid":)");
    QTest::newRow("empty body") << QByteArray("application/json") << QByteArray();
}

}

class TestPaymentController : public QObject {
    Q_OBJECT
private slots:
    void sbpOrderIsShownAndStored()
    {
        PayEnv p;
        // Given as ip, adblock, but expected in the request as adblock, ip: the order of selection
        // does not reach the backend.
        p.pay->selectedAddonIds = {QStringLiteral("ip"), QStringLiteral("adblock")};
        // A promo code of spaces only must count as none, so the order goes through at the
        // ordinary price.
        p.pay->promoCode = QStringLiteral("  ");
        p.start("sbp");
        QCOMPARE(p.pay->stage(), PayStage::awaitingSbp);
        QCOMPARE(p.pay->orderId().value_or(""), QString("ord-1"));
        QCOMPARE(p.pay->sbpLink().value_or(""), QString("https://qr.sbp.trevalune.test/ord-1"));
        // The plan with both add-ons, as the backend charges it.
        QCOMPARE(jsonText(p.pay->amount()), QString("447"));
        QVERIFY(p.pay->isPolling());

        const Json body = p.payments().orders.first().body;
        QCOMPARE(jsonText(body.at("addons")), QString(R"(["adblock","ip"])"));
        // offsetFromUtc() gives seconds east of UTC, while the request carries minutes with the
        // opposite sign. At UTC+3 that is 10800 s, sent as -180.
        QCOMPARE(jsonText(body.at("device")),
                 QString(R"({"screen_w":2560,"screen_h":1440,"tz_offset_min":%1,"lang":"ru-RU","color_depth":24})")
                     .arg(-p.env.clock.nowLocal().offsetFromUtc() / 60));
        QCOMPARE(jsonString(body, "return_to"), QString("trevalune://pay/return"));

        p.settle();
        const auto order = PendingPayOrder::decode(p.stored());
        QVERIFY(order);
        QCOMPARE(order->orderId, QString("ord-1"));
        QCOMPARE(order->methodId, QString("sbp"));
        QCOMPARE(order->statusPath, QString("/api/pay/status"));
        // Exact equality works because the virtual clock has not moved since start().
        QCOMPARE(order->startedAt, p.env.clock.nowUtc());
    }

    void sbpUnavailableFallsBackToCard_data()
    {
        QTest::addColumn<bool>("cardUsable");
        QTest::newRow("usable card") << true;
        QTest::newRow("no usable card") << false;
    }
    void sbpUnavailableFallsBackToCard()
    {
        QFETCH(bool, cardUsable);
        PayEnv p;
        p.payments().sbpUnavailable = true;
        Json section = DevPayments::manifest();
        // Entry 1 of the manifest's methods is the Russian card. Marked unavailable, it leaves
        // nothing to fall back to, so the SBP error is shown and no card request is sent.
        if (!cardUsable) section["methods"][1]["available"] = false;
        p.start("sbp", p.manifest(section));
        if (cardUsable) {
            QCOMPARE(p.pay->stage(), PayStage::awaitingBrowser);
            QVERIFY(p.pay->fellBackToCard());
            QCOMPARE(p.pay->methodId(), QString("card_ru"));
            // The number is still ord-1, so the refused SBP request used up no order number.
            QCOMPARE(p.pay->paymentUrl().value_or(""), QString("https://pay.trevalune.test/card/ord-1"));
            QCOMPARE(p.env.backend().requestsTo("/api/pay/card/create").size(), 1);
        } else {
            QCOMPARE(p.pay->stage(), PayStage::error);
            QCOMPARE(p.pay->errorText(), QString("Оплата по СБП сейчас недоступна. Попробуйте чуть позже."));
            QCOMPARE(p.env.backend().requestsTo("/api/pay/card/create").size(), 0);
        }
        QCOMPARE(p.env.backend().requestsTo("/api/pay/sbp/create").size(), 1);
    }

    void inProgressRestoresThePreviousOrder_data()
    {
        QTest::addColumn<bool>("sameOrder");
        QTest::newRow("the order shown before") << true;
        QTest::newRow("another order") << false;
    }
    void inProgressRestoresThePreviousOrder()
    {
        QFETCH(bool, sameOrder);
        PayEnv p;
        p.start("sbp");
        QCOMPARE(p.pay->orderId().value_or(""), QString("ord-1"));
        // Only the client leaves the order; ord-1 still exists at the backend when the card is
        // chosen next.
        p.pay->backToChoosing();
        // The backend answers the card request by naming an order still in progress. If that is
        // ord-1, the controller knows it and brings back its method, link and amount, even though
        // a card was asked for. Of ord-77 it has only the number, so it polls that order with no
        // link, page or amount to show.
        p.payments().inProgressOrder = sameOrder ? QStringLiteral("ord-1") : QStringLiteral("ord-77");
        p.start("card_ru");
        QCOMPARE(p.pay->inProgressNote().value_or(""), QString("Предыдущая оплата ещё обрабатывается"));
        QVERIFY(p.pay->isPolling());
        if (sameOrder) {
            QCOMPARE(p.pay->stage(), PayStage::awaitingSbp);
            QCOMPARE(p.pay->methodId(), QString("sbp"));
            QCOMPARE(p.pay->sbpLink().value_or(""), QString("https://qr.sbp.trevalune.test/ord-1"));
            QCOMPARE(jsonText(p.pay->amount()), QString("299"));
        } else {
            QCOMPARE(p.pay->stage(), PayStage::awaitingBrowser);
            QCOMPARE(p.pay->orderId().value_or(""), QString("ord-77"));
            QVERIFY(!p.pay->sbpLink());
            QVERIFY(!p.pay->paymentUrl());
            QVERIFY(p.pay->amount().is_null());
        }
    }

    void pollingReachesPaidAndCallsOnPaidOnce()
    {
        PayEnv p;
        p.start("sbp");
        const QDateTime started = p.env.clock.nowUtc();
        QVERIFY(p.runUntil([&] { return p.pay->stage() == PayStage::paid; }));
        // pending, processing, paid: the first request 3 s after the start, then every 3 s.
        QCOMPARE(p.statusSeconds(started), (QList<qint64>{3, 6, 9}));
        QCOMPARE(p.payments().orders.first().statusRequests, 3);
        // Thirty more seconds would hold ten further polls, so the unchanged counts show that
        // polling stopped and onPaid did not run again.
        p.runFor(30000);
        QCOMPARE(p.paidCalls, 1);
        QCOMPARE(p.payments().orders.first().statusRequests, 3);
        QVERIFY(!p.pay->isPolling());
        QVERIFY(!p.pay->processing());
        QVERIFY(p.pay->paidUntil());
        QVERIFY(!p.hasStored());
    }

    void oneStatusRequestAtATime()
    {
        PayEnv p;
        p.payments().statusScript = {QStringLiteral("pending")};
        p.start("sbp");
        // Both checks are started before either is waited for, so the second begins while the
        // first is open. Both tasks must still finish, yet the backend may see only one request.
        // The clock stands still, so no regular poll adds to the count.
        auto first = p.pay->checkNow();
        auto second = p.pay->checkNow(); // the return link while a check runs
        test::waitFor(std::move(first));
        test::waitFor(std::move(second));
        QCOMPARE(p.statusRequestTimes.size(), 1);
        QCOMPARE(p.pay->stage(), PayStage::awaitingSbp);
    }

    void timeLimit_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("limitSeconds");
        // The limit depends on the method: 900 s is 15 minutes for SBP, 720 s is 12 minutes for a
        // card.
        QTest::newRow("sbp answered, never paid") << "sbp" << true << 900;
        QTest::newRow("sbp never answered") << "sbp" << false << 900;
        QTest::newRow("card answered") << "card_ru" << true << 720;
    }
    void timeLimit()
    {
        QFETCH(QString, method);
        QFETCH(bool, answered);
        QFETCH(int, limitSeconds);
        PayEnv p;
        p.payments().statusScript = {QStringLiteral("pending")};
        // A 503 counts as no answer. That decides the end: after real "pending" answers the order
        // is given up and removed from the store; without an answer it may have been paid, so it
        // stays stored and can be checked by hand.
        if (!answered) p.env.backend().forceStatus(503, QStringLiteral("/api/pay/status"));
        p.start(method);
        const QDateTime started = p.env.clock.nowUtc();
        QVERIFY(p.runUntil([&] { return !p.pay->isPolling(); }));
        // The first check that finds the limit passed ends it.
        const PayStage end = answered ? PayStage::notArrived : PayStage::unknownNoAnswer;
        QCOMPARE(p.pay->stage(), end);
        // The limit is only looked at when a check runs. With checks 3 s apart, the one that ends
        // an SBP order comes at about 903 s, inside the window from 900 to 904.
        QVERIFY(p.secondsUntil(end, started) > limitSeconds);
        QVERIFY(p.secondsUntil(end, started) < limitSeconds + 4);
        QCOMPARE(p.statusSeconds(started).first(), 3);
        // An upper bound, not an exact count: 900 / 3 + 1 = 301 requests for SBP, 241 for a card.
        QVERIFY(p.statusSeconds(started).size() <= limitSeconds / 3 + 1);
        p.settle();
        QCOMPARE(p.hasStored(), !answered);
        QCOMPARE(p.pay->canCheck(), !answered);
    }

    void statusWithoutAnObjectIsNoAnswer_data() { addNoObjectAnswers(); }
    void statusWithoutAnObjectIsNoAnswer()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        PayEnv p;
        p.payments().rawStatusAnswer = DevPayments::RawAnswer{contentType, body};
        p.start("sbp");
        QVERIFY(p.runUntil([&] { return !p.pay->isPolling(); }));
        // More than one request shows that an unreadable 200 did not end the polling. It is
        // treated like a 503: the checks go on to the limit and the order is kept.
        QVERIFY(p.payments().orders.first().statusRequests > 1);
        QCOMPARE(p.pay->stage(), PayStage::unknownNoAnswer);
        QVERIFY(p.pay->canCheck());
        p.settle();
        QVERIFY(p.hasStored());
    }

    void sbpOrderWithoutAnObjectIsAnError_data() { addNoObjectAnswers(); }
    void sbpOrderWithoutAnObjectIsAnError()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        PayEnv p;
        p.payments().rawSbpAnswer = DevPayments::RawAnswer{contentType, body};
        p.start("sbp");
        // An unreadable answer is not the same as "SBP unavailable". It says nothing about the
        // order, so there is no fallback to the card and no second SBP request.
        QCOMPARE(p.pay->stage(), PayStage::error);
        QCOMPARE(p.pay->errorText(), QString("Не удалось создать оплату. Попробуйте ещё раз чуть позже."));
        QVERIFY(!p.pay->fellBackToCard());
        QCOMPARE(p.pay->methodId(), QString("sbp"));
        QVERIFY(!p.pay->isPolling());
        QCOMPARE(p.env.backend().requestsTo("/api/pay/sbp/create").size(), 1);
        QCOMPARE(p.env.backend().requestsTo("/api/pay/card/create").size(), 0);
        QVERIFY(p.payments().orders.isEmpty());
    }

    void noCredentialsWithoutAToken()
    {
        PayEnv p;
        p.payments().statusScript = {QStringLiteral("pending")};
        p.start("sbp");
        p.settle();
        const std::optional<QString> order = p.stored();
        QVERIFY(order);
        // The controller goes before the sign-out, so it takes no part in it. The order is copied
        // out first and written back afterwards, so the test does not depend on what the sign-out
        // leaves in the store.
        p.dropController();
        test::waitFor(p.env.auth->signOut());
        QVERIFY(!p.env.auth->token());
        test::waitFor(p.payStore.write(*order)); // an order left from before the sign-out
        // From here the log holds only what the new controller sends.
        p.env.backend().clearRequests();

        p.restart();
        test::waitFor(p.pay->resumePending());
        QVERIFY(p.runUntil([&] { return p.pay->stage() == PayStage::sessionExpired; }));
        const QList<DevRequest> sent = p.env.backend().requestsTo("/api/pay/status");
        // One request goes out without an Authorization header, and the controller ends in
        // sessionExpired instead of polling on.
        QCOMPARE(sent.size(), 1);
        QVERIFY(!sent.first().headers.contains("Authorization"));
    }

    void processingSuspendsTheLimit()
    {
        PayEnv p;
        // The first check finds the order pending, the later ones processing.
        p.payments().statusScript = {QStringLiteral("pending"), QStringLiteral("processing")};
        p.start("sbp");
        // 1000 s, past the 900 s at which an SBP order that stays pending would have ended.
        p.runFor(1000 * 1000);
        QCOMPARE(p.pay->stage(), PayStage::awaitingSbp);
        QVERIFY(p.pay->processing());
        QVERIFY(p.pay->isPolling());
        // A second order is not started while the provider is still processing.
        p.start("card_ru");
        QCOMPARE(p.payments().orders.size(), 1);
    }

    void pendingOrderSurvivesARestart()
    {
        PayEnv p;
        p.payments().statusScript = {QStringLiteral("pending")};
        p.start("sbp");
        const QDateTime started = p.env.clock.nowUtc();
        p.settle();
        QVERIFY(p.hasStored());
        p.dropController();
        // Five minutes pass with no controller alive, so nothing is polled in between and the
        // first request after the restart comes at 300 s.
        p.env.clock.advance(5 * 60 * 1000);

        p.restart();
        test::waitFor(p.pay->resumePending());
        QCOMPARE(p.pay->stage(), PayStage::awaitingSbp);
        QCOMPARE(p.pay->orderId().value_or(""), QString("ord-1"));
        QCOMPARE(p.pay->sbpLink().value_or(""), QString("https://qr.sbp.trevalune.test/ord-1"));
        // The start comes from the store, not from the restart. With 300 s already gone, about 600
        // s of the 900 remain.
        QCOMPARE(p.pay->pollingSince().value_or(QDateTime()), started);
        QVERIFY(p.runUntil([&] { return !p.pay->isPolling(); }));
        QCOMPARE(p.pay->stage(), PayStage::notArrived);
        // The immediate check, then every 3 s; the limit counts from the stored start.
        QCOMPARE(p.statusSeconds(started).mid(0, 3), (QList<qint64>{300, 303, 306}));
        QVERIFY(p.secondsUntil(PayStage::notArrived, started) > 900);
        QVERIFY(p.secondsUntil(PayStage::notArrived, started) < 904);
    }

    void restartAfterTheLimitChecksOnce_data()
    {
        QTest::addColumn<bool>("answered");
        QTest::newRow("answered, not paid") << true;
        QTest::newRow("no answer") << false;
    }
    void restartAfterTheLimitChecksOnce()
    {
        QFETCH(bool, answered);
        PayEnv p;
        p.payments().statusScript = {QStringLiteral("pending")};
        p.start("card_ru");
        p.settle();
        p.dropController();
        // Two hours are 7200 s, ten times the card's limit of 720 s. The order still gets one
        // check, since it may have been paid in the meantime.
        p.env.clock.advance(2 * 3600 * 1000);
        if (!answered) p.env.backend().forceStatus(503, QStringLiteral("/api/pay/status"));

        p.restart();
        QVERIFY(!p.pay->lastOpenedUrl);
        test::waitFor(p.pay->resumePending());
        QCOMPARE(p.pay->stage(), answered ? PayStage::notArrived : PayStage::unknownNoAnswer);
        // The new controller had opened nothing before, so this address comes from the stored
        // order: resuming opens the payment page again.
        QCOMPARE(p.pay->lastOpenedUrl.value_or(""), QString("https://pay.trevalune.test/card/ord-1"));
        QVERIFY(!p.pay->isPolling());
        // A minute has room for twenty polls at 3 s, so a total of one shows that none was
        // scheduled.
        p.runFor(60000);
        QCOMPARE(p.env.backend().requestsTo("/api/pay/status").size(), 1);
        QCOMPARE(p.hasStored(), !answered);
    }

    void lostAnswerIsNeverSentTwice()
    {
        // Two hosts; the first takes the order and never answers.
        BackendFixture second;
        PayEnv p;
        // The second host knows the same accounts and tokens, so it could take the order if it
        // were sent there. Its zero count then comes from the controller's decision and not from a
        // refused sign-in.
        DevAccounts::of(second.backend()).accounts = p.env.accounts().accounts;
        DevAccounts::of(second.backend()).tokens = p.env.accounts().tokens;
        // The variable holds a comma-separated list of hosts and belongs to the whole process, so
        // it is set back at the end of the test.
        qputenv("TREVALUNE_DEV_BACKEND", (p.env.fixture.baseUrl() + "," + second.baseUrl()).toUtf8());
        QCOMPARE(p.env.host->activeHosts().size(), 2);
        p.env.backend().hang(QStringLiteral("/api/pay/card/create"));

        // Not waited for here: the request hangs until virtual time runs out for it, and only
        // runUntil() moves that time.
        auto task = p.pay->start(p.manifest(), p.method(p.manifest(), "card_ru"));
        QVERIFY(p.runUntil([&] { return p.pay->stage() == PayStage::error; }));
        // Gives a late retry another minute to show up before the requests are counted.
        p.runFor(60000);
        QCOMPARE(p.pay->errorText(), QString("Не удалось открыть оплату. Проверьте интернет и попробуйте ещё раз."));
        QVERIFY(p.pay->lastFailure());
        QCOMPARE(p.pay->lastFailure()->what, QString("PayRequestUnconfirmed"));
        QCOMPARE(p.pay->lastFailure()->method, QString("card_ru"));
        QCOMPARE(p.payments().createRequests, 1);
        QCOMPARE(DevPayments::of(second.backend()).createRequests, 0);
        QVERIFY(second->requestsTo("/api/pay/card/create").isEmpty());
        test::waitFor(std::move(task));
        p.env.backend().clearSwitches();
        qputenv("TREVALUNE_DEV_BACKEND", p.env.fixture.baseUrl().toUtf8());
    }

    void droppedConnectionAfterTheOrderIsNotRetried()
    {
        PayEnv p;
        // The request reaches the backend before the connection drops, so the client cannot tell
        // whether an order exists. Sending it again could create a second one, so it is reported
        // as unconfirmed.
        p.env.backend().closeConnection(QStringLiteral("/api/pay/card/create"));
        p.start("card_ru");
        QCOMPARE(p.pay->stage(), PayStage::error);
        QCOMPARE(p.pay->lastFailure()->what, QString("PayRequestUnconfirmed"));
        QCOMPARE(p.payments().createRequests, 1);
    }

    void unreachableHostFailsOver()
    {
        BackendFixture second;
        PayEnv p;
        DevAccounts::of(second.backend()).accounts = p.env.accounts().accounts;
        DevAccounts::of(second.backend()).tokens = p.env.accounts().tokens;
        // Listening briefly makes the system pick a free port; once closed, connections to it are
        // refused. The number is read before close(), which resets it.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("TREVALUNE_DEV_BACKEND", (QString("https://127.0.0.1:%1,").arg(port) + second.baseUrl()).toUtf8());
        DevPayments::of(second.backend()).statusScript = {QStringLiteral("pending")};

        // A refused connection has delivered no request, so trying the next host cannot create a
        // second order. This is the difference from the lost answer above.
        auto task = p.pay->start(p.manifest(), p.method(p.manifest(), "card_ru"));
        QVERIFY(p.runUntil([&] { return p.pay->stage() != PayStage::creating && p.pay->stage() != PayStage::choosing; }));
        test::waitFor(std::move(task));
        QCOMPARE(p.pay->stage(), PayStage::awaitingBrowser);
        QCOMPARE(DevPayments::of(second.backend()).orders.size(), 1);
        qputenv("TREVALUNE_DEV_BACKEND", p.env.fixture.baseUrl().toUtf8());
    }

    void fullUrlEndpoint_data()
    {
        QTest::addColumn<QString>("endpoint"); // "{base}" is the backend's base
        QTest::addColumn<bool>("used");
        QTest::newRow("https on the backend's host") << "{base}/api/pay/card/create" << true;
        QTest::newRow("plain http on the same host") << "{http}/api/pay/card/create" << false;
        QTest::newRow("another host") << "https://pay.evil.test/api/pay/card/create" << false;
        QTest::newRow("host-relative") << "//pay.evil.test/api/pay/card/create" << false;
    }
    void fullUrlEndpoint()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, used);
        PayEnv p;
        QString base = p.env.fixture.baseUrl();
        // "{http}" becomes the same host and port under plain http, so that row differs from the
        // accepted one in its scheme alone.
        endpoint.replace("{base}", base).replace("{http}", QString(base).replace("https://", "http://"));
        Json section = DevPayments::manifest();
        section["methods"][1]["endpoint"] = toStd(endpoint);
        p.start("card_ru", p.manifest(section));
        if (used) {
            QCOMPARE(p.pay->stage(), PayStage::awaitingBrowser);
            QCOMPARE(p.payments().orders.size(), 1);
        } else {
            QCOMPARE(p.pay->stage(), PayStage::error);
            QCOMPARE(p.pay->errorText(), QString("Не удалось открыть оплату. Проверьте интернет и попробуйте ещё раз."));
            QCOMPARE(p.pay->lastFailure()->what, QString("PayEndpointRefused"));
            // The address is refused before anything is sent.
            QCOMPARE(p.payments().createRequests, 0);
        }
    }

    void statusElsewhereIsNotFollowed()
    {
        PayEnv p;
        Json section = DevPayments::manifest();
        // This address is on the backend's own host, yet it is refused: unlike a method's
        // endpoint, the status must not be a full URL. It is checked before the order is created,
        // so no order arises that could not be polled.
        section["status"] = toStd(p.env.fixture.baseUrl() + "/api/pay/status");
        p.start("card_ru", p.manifest(section));
        QCOMPARE(p.pay->stage(), PayStage::error);
        QCOMPARE(p.payments().createRequests, 0);
    }

    void freePromoActivates()
    {
        PayEnv p;
        // The spaces around the code are not part of it; the backend still recognises it and
        // grants 30 days.
        p.pay->promoCode = QStringLiteral(" FREE30 ");
        p.start("crypto");
        QCOMPARE(p.pay->stage(), PayStage::freeActivated);
        QCOMPARE(p.pay->freeDays().value_or(0), 30);
        p.settle();
        // onPaid also runs for a free activation, once, although there is no payment and nothing
        // to poll.
        QCOMPARE(p.paidCalls, 1);
        QVERIFY(!p.pay->isPolling());
    }

    void refusedOrderShowsItsText_data()
    {
        QTest::addColumn<QString>("refusal");
        QTest::addColumn<QString>("text");
        QTest::newRow("promo code") << "promo" << "Промокод не подошёл. Проверьте его или оплатите без промокода.";
        QTest::newRow("plan the backend does not sell") << "plan" << "Этот срок сейчас недоступен. Выберите другой.";
        QTest::newRow("session gone") << "token" << "Войдите в аккаунт заново и повторите оплату.";
    }
    void refusedOrderShowsItsText()
    {
        QFETCH(QString, refusal);
        QFETCH(QString, text);
        PayEnv p;
        Json section = DevPayments::manifest();
        // The plan is added to the client's manifest only, so the controller accepts the choice
        // and the refusal comes from the backend.
        section["plans"].push_back(Json{{"id", "m99"}, {"days", 99}, {"price_rub", 1}, {"label", "99"}});
        if (refusal == "promo") p.pay->promoCode = QStringLiteral("WRONG");
        if (refusal == "plan") p.pay->selectedPlanId = QStringLiteral("m99");
        // The token is ended at the backend while the client still holds it, so the order is sent
        // and refused there.
        if (refusal == "token") p.env.accounts().expireToken(*p.env.auth->token());
        p.start("crypto", p.manifest(section));
        QCOMPARE(p.pay->stage(), PayStage::error);
        QCOMPARE(p.pay->errorText(), text);
        // A refusal is a clear answer from the backend, so it leaves a text for the user but no
        // failure record.
        QVERIFY(!p.pay->lastFailure());
        QVERIFY(p.payments().orders.isEmpty());
    }

    void expiredSessionEndsPolling()
    {
        PayEnv p;
        p.start("sbp");
        // The session ends after the order was made, so the next status check is the first to
        // notice it and must stop the polling.
        p.env.accounts().expireToken(*p.env.auth->token());
        QVERIFY(p.runUntil([&] { return p.pay->stage() == PayStage::sessionExpired; }));
        QVERIFY(!p.pay->isPolling());
    }
};

QTEST_GUILESS_MAIN(TestPaymentController)
#include "test_payment_controller.moc"
