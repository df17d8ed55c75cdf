// Problem-report delivery against the local backend: the routes in order on their own
// loopback origins, the secure route through the DoH answer and a TLS listener, 401, 429,
// rate_limited and every route down.
#include <QtTest>

#include "backend_fixture.h"
#include "dev_feedback.h"
#include "backend/doh_resolver.h"
#include "support/report_sender.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

using S = SendAttemptStatus;

// Reduces a snapshot to its statuses in route order, so a test can compare the whole list at once;
// error texts are checked apart.
QList<S> statuses(const SendSnapshot& s)
{
    QList<S> out;
    for (const SendAttempt& a : s) out << a.status;
    return out;
}

}

// Snapshots here list five attempts in a fixed order: primary, backup, proxy, the secure route and
// Telegram. Index 3 is therefore the secure route, and the last entry stays pending in these
// tests. A route without a script accepts the report, so a test scripts only those that must
// answer otherwise.
class TestReportSender : public QObject {
    Q_OBJECT

    std::unique_ptr<BackendFixture> m_fixture;
    // Shared by the sender and the DoH resolver, whose settings hold a pointer to it until
    // cleanup() resets them.
    VirtualClock m_clock;
    // Grows with every emission of every send within a test, so a test that sends twice has to
    // clear it in between.
    QList<SendSnapshot> m_snapshots;
    QStringList m_rejected;
    bool m_ended = false;

    DevFeedback& feedback() { return DevFeedback::of(m_fixture->backend()); }

    ReportRoutes routes()
    {
        ReportRoutes r;
        r.origins = {feedback().origin(DevFeedback::primary), feedback().origin(DevFeedback::backup),
                     feedback().origin(DevFeedback::proxy)};
        // Has to agree with the resolver's domain set in init(); otherwise the secure route fails
        // before it sends anything.
        r.secureSite = QStringLiteral("localhost");
        r.extraCaCertificates = m_fixture->backend().caCertificates();
        return r;
    }

    // Builds a sender whose callback and signals are recorded in the members above. Tests hold it
    // in a local variable, so it is destroyed before cleanup() takes the backend away.
    std::unique_ptr<ReportSender> sender(ReportRoutes r)
    {
        auto s = std::make_unique<ReportSender>([this](const QString& token) { m_rejected << token; }, m_clock, std::move(r));
        connect(s.get(), &ReportSender::snapshot, this, [this](const SendSnapshot& list) { m_snapshots << list; });
        connect(s.get(), &ReportSender::ended, this, [this]() { m_ended = true; });
        return s;
    }

    // Sends one report with the token "tok-1" and returns the last snapshot recorded, or an empty
    // list if there was none. Callers index into the result, so an empty one is not expected
    // there.
    SendSnapshot sendOnce(ReportSender& s, const QString& note = QStringLiteral("connection-report [slow/now]"))
    {
        test::waitFor(s.send(QStringLiteral("tok-1"), Json{{"kind", "connection-report"}}, note));
        if (m_snapshots.isEmpty()) return {};
        return m_snapshots.last();
    }

    // Takes down the three web origins and the secure listener; Telegram has no scripted route
    // here.
    void allDown()
    {
        for (auto r : {DevFeedback::primary, DevFeedback::backup, DevFeedback::proxy, DevFeedback::secure})
            feedback().script(r, DevFeedback::down());
    }

private slots:
    void init()
    {
        m_fixture = std::make_unique<BackendFixture>();
        feedback().startOrigins();
        // Points the resolver at the local backend, so "localhost" is looked up through its
        // /dns-query route and leads to the port of the TLS listener. The extra CA certificates
        // are those of that backend.
        DohSettings d;
        d.resolvers = {m_fixture->baseUrl() + QStringLiteral("/dns-query")};
        d.domain = QStringLiteral("localhost");
        d.port = feedback().securePort();
        d.stepTimeoutMs = 5000;
        d.extraCaCertificates = m_fixture->backend().caCertificates();
        d.clock = &m_clock;
        // These settings are static and outlast the test object's members, hence the reset in
        // cleanup().
        DohResolver::setSettings(d);
        m_snapshots.clear();
        m_rejected.clear();
        m_ended = false;
    }
    void cleanup()
    {
        // The settings name the fixture's address, so they are reset before the fixture is
        // destroyed.
        DohResolver::resetSettings();
        m_fixture.reset();
    }

    // Three snapshots: all pending, primary trying, primary done; the rest stay pending.
    void primaryAccepts()
    {
        auto s = sender(routes());
        sendOnce(*s);
        QCOMPARE(m_snapshots.size(), 3);
        QCOMPARE(statuses(m_snapshots[0]), (QList<S>{S::pending, S::pending, S::pending, S::pending, S::pending}));
        QCOMPARE(statuses(m_snapshots[1]), (QList<S>{S::trying, S::pending, S::pending, S::pending, S::pending}));
        QCOMPARE(statuses(m_snapshots[2]), (QList<S>{S::succeeded, S::pending, S::pending, S::pending, S::pending}));
        QVERIFY(m_ended);
        QCOMPARE(feedback().reports.size(), 1);
        const DevFeedback::Report& r = feedback().reports.first();
        QCOMPARE(r.route, DevFeedback::primary);
        QCOMPARE(r.authorization, QStringLiteral("Bearer tok-1"));
        // Compared byte for byte, which also fixes the order: note first, then diagnostics.
        QCOMPARE(jsonBytes(r.body), QByteArray(R"({"note":"connection-report [slow/now]","diagnostics":{"kind":"connection-report"}})"));
    }

    // 401 from two origins: the callback once, both routes "HTTP 401", the third delivers.
    void rejectedTokenIsReportedOnce()
    {
        feedback().script(DevFeedback::primary, DevFeedback::status(401, Json{{"error", "unauthorized"}}));
        feedback().script(DevFeedback::backup, DevFeedback::status(401));
        auto s = sender(routes());
        const SendSnapshot last = sendOnce(*s, {});
        QCOMPARE(m_rejected, QStringList{QStringLiteral("tok-1")});
        QCOMPARE(statuses(last), (QList<S>{S::failed, S::failed, S::succeeded, S::pending, S::pending}));
        QCOMPARE(last[0].error, std::optional<QString>(QStringLiteral("HTTP 401")));
        QCOMPARE(last[1].error, std::optional<QString>(QStringLiteral("HTTP 401")));
        QCOMPARE(feedback().reports.last().route, DevFeedback::proxy);
        // An empty note leaves the member out of the body altogether rather than sending an empty
        // string.
        QCOMPARE(jsonBytes(feedback().reports.last().body), QByteArray(R"({"diagnostics":{"kind":"connection-report"}})"));
    }

    void answersEndTheRoute_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<int>("endStatus");  // SendAttemptStatus of the primary route
        QTest::addColumn<QString>("error");  // its error; "*" any text not starting with "HTTP "
        QTest::addColumn<bool>("goesOn");    // the backup route was tried
        // For a rate limit the error text holds only the seconds to wait: a retry_after of 30
        // gives "30", and a missing one gives "0". The send stops there, so the backup route stays
        // pending.
        QTest::newRow("429 with seconds") << 429 << R"({"retry_after":30})" << int(S::rateLimited) << "30" << false;
        QTest::newRow("429 without seconds") << 429 << "{}" << int(S::rateLimited) << "0" << false;
        // The error text alone marks a rate limit, whatever the status code, here 403. "soon" is
        // not a number, so the wait falls back to 0.
        QTest::newRow("rate_limited text") << 403 << R"({"error":"rate_limited","retry_after":"soon"})" << int(S::rateLimited) << "0" << false;
        QTest::newRow("404") << 404 << "{}" << int(S::failed) << "HTTP 404" << true;
        // Unlike 404, this is not shown as an HTTP status but as some other short text, and the
        // next route is still tried.
        QTest::newRow("503 is a failure") << 503 << "{}" << int(S::failed) << "*" << true;
    }
    void answersEndTheRoute()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(int, endStatus);
        QFETCH(QString, error);
        QFETCH(bool, goesOn);
        feedback().script(DevFeedback::primary, DevFeedback::status(status, parseJson(body)));
        auto s = sender(routes());
        const SendSnapshot last = sendOnce(*s);
        QVERIFY(m_ended);
        QCOMPARE(int(last[0].status), endStatus);
        // Checked first because the lines below dereference the error.
        QVERIFY(last[0].error.has_value());
        if (error == QLatin1String("*")) {
            QVERIFY2(!last[0].error->startsWith(QStringLiteral("HTTP ")), qPrintable(*last[0].error));
            QVERIFY(last[0].error->size() <= 80);
        } else {
            QCOMPARE(*last[0].error, error);
        }
        // The backup has no script and would accept, so it has succeeded if it was tried and is
        // pending if it was not.
        QCOMPARE(last[1].status, goesOn ? S::succeeded : S::pending);
        // None of these rows is a 401, and no other answer may report the token as rejected.
        QVERIFY(m_rejected.isEmpty());
    }

    // Every origin and the secure listener down: four failures, Telegram left pending.
    void allRoutesDown()
    {
        allDown();
        auto s = sender(routes());
        const SendSnapshot last = sendOnce(*s);
        QVERIFY(m_ended);
        QCOMPARE(statuses(last), (QList<S>{S::failed, S::failed, S::failed, S::failed, S::pending}));
        for (int i = 0; i < 4; ++i) QVERIFY(last[i].error && !last[i].error->isEmpty() && last[i].error->size() <= 80);
        QVERIFY(feedback().reports.isEmpty());
        // One snapshot to start, then trying and failed per route.
        QCOMPARE(m_snapshots.size(), 9);
    }

    // The web origins down: the report goes through the DoH answer to the TLS listener.
    void secureRouteDelivers()
    {
        for (auto r : {DevFeedback::primary, DevFeedback::backup, DevFeedback::proxy}) feedback().script(r, DevFeedback::down());
        auto s = sender(routes());
        const SendSnapshot last = sendOnce(*s);
        QCOMPARE(statuses(last), (QList<S>{S::failed, S::failed, S::failed, S::succeeded, S::pending}));
        QCOMPARE(feedback().reports.size(), 1);
        QCOMPARE(feedback().reports.first().route, DevFeedback::secure);
        QCOMPARE(feedback().reports.first().authorization, QStringLiteral("Bearer tok-1"));
    }

    void secureRouteRejected()
    {
        for (auto r : {DevFeedback::primary, DevFeedback::backup, DevFeedback::proxy}) feedback().script(r, DevFeedback::down());
        feedback().script(DevFeedback::secure, DevFeedback::status(401));
        auto s = sender(routes());
        const SendSnapshot last = sendOnce(*s);
        QCOMPARE(last[3].status, S::failed);
        QCOMPARE(last[3].error, std::optional<QString>(QStringLiteral("HTTP 401")));
        // A 401 on the secure route reports the token just as one from a web origin does.
        QCOMPARE(m_rejected, QStringList{QStringLiteral("tok-1")});
    }

    // The token goes over the secure route only to the service's own site: a resolver
    // setting that names another site fails the route before anything is sent.
    void secureRouteKeepsTheTokenFromOtherSites()
    {
        for (auto r : {DevFeedback::primary, DevFeedback::backup, DevFeedback::proxy}) feedback().script(r, DevFeedback::down());
        ReportRoutes r = routes();
        // No longer the "localhost" that the resolver settings name, so the two disagree.
        r.secureSite = QStringLiteral("trevalune.app");
        auto s = sender(r);
        const SendSnapshot last = sendOnce(*s);
        QCOMPARE(last[3].status, S::failed);
        QVERIFY(feedback().reports.isEmpty());
        // The mismatch is found before the DoH lookup, so not even a query goes out.
        QVERIFY(m_fixture->backend().requestsTo(QStringLiteral("/dns-query")).isEmpty());
    }

    // A listener that goes away stops the sender at its next emission: nothing is posted.
    void cancelStopsAtTheNextEmission()
    {
        auto s = sender(routes());
        ReportSender* raw = s.get();
        // Connected after the recorder in sender(), and Qt calls slots in the order of connection:
        // the first snapshot is recorded, then the send is cancelled.
        connect(raw, &ReportSender::snapshot, raw, [raw]() { raw->cancel(); });
        sendOnce(*s);
        QCOMPARE(m_snapshots.size(), 1);
        // A cancelled send does not emit ended().
        QVERIFY(!m_ended);
        QVERIFY(feedback().reports.isEmpty());
    }

    // A second send starts from all pending, with its own rejection flag.
    void sendTwice()
    {
        feedback().script(DevFeedback::primary, DevFeedback::status(401));
        auto s = sender(routes());
        sendOnce(*s);
        // Cleared so that first() below is the opening snapshot of the second send.
        m_snapshots.clear();
        sendOnce(*s);
        QCOMPARE(statuses(m_snapshots.first()), (QList<S>{S::pending, S::pending, S::pending, S::pending, S::pending}));
        // The primary answers 401 both times, and each send reports the token once: 1 + 1 = 2.
        QCOMPARE(m_rejected.size(), 2);
    }
};

QTEST_GUILESS_MAIN(TestReportSender)
#include "test_report_sender.moc"
