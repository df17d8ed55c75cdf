// The help screen's network checks: the resolver page and the speed download against the
// local backend, and the speed's arithmetic on the virtual clock.
#include <QtTest>

#include "backend_fixture.h"
#include "support/network_self_tests.h"
#include "virtual_clock.h"
#include "wait_for.h"

// Every test gets a backend of its own from init(), so a route added or a request recorded in one
// test is not seen by the next.
class TestNetworkSelfTests : public QObject {
    Q_OBJECT

    std::unique_ptr<BackendFixture> m_fixture;

    // Reads the address and certificates from m_fixture, so it may only be called while a fixture
    // exists.
    SelfTestEndpoints endpoints() const
    {
        SelfTestEndpoints e;
        e.resolverPage = m_fixture->baseUrl() + QStringLiteral("/selftest/dns");
        e.speedBase = m_fixture->baseUrl();
        e.extraCaCertificates = m_fixture->backend().caCertificates();
        return e;
    }

private slots:
    void init() { m_fixture = std::make_unique<BackendFixture>(); }
    void cleanup() { m_fixture.reset(); }

    void resolverPageIsTrimmed()
    {
        NetworkSelfTests tests(Clock::system(), endpoints());
        QCOMPARE(test::waitFor(tests.dns()), QStringLiteral("resolver 127.0.0.1 (local backend)"));
    }

    void emptyResolverAnswerIsEmptyText()
    {
        m_fixture->backend().addRoute("GET", QStringLiteral("/selftest/dns"), [](const DevRequest&) { return DevReply::empty(200); });
        NetworkSelfTests tests(Clock::system(), endpoints());
        QCOMPARE(test::waitFor(tests.dns()), QString());
    }

    void refusedConnectionFails()
    {
        // Endpoints and base address are taken before the reset, since both are read through
        // m_fixture. The port then belongs to a server that has gone, and both checks must throw
        // rather than return a text.
        SelfTestEndpoints e = endpoints();
        const QString base = m_fixture->baseUrl();
        m_fixture.reset(); // nothing listens there any more
        e.resolverPage = base + QStringLiteral("/selftest/dns");
        e.speedBase = base;
        NetworkSelfTests tests(Clock::system(), e);
        QVERIFY_THROWS_EXCEPTION(std::exception, test::waitFor(tests.dns()));
        QVERIFY_THROWS_EXCEPTION(std::exception, test::waitFor(tests.speed()));
        m_fixture = std::make_unique<BackendFixture>();
    }

    // The whole 10 MiB arrives, asked for by its size.
    void speedDownloadsTenMebibytes()
    {
        NetworkSelfTests tests(Clock::system(), endpoints());
        const QString text = test::waitFor(tests.speed());
        // The time here is real, so only the form is checked: digits, a dot, exactly one decimal.
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9]+\\.[0-9] Мбит/с$")).match(text).hasMatch(), qPrintable(text));
        const QList<DevRequest> asked = m_fixture->backend().requestsTo(QStringLiteral("/__down"));
        QCOMPARE(asked.size(), 1);
        // 10 * 1024 * 1024 = 10485760 bytes.
        QCOMPARE(asked.first().query.queryItemValue(QStringLiteral("bytes")), QStringLiteral("10485760"));
    }

    // Eight seconds on the clock for the download: 10.0 Мбит/с.
    void eightSecondsGiveTenMegabits()
    {
        VirtualClock clock;
        NetworkSelfTests tests(clock, endpoints());
        QString asked;
        // Stands in for the transfer: it notes the URL and takes exactly 8000 ms of virtual time.
        // 10485760 bytes are 83886080 bits, over 8 s 10485760 bits a second. The expected 10.0
        // therefore counts 1048576 bits to a megabit; with 1000000 it would be 10.5.
        tests.setDownload([&clock, &asked](QString url) -> QCoro::Task<> {
            asked = url;
            co_await clock.sleep(8000);
        });
        std::optional<QString> result;
        // The coroutine reaches its captures through this lambda object after each suspension, so
        // the lambda must be a named variable that outlives the task.
        auto run = [&]() -> QCoro::Task<> { result = co_await tests.speed(); };
        auto task = run();
        // The URL is set right before the sleep begins, so once it is seen the sleep is already
        // counting. Advancing earlier would move the clock before the sleep started.
        QVERIFY(test::waitUntil([&] { return !asked.isEmpty(); }, 2000));
        clock.advance(7999);
        VirtualClock::drainEvents();
        QVERIFY(!result);
        clock.advance(1);
        QVERIFY(test::waitUntil([&] { return result.has_value(); }, 2000));
        QCOMPARE(*result, QStringLiteral("10.0 Мбит/с"));
        QCOMPARE(asked, m_fixture->baseUrl() + QStringLiteral("/__down?bytes=10485760"));
    }
};

QTEST_GUILESS_MAIN(TestNetworkSelfTests)
#include "test_network_self_tests.moc"
