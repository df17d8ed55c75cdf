#include <QTest>

#include "connection/capture_verifier.h"
#include "core/swallowed.h"
#include "engine_test_support.h"
#include "loopback_http.h"
#include "virtual_clock.h"

// The proof that traffic leaves through the engine: the trace page's address must move
// away from the one before connecting, probe after probe with a pause between, within
// 15 s; through the local proxy port when the engine runs as a proxy.
namespace {
constexpr qint64 kSpeed = 50;
constexpr qint64 kProbePauseMs = 1500;
constexpr qint64 kDeadlineMs = 15000;

// One answer of the trace page: "ip=<address>", or "status:<code>", or "junk".
LoopbackHttp::Reply traceReply(const QString& answer)
{
    if (answer.startsWith(QLatin1String("status:"))) return {answer.mid(7).toInt(), "text/plain", "ip=10.9.9.9\n"};
    if (answer == QLatin1String("junk")) return {200, "text/plain", "fl=1\nh=x\n"};
    return {200, "text/plain", ("fl=1\nip=" + answer + "\nts=1\n").toUtf8()};
}
}

class CaptureVerifierTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { setSwallowedSink(nullptr); }

    void verify_data()
    {
        QTest::addColumn<bool>("viaProxy");
        QTest::addColumn<QString>("pre"); // empty: no address from before
        QTest::addColumn<QStringList>("answers"); // in turn; the last repeats
        QTest::addColumn<bool>("captured");
        QTest::addColumn<int>("probes"); // -1: as many as the 15 s allow
        QTest::addColumn<bool>("unbaselined");
        for (const bool proxy : {false, true}) {
            const char* path = proxy ? "proxy: " : "tunnel: ";
            auto row = [&](const char* name) -> QTestData& { return QTest::newRow((QByteArray(path) + name).constData()); };
            row("moves on the third probe") << proxy << "10.0.0.1" << QStringList{"10.0.0.1", "10.0.0.1", "10.0.0.2"}
                                             << true << 3 << false;
            row("no baseline: the first answer") << proxy << "" << QStringList{"10.0.0.1"} << true << 1 << true;
            row("page errors and junk are no answer") << proxy << "10.0.0.1"
                                                      << QStringList{"status:503", "junk", "10.0.0.7"} << true << 3 << false;
            row("never moves") << proxy << "10.0.0.1" << QStringList{"10.0.0.1"} << false << -1 << false;
            row("never answers") << proxy << "10.0.0.1" << QStringList{"status:502"} << false << -1 << false;
        }
    }
    void verify()
    {
        QFETCH(bool, viaProxy);
        QFETCH(QString, pre);
        QFETCH(QStringList, answers);
        QFETCH(int, probes);
        VirtualClock clock;
        int served = 0;
        LoopbackHttp page(clock, [&](const LoopbackHttp::Request&) {
            return traceReply(answers.at(std::min<int>(served++, answers.size() - 1)));
        });
        QVERIFY(page.port() != 0);
        // Through the proxy the page's host is never looked up here: the proxy fetches it.
        const QString traceUrl = viaProxy ? QStringLiteral("http://trace.invalid/cdn-cgi/trace")
                                          : page.url(QStringLiteral("/cdn-cgi/trace"));
        QStringList log;
        CaptureVerifier verifier(clock, traceUrl, {}, [&log](const QString& line) { log << line; });
        const std::optional<QString> preAddress = pre.isEmpty() ? std::nullopt : std::optional<QString>(pre);
        const qint64 startMs = clock.monotonicMs();
        const auto always = [] { return true; };
        const std::optional<bool> captured = enginetest::drive(
            clock, viaProxy ? verifier.verifyProxy(page.port(), preAddress, always) : verifier.verifyTunnel(preAddress, always),
            kSpeed);
        QVERIFY2(captured.has_value(), "the verify did not end");
        QTEST(*captured, "captured");
        QTEST(verifier.unbaselined(), "unbaselined");
        if (viaProxy) QCOMPARE(page.requests.first().path, QStringLiteral("/cdn-cgi/trace"));

        const QList<LoopbackHttp::Request>& seen = page.requests;
        if (probes >= 0) {
            QCOMPARE(seen.size(), probes);
        } else {
            // Probes until the deadline, then gives up: at most one probe per pause.
            QVERIFY2(seen.size() >= 2 && seen.size() <= kDeadlineMs / kProbePauseMs + 1, qPrintable(log.join('\n')));
            QVERIFY(clock.monotonicMs() - startMs >= kDeadlineMs);
            QVERIFY2(log.last().contains(QStringLiteral("FAILED")), qPrintable(log.last()));
        }
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY2(seen[i].atMs - seen[i - 1].atMs >= kProbePauseMs, qPrintable(QString::number(seen[i].atMs - seen[i - 1].atMs)));
    }

    // Once the attempt is no longer current (a disconnect, a newer connect) the verify
    // stops after the probe under way instead of probing on for the rest of the 15 s.
    void stopsWhenNoLongerCurrent_data()
    {
        QTest::addColumn<bool>("viaProxy");
        QTest::newRow("tunnel") << false;
        QTest::newRow("proxy") << true;
    }
    void stopsWhenNoLongerCurrent()
    {
        QFETCH(bool, viaProxy);
        VirtualClock clock;
        LoopbackHttp page(clock, [](const LoopbackHttp::Request&) { return traceReply(QStringLiteral("10.0.0.1")); });
        const QString traceUrl = viaProxy ? QStringLiteral("http://trace.invalid/cdn-cgi/trace")
                                          : page.url(QStringLiteral("/cdn-cgi/trace"));
        CaptureVerifier verifier(clock, traceUrl, {}, [](const QString&) {});
        const std::optional<QString> pre(QStringLiteral("10.0.0.1"));
        bool current = true;
        page.handler = [&](const LoopbackHttp::Request&) {
            if (page.requests.size() == 2) current = false;
            return traceReply(QStringLiteral("10.0.0.1"));
        };
        const auto stillCurrent = [&current] { return current; };
        const std::optional<bool> captured = enginetest::drive(
            clock, viaProxy ? verifier.verifyProxy(page.port(), pre, stillCurrent) : verifier.verifyTunnel(pre, stillCurrent),
            kSpeed);
        QCOMPARE(captured, std::optional<bool>(false));
        QCOMPARE(page.requests.size(), 2);
        QVERIFY(clock.monotonicMs() < kDeadlineMs);
    }

    // A page out of reach is no address; why it failed is reported.
    void unreachablePageIsReported()
    {
        QStringList lines;
        setSwallowedSink([&lines](const QString& line) { lines << line; });
        VirtualClock clock;
        const quint16 closed = enginetest::freePort();
        CaptureVerifier verifier(clock, QStringLiteral("http://127.0.0.1:%1/cdn-cgi/trace").arg(closed), {}, [](const QString&) {});
        const std::optional<std::optional<QString>> address = enginetest::drive(clock, verifier.externalAddress(), kSpeed);
        QVERIFY(address.has_value());
        QVERIFY(!address->has_value());
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().contains(QStringLiteral("страница адреса не ответила")), qPrintable(lines.first()));
    }
};

QTEST_GUILESS_MAIN(CaptureVerifierTest)
#include "test_capture_verifier.moc"
