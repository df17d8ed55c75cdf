// The real app ended from outside: told by the system to end while connected in proxy mode
// it quits the way "Выйти" does, giving back the user's proxy and stopping its engine;
// killed in the middle of a connect, its next start ends the engine it left behind.
#include <QProcess>
#include <QTcpServer>
#include <QTest>
#include <signal.h>

#include "app_driver.h"
#include "net/http_client.h"
#include "platform/registry.h"
#include "wait_for.h"

using namespace platform::registry;

class AppEndsTest : public QObject, AppDriver {
    Q_OBJECT

    QStringList setUserProxy()
    {
        Key key;
        Key::create(Root::CurrentUser, internetSettingsKey(), access::AllAccess, key);
        key.set(QStringLiteral("ProxyEnable"), Value::dword(0));
        key.set(QStringLiteral("ProxyServer"), Value::sz(QStringLiteral("proxy.corp.test:3128")));
        return proxyValues();
    }
    static bool portFree(quint16 port)
    {
        QTcpServer probe;
        return probe.listen(QHostAddress::LocalHost, port);
    }
    // The engine's control interface answers (with any status) once its start is over, so
    // every line of its start has been written.
    static bool engineControlAnswers()
    {
        HttpClientOptions options;
        options.validateStatus = [](int) { return true; };
        options.responseType = ResponseType::bytes;
        options.connectTimeoutMs = 2000;
        options.receiveTimeoutMs = 2000;
        auto ask = [](HttpClientOptions o) -> QCoro::Task<bool> {
            HttpClient client(o);
            try {
                co_await client.get(QStringLiteral("http://127.0.0.1:9090/version"));
                co_return true;
            } catch (const HttpError&) {
                co_return false;
            }
        };
        return test::waitFor(ask(options));
    }
    // The engine listens on fixed local ports that other clients on this machine may hold
    // for a while (bounded).
    static bool enginePortsFree()
    {
        return waitUntil([] { return portFree(9090) && portFree(2080); }, 90000);
    }
    // Signed in, proxy mode on, the engine's ports free, the connect button pressed.
    void pressConnect()
    {
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        signIn();
        if (QTest::currentTestFailed()) return;
        chooseProxyMode();
        if (QTest::currentTestFailed()) return;
        QVERIFY(enginePortsFree());
        QVERIFY2(click(names::home::connectButton), why());
    }

private slots:
    void initTestCase() { requireAutomation(); }
    void init() { begin(); }
    void cleanup() { end(); }

    void toldToEndWhileConnectedItQuitsCleanly()
    {
        const QStringList before = setUserProxy();
        pressConnect();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(connectOutcome(120000) == QLatin1String("connected"), why());
        QVERIFY2(proxyValues().contains(QStringLiteral("ProxyEnable=1")), qPrintable(proxyValues().join(", ")));
        QCOMPARE(enginePids().size(), 1);

        QCOMPARE(::kill(pid_t(app().processId()), SIGTERM), 0);
        QVERIFY2(waitUntil([this] { return app().state() == QProcess::NotRunning; }, 30000,
                           [this](QEventLoop& loop) { connect(&app(), &QProcess::finished, &loop, &QEventLoop::quit); }),
                 "the app did not quit");
        QVERIFY2(app().exitStatus() == QProcess::NormalExit && app().exitCode() == 0, qPrintable(appOutput()));
        QCOMPARE(proxyValues(), before);
        QVERIFY(enginePids().isEmpty());
    }

    void killedDuringAConnectItsEngineEndsAtTheNextStart()
    {
        const QStringList before = setUserProxy();
        pressConnect();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(waitUntil([this] { return !enginePids().isEmpty(); }, 120000), why());
        // Held still from the engine's spawn on, so the connect goes no further; killed once the
        // engine has written its start. An engine writing into the pipe of a dead client dies
        // of SIGPIPE, as the real one does: what it writes before the kill decides nothing.
        QCOMPARE(::kill(pid_t(app().processId()), SIGSTOP), 0);
        QVERIFY2(test::waitUntil([] { return engineControlAnswers(); }, 60000, 50), "the engine did not finish its start");
        killApp();
        // The engine outlived its client.
        QCOMPARE(enginePids().size(), 1);

        QVERIFY(startApp());
        QVERIFY2(waitUntil([this] { return enginePids().isEmpty(); }, 60000), "the engine of the killed run still runs");
        // A process leaves /proc's view of its program before its sockets close: an exiting
        // engine with a large address space (a sanitizer build) holds its port a while longer.
        QVERIFY2(waitUntil([] { return portFree(9090); }, 15000), "the killed run's engine still holds its port");
        QVERIFY2(waitUntil([&] { return proxyValues() == before; }, 30000), qPrintable(proxyValues().join(", ")));
        // Ended without a connect of its own.
        QVERIFY2(waitFor(names::home::statusArea, "kind", "disconnected", 30000), why());
    }
};

QTEST_GUILESS_MAIN(AppEndsTest)
#include "test_app_ends.moc"
