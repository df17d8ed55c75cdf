// Connect to connected on loopback, in real time: the local backend in this process, the
// engine stand-in as the engine, proxy mode. Prints the connect time beside the waits the
// connect prescribes (every sleep it asks of the clock) and the unavoidable work (one fresh
// HTTPS request to the backend, engine start until its control port listens, one trace
// request through the engine's proxy). app_bench measures the real client against these.
//   connect_bench BIN_DIR
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>

#include "dev_backend.h"
#include "net/http_client.h"
#include "platform/platform.h"
#include "platform/secure_store.h"
#include "account/auth_service.h"
#include "backend/backend_host.h"
#include "connection/connection_history_service.h"
#include "storage/singbox_paths.h"
#include "engines/singbox_runner.h"
#include "storage/storage_service.h"
#include "connection/vpn_service.h"
#include "core/async.h"

namespace {

// Keeps the secrets of the run in a map that ends with the process, so the bench leaves nothing in
// the platform's own store. No method suspends, so storage adds no waiting of its own to the
// measured connect.
class MemoryStore final : public SecureStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        // QMap::value() gives an empty string for a missing key, so the check is what keeps an
        // absent entry apart from one stored empty.
        if (!m_values.contains(key)) co_return std::nullopt;
        co_return m_values.value(key);
    }
    QCoro::Task<> write(QString key, QString value) override
    {
        m_values.insert(key, value);
        co_return;
    }
    QCoro::Task<> remove(QString key) override
    {
        m_values.remove(key);
        co_return;
    }
    QCoro::Task<QStringList> keys() override { co_return m_values.keys(); }

private:
    QMap<QString, QString> m_values;
};

// The system clock, adding up the sleeps asked of it.
class RecordingClock final : public Clock {
public:
    QDateTime nowUtc() const override { return Clock::system().nowUtc(); }
    qint64 monotonicMs() const override { return Clock::system().monotonicMs(); }
    QCoro::Task<> sleep(qint64 ms) override
    {
        // Adds the requested length at the moment of the call, not the time that really passed.
        // Two overlapping sleeps of 100 ms count as 200, and timers made by createTimer() are not
        // counted.
        slept += ms;
        return Clock::system().sleep(ms);
    }
    std::unique_ptr<ClockTimer> createTimer() override { return Clock::system().createTimer(); }
    qint64 slept = 0;
};

// Port 0 lets the system choose. The listening socket closes on return, which leaves the number
// free for the engine to bind.
quint16 freePort()
{
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

// Runs a nested event loop instead of blocking the thread, because the backend, the services and
// their coroutines live on this same thread and would stand still during a plain sleep.
void waitMs(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool portOpen(quint16 port)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    return s.waitForConnected(50);
}

// Runs the event loop until the task is done, then hands back its result. T may be void, since a
// void function may return a void expression.
template<typename T>
T await(QCoro::Task<T>&& task)
{
    return QCoro::waitFor(std::move(task));
}

// Builds a new client for each call, inside the timed span, so the figure includes setting up the
// connection. An exception gives -1; any positive status counts as an answer, so a 404 is timed
// like a 200.
qint64 timedGet(HttpClientOptions o, const QString& url)
{
    QElapsedTimer t;
    t.start();
    // Options and URL are taken by value, so the coroutine frame owns its copies while it is
    // suspended.
    auto run = [](HttpClientOptions opts, QString u) -> QCoro::Task<int> {
        HttpClient client(opts);
        try {
            co_return (co_await client.get(u)).status;
        } catch (...) {
            co_return -1;
        }
    };
    const int status = await(run(o, url));
    return status > 0 ? t.elapsed() : -1;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: connect_bench BIN_DIR\n");
        return 2;
    }
    const QString binDir = QString::fromLocal8Bit(argv[1]);
    // Declared ahead of the backend, the services and the engine, so it is destroyed after them
    // and the directory outlives their use of it.
    QTemporaryDir dir;
    qputenv("LOCALAPPDATA", dir.path().toUtf8());
    qputenv("TREVALUNE_STANDIN_ROOT", dir.filePath("standin").toUtf8());
    qputenv("TREVALUNE_TOOLS_DIR", binDir.toUtf8());
    platform::setStandInRoot(dir.filePath("standin"));

    DevBackend backend;
    backend.start(0);
    qputenv("TREVALUNE_DEV_BACKEND", backend.baseUrl().toUtf8());
    const QString caPath = dir.filePath("ca.pem");
    QFile ca(caPath);
    if (!ca.open(QIODevice::WriteOnly)) return 1;
    ca.write(backend.caPem());
    // Closing flushes the buffered certificate, so the file is complete before its path is
    // published through the environment.
    ca.close();
    qputenv("TREVALUNE_DEV_CA", caPath.toUtf8());

    RecordingClock clock;
    MemoryStore store;
    StorageService storage(store, clock);
    BackendHost host(storage, clock);
    AuthServiceOptions authOptions;
    authOptions.endpoints.ipEchoUrl = backend.baseUrl() + QStringLiteral("/ip-echo");
    AuthService auth(storage, host, clock, authOptions);
    await(auth.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password")));
    // The result of signIn() is not looked at; a user being present afterwards is the test of
    // success.
    if (!auth.user()) {
        std::fprintf(stderr, "the demo account did not sign in\n");
        return 1;
    }
    await(storage.writeProxyMode(true));

    // The same port goes to the engine runner, to controlApiBase and to the later probes, and
    // these must agree.
    const quint16 controlPort = freePort();
    SingboxRunner engine(binDir + QStringLiteral("/sing-box"), clock, QStringLiteral("127.0.0.1:%1").arg(controlPort));
    ConnectionHistoryService history(storage, clock);
    VpnServiceOptions options = VpnServiceOptions::defaults();
    options.traceUrl = backend.baseUrl() + QStringLiteral("/cdn-cgi/trace");
    options.preferredProxyPort = freePort();
    options.controlApiBase = QStringLiteral("http://127.0.0.1:%1").arg(controlPort);
    // Fixed answers stand in for looking at the machine, so its real network state does not enter
    // through these callbacks.
    options.singboxAvailable = [] { return true; };
    options.connectionKinds = [] { return QStringList{QStringLiteral("wifi")}; };
    VpnServiceDeps deps{.auth = auth, .host = host, .storage = storage, .mainEngine = engine, .clock = clock};
    deps.history = &history;
    deps.networkKind = [] { return QStringLiteral("wifi"); };
    // Constructed last and so destroyed first, while the history it points to and the engine
    // passed to it still exist.
    VpnService vpn(std::move(deps), options);
    // Connected before bootstrap() and connect(), so that no observation from the engine goes by
    // without a receiver.
    QObject::connect(&engine, &SingboxRunner::observation, &vpn, &VpnService::onSingboxObservation);
    await(vpn.bootstrap());

    // Drops the sleeps of sign-in and bootstrap; only those asked for during the connect are to
    // count.
    clock.slept = 0;
    QElapsedTimer t;
    t.start();
    // Started detached so that the loop below can watch the state and give up after 30 seconds.
    // Its waitMs(1) also runs the event loop that moves the connect forward, and limits the
    // precision to about a millisecond.
    startDetached(vpn.connect(), QStringLiteral("bench connect"));
    while (vpn.state().status != VpnStatus::connected && t.elapsed() < 30000) waitMs(1);
    const qint64 connectMs = t.elapsed();
    // Read at once, before the later steps can add sleeps of their own.
    const qint64 waitsMs = clock.slept;
    if (vpn.state().status != VpnStatus::connected) {
        std::fprintf(stderr, "not connected: %s\n", qPrintable(vpn.state().errorMessage.value_or(QString())));
        return 1;
    }

    HttpClientOptions direct;
    direct.connectTimeoutMs = direct.receiveTimeoutMs = 5000;
    direct.responseType = ResponseType::bytes;
    HttpClientOptions viaProxy = direct;
    // Uses the port reported by the connected state, not options.preferredProxyPort, which is only
    // the wish passed in.
    viaProxy.proxy = HttpProxyRule::loopback(quint16(*vpn.state().localProxyPort));
    // Lets work queued around the connect run out before the single requests are timed; the pause
    // enters none of the figures.
    waitMs(300);
    const qint64 traceMs = timedGet(viaProxy, options.traceUrl);
    const qint64 fetchMs = timedGet(direct, backend.baseUrl() + QStringLiteral("/health"));

    // The copy is made before the disconnect, so the engine start below does not depend on what
    // happens to the current file.
    const QString configCopy = dir.filePath("engine-config.json");
    QFile::copy(SingboxPaths::currentConfigFile(), configCopy);
    await(vpn.disconnect());
    // The old engine must have stopped listening first, or the probe below would find its port and
    // report a start time near zero.
    for (int k = 0; k < 100 && portOpen(controlPort); ++k) waitMs(50);
    // Engine start until its control port listens, with the configuration of the connect.
    QProcess proc;
    proc.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer e;
    e.start();
    proc.start(binDir + QStringLiteral("/sing-box"), {QStringLiteral("run"), QStringLiteral("-c"), configCopy});
    qint64 engineMs = -1;
    // Ends early if the process could not start or has exited, instead of waiting out the 10
    // seconds.
    while (e.elapsed() < 10000 && proc.state() != QProcess::NotRunning) {
        if (portOpen(controlPort)) {
            engineMs = e.elapsed();
            break;
        }
        waitMs(2);
    }
    if (engineMs < 0)
        std::fprintf(stderr, "engine did not listen: %s\n", proc.readAll().right(400).constData());
    proc.kill();
    proc.waitForFinished(3000);

    const qint64 work = fetchMs + engineMs + traceMs;
    std::printf("connect_ms %lld\n", (long long)connectMs);
    std::printf("prescribed_waits_ms %lld\n", (long long)waitsMs);
    std::printf("unavoidable_work_ms %lld (https request %lld, engine start to listening %lld, trace via proxy %lld)\n",
                (long long)work, (long long)fetchMs, (long long)engineMs, (long long)traceMs);
    // With a connect of 900 ms, waits of 300 and work of 500, the ratio is 900 / 800 = 1.125; the
    // part above 1 is time that neither figure explains.
    std::printf("connect_ratio %.3f (in process: connect / (waits + work))\n", double(connectMs) / double(waitsMs + work));
    return 0;
}
