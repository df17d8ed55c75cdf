#include "app_driver.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>
#include <QTimer>
#include <signal.h>

#include "app_process_env.h"
#include "core/dev_override.h"
#include "lock_port.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "platform/sealed_file_store.h"
#include "wait_for.h"

using namespace platform::registry;

namespace {
const QString kBin = QStringLiteral(TREVALUNE_BIN_DIR);
}

bool AppDriver::waitUntil(const std::function<bool()>& done, int ms, const std::function<void(QEventLoop&)>& watch)
{
    if (done()) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer again;
    QObject::connect(&again, &QTimer::timeout, &loop, &QEventLoop::quit);
    again.start(100);
    if (watch) watch(loop);
    deadline.start(ms);
    while (!done() && deadline.isActive()) loop.exec();
    return done();
}

void AppDriver::stop(QProcess& p)
{
    if (p.state() == QProcess::NotRunning) return;
    p.terminate();
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

QString AppDriver::program(const char* name)
{
    return kBin + QLatin1Char('/') + QLatin1String(name);
}

void AppDriver::requirePrograms()
{
    for (const char* name : {"devbackend", "trevalune", "sing-box"}) QVERIFY2(QFileInfo(program(name)).isExecutable(), name);
}

void AppDriver::requireAutomation()
{
    if (!DevOverride::compiledIn())
        QSKIP("built without TREVALUNE_DEV_OVERRIDE: the app neither reaches the local backend nor takes automation");
    requirePrograms();
}

QString AppDriver::internetSettingsKey()
{
    return QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
}

QStringList AppDriver::proxyValues()
{
    QStringList out;
    Key key;
    if (Key::open(Root::CurrentUser, internetSettingsKey(), access::Read, key) != status::Success) return {QStringLiteral("no key")};
    for (const QString& name : {QStringLiteral("ProxyEnable"), QStringLiteral("ProxyServer"), QStringLiteral("ProxyOverride")}) {
        Value v;
        if (key.query(name, v) == status::Success)
            out << name + QLatin1Char('=') + (v.isNumber() ? QString::number(v.number) : v.text);
    }
    return out;
}

void AppDriver::begin()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    platform::setStandInRoot(path("standin"));
}

void AppDriver::end()
{
    // A test that failed half-way asks the app to quit first, so it stops its engine.
    if (m_app.state() != QProcess::NotRunning && ok(ask({{"op", "quit"}}))) m_app.waitForFinished(30000);
    if (m_link) m_link->abort();
    m_link = nullptr;
    m_server.close();
    stop(m_app);
    stop(m_backend);
    for (const qint64 pid : enginePids()) ::kill(pid_t(pid), SIGKILL);
    platform::setStandInRoot({});
    m_backendEnv.clear();
}

QString AppDriver::appOutput()
{
    // Kept, not only read: every check's message asks for it, and a failure must still show
    // what came before the checks that passed. No more bytes are kept than the characters
    // shown can take (four bytes at most each).
    constexpr qsizetype kShown = 6000;
    m_appOutput += m_app.readAllStandardError();
    if (m_appOutput.size() > 4 * kShown) m_appOutput.remove(0, m_appOutput.size() - 4 * kShown);
    return QString::fromUtf8(m_appOutput).right(kShown);
}

bool AppDriver::startBackend(const QStringList& extraArgs)
{
    m_backend.setProcessChannelMode(QProcess::SeparateChannels);
    m_backend.start(program("devbackend"),
                    QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state-dir"), path("backend")} + extraArgs);
    // It prints its base address once the state folder is written.
    const bool up = waitUntil([this] { return m_backend.canReadLine() || m_backend.state() == QProcess::NotRunning; }, 30000,
                              [this](QEventLoop& loop) {
                                  QObject::connect(&m_backend, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
                                  QObject::connect(&m_backend, &QProcess::finished, &loop, &QEventLoop::quit);
                              });
    if (!up || m_backend.state() == QProcess::NotRunning) {
        qWarning().noquote() << "devbackend:" << m_backend.readAllStandardError();
        return false;
    }
    QFile env(path("backend/env"));
    if (!env.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& line : env.readAll().split('\n')) {
        const qsizetype eq = line.indexOf('=');
        if (eq > 0) m_backendEnv.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
    }
    return m_backendEnv.contains("TREVALUNE_DEV_BACKEND") && m_backendEnv.contains("TREVALUNE_DEV_CA")
        && m_backendEnv.contains("TREVALUNE_DEV_SIGNING_KEYS") && m_backendEnv.contains("TREVALUNE_DEV_TRACE_URL");
}

QProcessEnvironment AppDriver::appEnvironment(const QMap<QString, QString>& extraEnv) const
{
    auto env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys())
        if (name.startsWith(QLatin1String("TREVALUNE_"))) env.remove(name);
    for (auto it = m_backendEnv.cbegin(); it != m_backendEnv.cend(); ++it) env.insert(it.key(), it.value());
    env = test::appProcessEnvironment(QDir(m_dir->path()), test::freeLockPort(), env);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (auto it = extraEnv.cbegin(); it != extraEnv.cend(); ++it) env.insert(it.key(), it.value());
    for (const QString& dir : {path("local"), path("home")}) QDir().mkpath(dir);
    return env;
}

bool AppDriver::startApp(const QMap<QString, QString>& extraEnv)
{
    const QProcessEnvironment env = appEnvironment(extraEnv);

    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(path("automation.sock"))) return false;
    m_app.setProcessEnvironment(env);
    m_app.setProcessChannelMode(QProcess::SeparateChannels);
    m_app.start(program("trevalune"), {QStringLiteral("--automation"), m_server.fullServerName()});
    waitUntil([this] { return m_server.hasPendingConnections() || m_app.state() == QProcess::NotRunning; }, 60000,
              [this](QEventLoop& loop) {
                  QObject::connect(&m_server, &QLocalServer::newConnection, &loop, &QEventLoop::quit);
                  QObject::connect(&m_app, &QProcess::finished, &loop, &QEventLoop::quit);
              });
    m_link = m_server.nextPendingConnection();
    if (!m_link) qWarning().noquote() << "the app did not connect:" << appOutput();
    return m_link != nullptr;
}

void AppDriver::killApp()
{
    if (m_app.state() != QProcess::NotRunning) {
        ::kill(pid_t(m_app.processId()), SIGKILL);
        m_app.waitForFinished(15000);
    }
    if (m_link) m_link->abort();
    m_link = nullptr;
    m_server.close();
}

Json AppDriver::ask(const Json& request, int answerMs)
{
    if (!m_link || m_link->state() != QLocalSocket::ConnectedState) return Json::object();
    m_link->write(jsonBytes(request) + '\n');
    m_link->flush();
    waitUntil([this] { return m_link->canReadLine() || m_link->state() != QLocalSocket::ConnectedState; }, answerMs,
              [this](QEventLoop& loop) {
                  QObject::connect(m_link, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
                  QObject::connect(m_link, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
              });
    if (!m_link->canReadLine()) return Json::object();
    try {
        return parseJson(m_link->readLine());
    } catch (const Json::exception&) {
        return Json::object();
    }
}

Json AppDriver::get(const ObjectName& object, const char* property)
{
    const Json a = ask({{"op", "get"}, {"object", object.data()}, {"property", property}});
    return ok(a) ? a["value"] : Json();
}

bool AppDriver::set(const ObjectName& object, const char* property, const Json& value)
{
    return ok(ask({{"op", "set"}, {"object", object.data()}, {"property", property}, {"value", value}}));
}

bool AppDriver::click(const ObjectName& object)
{
    return ok(ask({{"op", "click"}, {"object", object.data()}}));
}

bool AppDriver::invoke(const ObjectName& object, const char* method, const QString& arg)
{
    Json r{{"op", "invoke"}, {"object", object.data()}, {"method", method}};
    if (!arg.isEmpty()) r["arg"] = toStd(arg);
    return ok(ask(r));
}

Json AppDriver::reach(const ObjectName& object, const char* property, const Json& oneOf, int ms)
{
    const Json a = ask({{"op", "wait"}, {"object", object.data()}, {"property", property}, {"oneOf", oneOf}, {"timeoutMs", ms}}, ms + 15000);
    return ok(a) ? a["value"] : Json();
}

bool AppDriver::waitFor(const ObjectName& object, const char* property, const Json& value, int ms)
{
    return reach(object, property, Json::array({value}), ms) == value;
}

QString AppDriver::connectOutcome(int ms)
{
    return textForm(reach(names::home::statusArea, "kind",
                          Json::array({"connected", "noInternet", "error", "systemProxy", "admin", "tls", "proxyFallback"}), ms));
}

QByteArray AppDriver::why()
{
    // The status line carries the connection's error text.
    const QString text = QStringLiteral("status \"%1\" (%2), sign-in \"%3\"\n%4")
                             .arg(textOf(names::home::statusLine), textForm(get(names::home::statusArea, "kind")),
                                  textOf(names::signIn::signInErrorLine), appOutput());
    return text.toUtf8();
}

QString AppDriver::textForm(const Json& j)
{
    return j.is_string() ? toQString(j.get<std::string>()) : toQString(j.dump());
}

QList<qint64> AppDriver::enginePids() const
{
    QList<qint64> pids;
    const QString engine = QFileInfo(program("sing-box")).canonicalFilePath();
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        const qint64 pid = it.fileName().toLongLong(&numeric);
        if (!numeric) continue;
        if (QFileInfo(it.filePath() + QStringLiteral("/exe")).canonicalFilePath() != engine) continue;
        QFile cmdline(it.filePath() + QStringLiteral("/cmdline"));
        if (cmdline.open(QIODevice::ReadOnly) && cmdline.readAll().contains(m_dir->path().toUtf8())) pids << pid;
    }
    return pids;
}

QString AppDriver::runningConfig() const
{
    QFile file(path("local/Trevalune/config/current.json"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void AppDriver::signIn()
{
    QVERIFY2(waitFor(names::signIn::usernameField, "visible", true, 30000), why());
    QVERIFY(set(names::signIn::usernameField, "text", "demo@trevalune.test"));
    QVERIFY(set(names::signIn::passwordField, "text", "demo-password"));
    QVERIFY2(click(names::signIn::signInButton), why());
    QVERIFY2(waitFor(names::home::homeScreen, "visible", true, 30000), why());
    // A fresh installation shows what is new first; the sheet is closed as a person would.
    QVERIFY2(waitFor(names::home::whatsNewSheet, "opened", true, 10000), why());
    QVERIFY2(click(names::home::whatsNewOk), why());
    QVERIFY2(waitFor(names::home::whatsNewSheet, "visible", false, 10000), why());
}

void AppDriver::openSettingsAt(const ObjectName& part)
{
    QVERIFY2(click(names::home::settingsButton), why());
    QVERIFY2(waitFor(names::settings::settingsScreen, "visible", true, 10000), why());
    QVERIFY2(waitFor(names::window::navigator, "busy", false, 10000), why());
    const Json y = get(part, "y");
    QVERIFY2(y.is_number(), why());
    QVERIFY(set(names::settings::settingsList, "contentY", y.get<double>() - 16));
}

bool AppDriver::deviceRegistered() const
{
    const QString dataDir = path("local/Trevalune");
    if (!QFileInfo::exists(dataDir + QStringLiteral("/secure_store.key"))) return false;
    SealedFileStore store(dataDir + QStringLiteral("/secure_store.json"),
                          std::make_unique<KeyFileProvider>(dataDir + QStringLiteral("/secure_store.key")));
    try {
        const std::optional<QString> mark = test::waitFor(store.read(QStringLiteral("device_registered_v1")));
        return mark && !mark->isEmpty();
    } catch (const std::exception&) {
        return false;
    }
}

void AppDriver::chooseProxyMode()
{
    openSettingsAt(names::settings::connectionTiles);
    if (QTest::currentTestFailed()) return;
    QVERIFY2(click(names::settings::settingsProxySwitch), why());
    QVERIFY2(waitFor(names::settings::settingsProxySwitch, "checked", true, 10000), why());
    QVERIFY2(click(names::settings::backButton), why());
    QVERIFY2(waitFor(names::home::homeScreen, "visible", true, 10000), why());
    QVERIFY2(waitFor(names::window::navigator, "busy", false, 10000), why());
}
