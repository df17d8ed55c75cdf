#include "vpn_test_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <algorithm>

#include "platform/platform.h"
#include "windows/wintun_cleaner.h"

void VpnTestEnv::requireEngineStandIn()
{
    qputenv("TREVALUNE_TOOLS_DIR", TREVALUNE_BIN_DIR);
    if (!QFileInfo::exists(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"))) qFatal("the engine stand-in must be built");
}

VpnTestEnv::VpnTestEnv(bool proxyMode)
{
    dir = std::make_unique<QTemporaryDir>();
    // Environment variables belong to the whole process: a second environment alive at the same
    // time would redirect the first one's folders.
    qputenv("LOCALAPPDATA", dir->path().toUtf8());
    // One stand-in root is one computer: the stale-engine kill sees only this test's engines.
    qputenv("TREVALUNE_STANDIN_ROOT", dir->filePath(QStringLiteral("standin")).toUtf8());
    platform::setStandInRoot(dir->filePath(QStringLiteral("standin")));
    WintunCleaner::resetForTests(QStringLiteral(TREVALUNE_BIN_DIR));
    // Both ports are kept in members, so a restarted service uses the same ones.
    controlPort = enginetest::freePort();
    proxyPort = enginetest::freePort();
    env = std::make_unique<AuthTestEnv>();
    env->signInDemo();
    if (!env->auth->user()) qFatal("the demo account did not sign in");
    // Written before startService, so the first bootstrap already runs over the stored mode.
    if (proxyMode) runVoid(env->storage.writeProxyMode(true));
    startService();
}

VpnTestEnv::~VpnTestEnv()
{
    // Every teardown still out (an engine's death, a disconnect) ends before the service goes:
    // a stop resumed into a destroyed service would touch freed memory.
    if (vpn) runVoid(vpn->shutdown());
    // Needs the clock in env, so it has to come before the resets.
    settle(100);
    // The manager was handed the engine, the history and parts of env, so it goes first and env
    // last.
    vpn.reset();
    engine.reset();
    history.reset();
    env.reset();
    qunsetenv("TREVALUNE_STANDIN_ROOT");
}

void VpnTestEnv::startService()
{
    vpn.reset();
    engine.reset();
    history.reset();
    engine = std::make_unique<SingboxRunner>(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), env->clock,
                                                      QStringLiteral("127.0.0.1:%1").arg(controlPort));
    // The port makes the name differ between environments: control port 40123 gives
    // no-such-engine-40123.exe.
    engine->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(controlPort));
    history = std::make_unique<ConnectionHistoryService>(env->storage, env->clock);
    VpnServiceOptions options = VpnServiceOptions::defaults();
    options.traceUrl = env->fixture.baseUrl() + QStringLiteral("/cdn-cgi/trace");
    // The engine's latency test stays on loopback too.
    options.delayTestUrl = options.traceUrl;
    // The trace page is served by the fixture, so the manager gets the same extra certificates as
    // the fixture's own clients.
    options.extraCaCertificates = env->fixture.clientOptions().extraCaCertificates;
    options.preferredProxyPort = proxyPort;
    options.controlApiBase = QStringLiteral("http://127.0.0.1:%1").arg(controlPort);
    // Fixed answers, so the result does not depend on what the machine running the test has
    // installed or is connected to.
    options.singboxAvailable = [] { return true; };
    options.connectionKinds = [] { return QStringList{QStringLiteral("wifi")}; };
    VpnServiceDeps deps{.auth = *env->auth, .host = *env->host, .storage = env->storage, .mainEngine = *engine,
                        .clock = env->clock};
    deps.history = history.get();
    // Reads the member at each call, so a test can change networkKind while the service runs.
    deps.networkKind = [this] { return networkKind; };
    deps.telemetry = [this](const QString& event, const Json& props) { telemetry.append({event, props}); };
    vpn = std::make_unique<VpnService>(std::move(deps), options);
    // Connected before bootstrap, so observations emitted during it reach the manager too.
    QObject::connect(engine.get(), &SingboxRunner::observation, vpn.get(), &VpnService::onSingboxObservation);
    runVoid(vpn->bootstrap());
}

void VpnTestEnv::runVoid(QCoro::Task<>&& task)
{
    if (!enginetest::driveVoid(env->clock, std::move(task), kSpeed)) qFatal("the task did not end in time");
}

bool VpnTestEnv::runUntil(const std::function<bool()>& predicate, int realLimitMs)
{
    QDeadlineTimer deadline(realLimitMs);
    // A new pacer for each wait: real time that passed between two waits is not turned into
    // virtual time.
    ClockPacer pacer(env->clock, kSpeed);
    while (!predicate()) {
        if (deadline.hasExpired()) return false;
        pacer.step();
    }
    return true;
}

void VpnTestEnv::settle(int realMs)
{
    QElapsedTimer t;
    t.start();
    // The limit lies a second above the wanted time, so the predicate ends the wait: settle(300)
    // ends at about 300 ms, well before the deadline at 1300.
    runUntil([&] { return t.elapsed() >= realMs; }, realMs + 1000);
}

void VpnTestEnv::script(const Json& byMode) { env->backend().setProperty("subscriptionScript", jsonText(byMode)); }

DevConnectivity& VpnTestEnv::reports() { return DevConnectivity::of(env->backend()); }

int VpnTestEnv::reportsWith(const char* outcome)
{
    int n = 0;
    for (const auto& r : reports().reports)
        if (jsonString(r.body, "outcome") == QLatin1String(outcome)) ++n;
    return n;
}

bool VpnTestEnv::telemetryHas(const char* event) const
{
    return std::any_of(telemetry.begin(), telemetry.end(), [&](const auto& e) { return e.first == QLatin1String(event); });
}

QString VpnTestEnv::why() const
{
    // Without a verdict or an error the first line reads "- / ", followed by the log.
    return vpn->state().verdictCode.value_or(QStringLiteral("-")) + QStringLiteral(" / ") + vpn->state().errorMessage.value_or(QString())
        + QStringLiteral("\n") + vpn->recentLogTail().join('\n');
}

Json singboxVariants(std::initializer_list<std::pair<const char*, const char*>> list)
{
    Json out = Json::array();
    // The pair ("a", "ok") becomes {"id":"a","engine":"singbox","behaviour":"ok"}.
    for (const auto& [id, behaviour] : list) out.push_back(Json{{"id", id}, {"engine", "singbox"}, {"behaviour", behaviour}});
    return out;
}

bool logHas(const QStringList& lines, const QString& part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); });
}

int logCount(const QStringList& lines, const QString& part)
{
    // Counts lines, not occurrences: a line holding the part twice counts once.
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString& l) { return l.contains(part); }));
}

void restartServiceWith(VpnTestEnv& t, VpnPlatform& mainEngine, VpnPlatform* xray,
                        const std::function<void(VpnServiceOptions&)>& tweak,
                        const std::function<void(VpnServiceDeps&)>& depsTweak)
{
    // Only the manager is replaced. t.engine and t.history stay, and the new manager goes on with
    // the same history.
    t.vpn.reset();
    VpnServiceOptions options = VpnServiceOptions::defaults();
    options.traceUrl = t.env->fixture.baseUrl() + QStringLiteral("/cdn-cgi/trace");
    options.extraCaCertificates = t.env->fixture.clientOptions().extraCaCertificates;
    options.preferredProxyPort = t.proxyPort;
    options.controlApiBase = QStringLiteral("http://127.0.0.1:%1").arg(t.controlPort);
    options.singboxAvailable = [] { return true; };
    options.connectionKinds = [] { return QStringList{QStringLiteral("wifi")}; };
    // Runs after the defaults above are set, so it can override each of them; depsTweak does the
    // same for the collaborators.
    if (tweak) tweak(options);
    VpnTestEnv* self = &t;
    // mainEngine and xray stay the caller's and must outlive t.vpn. Unlike startService, no
    // observation signal is connected here.
    VpnServiceDeps deps{.auth = *t.env->auth, .host = *t.env->host, .storage = t.env->storage, .mainEngine = mainEngine,
                        .clock = t.env->clock};
    deps.xray = xray;
    deps.history = t.history.get();
    deps.networkKind = [self] { return self->networkKind; };
    deps.telemetry = [self](const QString& event, const Json& props) { self->telemetry.append({event, props}); };
    if (depsTweak) depsTweak(deps);
    t.vpn = std::make_unique<VpnService>(std::move(deps), options);
    t.runVoid(t.vpn->bootstrap());
}

QList<int> engineStandInPids(const QString& folder)
{
    QList<int> pids;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool ok = false;
        const int pid = entry.toInt(&ok);
        // Entries of /proc that are not numbers, such as "self", are not process folders.
        if (!ok) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(entry));
        // A process may end between the listing and this open; it is then left out.
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray args = cmdline.readAll();
        // The arguments are separated by zero bytes, so the raw bytes are searched. The folder
        // tells this test's engines from those of tests running beside it.
        if (args.contains(QByteArray(TREVALUNE_BIN_DIR "/sing-box")) && args.contains(folder.toUtf8())) pids << pid;
    }
    return pids;
}
