// The Payments singleton over the payment controller, against the local backend: a card
// order walks to paid, an SBP order's code reads back to its link, a pending order resumes
// after a restart.
#include <QGuiApplication>
#include <QTest>

#include "auth_test_env.h"
#include "dev_payments.h"
#include "payments/payment_controller.h"
#include "qml_payments_live.h"
#include "qml_payments_qr.h"
#include "qr_decode.h"
#include "storage/settings_service.h"

namespace {

struct PayEnv {
    AuthTestEnv env;
    StoragePayStore payStore{env.storage};
    SettingsService settings{env.storage};
    std::unique_ptr<PaymentController> pay;
    std::unique_ptr<LivePayments> live;
    std::shared_ptr<InFlightCounter> inFlight;
    int paidCalls = 0;
    QList<PaymentsFacade::Stage> stages;
    bool sawProcessing = false;

    PayEnv()
    {
        env.signInDemo();
        restart();
    }
    ~PayEnv() { drop(); }

    void drop()
    {
        QVERIFY(test::waitUntil([this] { return !inFlight || inFlight->count == 0; }, 30000));
        live.reset();
        pay.reset();
    }

    // A new controller and facade over the same store, as after a restart of the program.
    void restart()
    {
        drop();
        HttpClientOptions o = PaymentController::defaultClientOptions();
        o.extraCaCertificates = env.fixture.clientOptions().extraCaCertificates;
        pay = std::make_unique<PaymentController>(*env.host, *env.auth, payStore, env.clock, o);
        pay->onPaid = [this]() -> QCoro::Task<> {
            ++paidCalls;
            co_return;
        };
        inFlight = std::make_shared<InFlightCounter>();
        pay->client().addInterceptor(inFlight);
        live = std::make_unique<LivePayments>(*pay, [] { return PayManifest::parse(DevPayments::manifest()); }, nullptr,
                                              *env.account, settings);
        QObject::connect(live.get(), &PaymentsFacade::changed, live.get(), [this] {
            if (stages.isEmpty() || stages.last() != live->stage()) stages << live->stage();
            sawProcessing = sawProcessing || live->processing();
        });
    }

    bool runUntil(const std::function<bool()>& predicate)
    {
        QDeadlineTimer deadline(60000);
        ClockPacer pacer(env.clock, 2000);
        while (!predicate()) {
            if (deadline.hasExpired()) return false;
            pacer.step();
        }
        return true;
    }
    DevPayments& payments() { return DevPayments::of(env.backend()); }
    // The backend answers "pending" until released, so a stage that waits for the payment
    // stays until the test has looked at it, however slowly the machine runs the polls.
    void holdPayment() { payments().statusScript = {QStringLiteral("pending")}; }
    void releasePayment()
    {
        payments().statusScript = {QStringLiteral("pending"), QStringLiteral("processing"), QStringLiteral("paid")};
        for (DevPayments::Order& o : payments().orders) o.statusRequests = 0;
    }
};

}

class TestPaymentsLive : public QObject {
    Q_OBJECT
private slots:
    void cardOrderWalksToPaid()
    {
        PayEnv p;
        QVERIFY(p.live->hasManifest());
        p.holdPayment();
        p.live->prepareChoice();
        p.live->startMethod(QStringLiteral("card_ru"));
        QVERIFY2(p.runUntil([&] { return p.live->stage() == PaymentsFacade::AwaitingBrowser; }),
                 qPrintable(QStringLiteral("stage %1").arg(int(p.live->stage()))));
        QVERIFY(PaymentsFacade::mayOpen(p.live->paymentUrl()));
        p.releasePayment();
        QVERIFY(p.runUntil([&] { return p.live->stage() == PaymentsFacade::Paid; }));
        QVERIFY(p.sawProcessing);
        QVERIFY(p.stages.contains(PaymentsFacade::Creating));
        QVERIFY(!p.live->paidUntilText().isEmpty());
        QCOMPARE(p.paidCalls, 1);
        p.live->resetAfterDone();
        QCOMPARE(p.live->stage(), PaymentsFacade::Choosing);
    }

    void sbpCodeReadsBackToTheLink()
    {
        PayEnv p;
        p.holdPayment();
        p.live->prepareChoice();
        p.live->startMethod(QStringLiteral("sbp"));
        QVERIFY2(p.runUntil([&] { return p.live->stage() == PaymentsFacade::AwaitingSbp; }),
                 qPrintable(QStringLiteral("stage %1, stages %2").arg(int(p.live->stage())).arg(p.stages.size())));
        const QString link = p.live->sbpLink();
        QVERIFY(!link.isEmpty());
        QCOMPARE(test::decodeQr(QrCode::render(link, QStringLiteral("M"), 272, 16)), QStringList{link});
    }

    // Twelve months with "Без рекламы": 2490 + 49 × 12 = 3078 ₽ in the choice, on the SBP
    // step and in the card order the backend charges.
    void addOnCountsInEveryStep()
    {
        PayEnv p;
        p.holdPayment();
        p.live->prepareChoice();
        p.live->selectPlan(QStringLiteral("m12"));
        p.live->setAddon(QStringLiteral("adblock"), true);
        QCOMPARE(p.live->totalText(), QStringLiteral("К оплате: 3078 ₽"));
        p.live->startMethod(QStringLiteral("sbp"));
        QVERIFY(p.runUntil([&] { return p.live->stage() == PaymentsFacade::AwaitingSbp; }));
        QCOMPARE(p.live->amountText(), QStringLiteral("3078 ₽"));
        p.live->backToChoosing();
        QCOMPARE(p.live->totalText(), QStringLiteral("К оплате: 3078 ₽"));
        p.live->startMethod(QStringLiteral("card_ru"));
        QVERIFY(p.runUntil([&] { return p.live->stage() == PaymentsFacade::AwaitingBrowser; }));
        QCOMPARE(p.payments().orders.size(), 2);
        for (const DevPayments::Order& o : p.payments().orders) {
            QVERIFY(o.body.value("addons", Json::array()) == Json::array({"adblock"}));
            QCOMPARE(o.amountRub, 3078.0);
        }
    }

    void pendingOrderResumesAfterARestart()
    {
        PayEnv p;
        p.holdPayment();
        p.live->prepareChoice();
        p.live->startMethod(QStringLiteral("sbp"));
        QVERIFY2(p.runUntil([&] { return p.live->stage() == PaymentsFacade::AwaitingSbp; }),
                 qPrintable(QStringLiteral("stage %1, stages %2").arg(int(p.live->stage())).arg(p.stages.size())));
        const QString link = p.live->sbpLink();
        QVERIFY(test::waitUntil([&] { return p.env.store.values.contains(QStringLiteral("pending_pay_order_v1")); }, 5000));

        p.restart();
        QCOMPARE(p.live->stage(), PaymentsFacade::Choosing);
        test::waitFor(p.pay->resumePending());
        QCOMPARE(p.live->stage(), PaymentsFacade::AwaitingSbp);
        QCOMPARE(p.live->sbpLink(), link);
        QCOMPARE(p.live->methodId(), QStringLiteral("sbp"));
    }
};

QTEST_MAIN(TestPaymentsLive)
#include "test_payments_live.moc"
