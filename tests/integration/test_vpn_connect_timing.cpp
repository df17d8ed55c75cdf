// How long a connect takes on loopback, from the press to "connected", on the real clock:
// local backend, engine stand-in in proxy mode, trace page through the proxy. A
// measurement, not a check: it runs only with TREVALUNE_BENCH=1 and prints the median.
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>

#include "auth_test_env.h"
#include "engine_test_support.h"
#include "platform/platform.h"
#include "services/singbox_process_platform.h"
#include "services/vpn_service.h"
#include "services/wintun_cleaner.h"

class TestVpnConnectTiming : public QObject {
    Q_OBJECT

private slots:
    void connectToConnectedMedian()
    {
        if (qEnvironmentVariable("TREVALUNE_BENCH") != QLatin1String("1")) QSKIP("a measurement: set TREVALUNE_BENCH=1");
        // Declared first so that it is destroyed last: the directory is removed only after the
        // service, engine and storage have gone.
        QTemporaryDir dir;
        qputenv("LOCALAPPDATA", dir.path().toUtf8());
        qputenv("TREVALUNE_TOOLS_DIR", TREVALUNE_BIN_DIR);
        qputenv("TREVALUNE_STANDIN_ROOT", dir.filePath(QStringLiteral("standin")).toUtf8());
        platform::setStandInRoot(dir.filePath(QStringLiteral("standin")));
        WintunCleaner::resetForTests(QStringLiteral(TREVALUNE_BIN_DIR));

        BackendFixture fixture;
        qputenv("TREVALUNE_DEV_BACKEND", fixture.baseUrl().toUtf8());
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        AuthServiceOptions authOptions;
        authOptions.extraCaCertificates = fixture.clientOptions().extraCaCertificates;
        AuthService auth(storage, host, Clock::system(), authOptions);
        test::waitFor(auth.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password")));
        // Written before the service is built and bootstrapped, so that it comes up in proxy mode.
        test::waitFor(storage.writeProxyMode(true));

        // The same port goes to the engine and into controlApiBase below. The two must agree, or
        // the service would look for the control API where the engine does not listen.
        const quint16 control = enginetest::freePort();
        SingboxProcessPlatform engine(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), Clock::system(),
                                      QStringLiteral("127.0.0.1:%1").arg(control));
        // A made-up name containing the port, so that it does not match an engine belonging to
        // someone else on the machine.
        engine.setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(control));
        VpnServiceOptions options = VpnServiceOptions::defaults();
        // The trace page comes from the local backend, which keeps outside network delays out of
        // the figures.
        options.traceUrl = fixture.baseUrl() + QStringLiteral("/cdn-cgi/trace");
        options.extraCaCertificates = fixture.clientOptions().extraCaCertificates;
        options.preferredProxyPort = enginetest::freePort();
        options.controlApiBase = QStringLiteral("http://127.0.0.1:%1").arg(control);
        VpnService vpn(auth, host, storage, engine, nullptr, nullptr, Clock::system(), options);
        test::waitFor(vpn.bootstrap());

        QList<qint64> times;
        for (int i = 0; i < 7; ++i) {
            QElapsedTimer t;
            t.start();
            test::waitFor(vpn.connect());
            // Read before the check and the log output, so neither counts towards the time.
            const qint64 ms = t.elapsed();
            QVERIFY2(vpn.status() == VpnStatus::connected, qPrintable(vpn.lastConnectAttemptLog().join('\n')));
            times << ms;
            if (i == 0)
                for (const QString& line : vpn.lastConnectAttemptLog()) qInfo().noquote() << line;
            // Each round has to start disconnected, or the next one would not measure a full
            // connect; this teardown is outside the timed span.
            test::waitFor(vpn.disconnect());
        }
        // Sorting puts the median in the middle: with seven rounds, 7 / 2 = 3 picks the fourth
        // smallest, so one slow first round does not shift it much.
        std::sort(times.begin(), times.end());
        qInfo().noquote() << "connect → connected, ms:" << times << "median" << times[times.size() / 2];
        qunsetenv("TREVALUNE_DEV_BACKEND");
    }
};

QTEST_GUILESS_MAIN(TestVpnConnectTiming)
#include "test_vpn_connect_timing.moc"
