// The real app under Xvfb: with a notification-area host (trayer) its tray icon connects
// and disconnects the demo, closing the window hides it, "Выйти" quits with the engine
// stopped and the system proxy given back; without a host, closing the window asks.
#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <signal.h>
#include <unistd.h>

#include "app_process_env.h"
#include "core/dev_override.h"
#include "core/json.h"
#include "lock_port.h"
#include "platform/platform.h"
#include "platform/registry.h"

using namespace platform::registry;

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
const QString kBin = QStringLiteral(TREVALUNE_BIN_DIR);

bool waitUntil(const std::function<bool()>& done, int ms, const std::function<void(QEventLoop&)>& watch)
{
    if (done()) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer again; // for conditions no signal announces (files, other processes)
    QObject::connect(&again, &QTimer::timeout, &loop, &QEventLoop::quit);
    again.start(100);
    watch(loop);
    deadline.start(ms);
    while (!done() && deadline.isActive()) loop.exec();
    return done();
}
void noSignals(QEventLoop&) {}

QStringList proxyValues()
{
    QStringList out;
    Key key;
    if (Key::open(Root::CurrentUser, kSettings, access::Read, key) != status::Success) return {QStringLiteral("no key")};
    for (const QString& name : {QStringLiteral("ProxyEnable"), QStringLiteral("ProxyServer"), QStringLiteral("ProxyOverride")}) {
        Value v;
        if (key.query(name, v) == status::Success)
            out << name + QLatin1Char('=') + (v.isNumber() ? QString::number(v.number) : v.text);
    }
    return out;
}
}

class TrayAppTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_xvfb;
    QProcess m_trayer;
    QProcess m_backend;
    QProcess m_app;
    QLocalServer m_server;
    QLocalSocket* m_link = nullptr;
    QMap<QString, QString> m_backendEnv;
    int m_display = -1;

    QString path(const QString& relative) const { return m_dir->filePath(relative); }
    QString appOutput() { return QString::fromUtf8(m_app.readAllStandardError()).right(6000); }

    // A display number no other server holds, from a range that depends on this process.
    static int freeDisplay()
    {
        const int base = 300 + int(::getpid() % 500);
        for (int i = 0; i < 200; ++i) {
            const int n = base + i;
            if (!QFileInfo::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                && !QFileInfo::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                return n;
        }
        return -1;
    }
    QProcessEnvironment displayEnv() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QStringLiteral(":%1").arg(m_display));
        return env;
    }
    bool startDisplay(bool withTray)
    {
        m_display = freeDisplay();
        if (m_display < 0) return false;
        m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(m_display), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        const QString socket = QStringLiteral("/tmp/.X11-unix/X%1").arg(m_display);
        if (!waitUntil([&] { return QFileInfo::exists(socket) || m_xvfb.state() == QProcess::NotRunning; }, 15000, noSignals)
            || m_xvfb.state() == QProcess::NotRunning)
            return false;
        if (!withTray) return true;
        m_trayer.setProcessEnvironment(displayEnv());
        m_trayer.start(QStringLiteral("trayer"), {});
        // The host is up once its panel window exists.
        return waitUntil(
            [&] {
                QProcess probe;
                probe.setProcessEnvironment(displayEnv());
                probe.start(QStringLiteral("xwininfo"), {"-root", "-children"});
                probe.waitForFinished(5000);
                return probe.readAllStandardOutput().contains("\"panel\": (\"panel\" \"trayer\")");
            },
            15000, noSignals);
    }
    bool startBackend()
    {
        m_backend.start(kBin + QStringLiteral("/devbackend"), {"--port", "0", "--state-dir", path("backend")});
        if (!waitUntil([this] { return m_backend.canReadLine() || m_backend.state() == QProcess::NotRunning; }, 30000,
                       [this](QEventLoop& loop) { connect(&m_backend, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit); }))
            return false;
        QFile env(path("backend/env"));
        if (!env.open(QIODevice::ReadOnly)) return false;
        for (const QByteArray& line : env.readAll().split('\n')) {
            const qsizetype eq = line.indexOf('=');
            if (eq > 0) m_backendEnv.insert(QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1)));
        }
        return m_backendEnv.contains("TREVALUNE_DEV_BACKEND");
    }
    bool startApp()
    {
        auto env = displayEnv();
        for (const QString& name : env.keys())
            if (name.startsWith(QLatin1String("TREVALUNE_"))) env.remove(name);
        for (auto it = m_backendEnv.cbegin(); it != m_backendEnv.cend(); ++it) env.insert(it.key(), it.value());
        env = test::appProcessEnvironment(QDir(m_dir->path()), test::freeLockPort(), env);
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LOGGING_RULES", "qt.qpa.*=false");
        for (const QString& dir : {path("local"), path("home")}) QDir().mkpath(dir);
        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(path("automation.sock"))) return false;
        m_app.setProcessEnvironment(env);
        m_app.start(kBin + QStringLiteral("/trevalune"), {QStringLiteral("--automation"), m_server.fullServerName()});
        waitUntil([this] { return m_server.hasPendingConnections() || m_app.state() == QProcess::NotRunning; }, 60000,
                  [this](QEventLoop& loop) { connect(&m_server, &QLocalServer::newConnection, &loop, &QEventLoop::quit); });
        m_link = m_server.nextPendingConnection();
        if (!m_link) qWarning().noquote() << "the app did not connect:" << appOutput();
        return m_link != nullptr;
    }

    Json ask(const Json& request, int answerMs = 15000)
    {
        if (!m_link || m_link->state() != QLocalSocket::ConnectedState) return Json::object();
        m_link->write(jsonBytes(request) + '\n');
        m_link->flush();
        waitUntil([this] { return m_link->canReadLine() || m_link->state() != QLocalSocket::ConnectedState; }, answerMs,
                  [this](QEventLoop& loop) { connect(m_link, &QLocalSocket::readyRead, &loop, &QEventLoop::quit); });
        if (!m_link->canReadLine()) return Json::object();
        try {
            return parseJson(m_link->readLine());
        } catch (const Json::exception&) {
            return Json::object();
        }
    }
    bool ok(const Json& a) { return a.is_object() && a.value("ok", false); }
    Json get(const char* object, const char* property)
    {
        const Json a = ask({{"op", "get"}, {"object", object}, {"property", property}});
        return ok(a) ? a["value"] : Json();
    }
    bool set(const char* object, const char* property, const Json& value)
    {
        return ok(ask({{"op", "set"}, {"object", object}, {"property", property}, {"value", value}}));
    }
    bool click(const char* object) { return ok(ask({{"op", "click"}, {"object", object}})); }
    bool invoke(const char* object, const char* method, const QString& arg = {})
    {
        Json r{{"op", "invoke"}, {"object", object}, {"method", method}};
        if (!arg.isEmpty()) r["arg"] = toStd(arg);
        return ok(ask(r));
    }
    Json reach(const char* object, const char* property, const Json& oneOf, int ms)
    {
        const Json a = ask({{"op", "wait"}, {"object", object}, {"property", property}, {"oneOf", oneOf}, {"timeoutMs", ms}}, ms + 15000);
        return ok(a) ? a["value"] : Json();
    }
    bool waitFor(const char* object, const char* property, const Json& value, int ms)
    {
        return reach(object, property, Json::array({value}), ms) == value;
    }
    QString textOf(const char* object)
    {
        const Json j = get(object, "text");
        return j.is_string() ? toQString(j.get<std::string>()) : QString();
    }
    QByteArray why() { return (textOf("statusLine") + " / " + textOf("vpnErrorLine") + "\n" + appOutput()).toUtf8(); }

    QList<qint64> enginePids() const
    {
        QList<qint64> pids;
        const QString engine = QFileInfo(kBin + QStringLiteral("/sing-box")).canonicalFilePath();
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
    static void stop(QProcess& p)
    {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }
    QStringList setUserProxy()
    {
        Key key;
        Key::create(Root::CurrentUser, kSettings, access::AllAccess, key);
        key.set(QStringLiteral("ProxyEnable"), Value::dword(0));
        key.set(QStringLiteral("ProxyServer"), Value::sz(QStringLiteral("proxy.corp.test:3128")));
        return proxyValues();
    }
    void signInAndChooseProxyMode()
    {
        QVERIFY2(waitFor("usernameField", "visible", true, 30000), why());
        QVERIFY(set("usernameField", "text", "demo@trevalune.test"));
        QVERIFY(set("passwordField", "text", "demo-password"));
        QVERIFY2(click("signInButton"), why());
        QVERIFY2(waitFor("homeScreen", "visible", true, 30000), why());
        // A fresh installation shows what is new first; the sheet is closed as a person would.
        QVERIFY2(waitFor("whatsNewSheet", "opened", true, 10000), why());
        QVERIFY2(click("whatsNewOk"), why());
        QVERIFY2(waitFor("whatsNewSheet", "visible", false, 10000), why());
        chooseProxyMode();
    }

    // Proxy mode on from the settings screen, as a person would, and back home.
    void chooseProxyMode()
    {
        QVERIFY2(click("settingsButton"), why());
        QVERIFY2(waitFor("settingsScreen", "visible", true, 10000), why());
        QVERIFY2(waitFor("navigator", "busy", false, 10000), why());
        const Json section = get("connectionTiles", "y");
        QVERIFY2(section.is_number(), why());
        QVERIFY(set("settingsList", "contentY", section.get<double>() - 16));
        QVERIFY2(click("settingsProxySwitch"), why());
        QVERIFY2(waitFor("settingsProxySwitch", "checked", true, 10000), why());
        QVERIFY2(click("backButton"), why());
        QVERIFY2(waitFor("homeScreen", "visible", true, 10000), why());
        QVERIFY2(waitFor("navigator", "busy", false, 10000), why());
    }
    // The engine listens on fixed local ports that other clients on this machine may hold
    // for a while; a connect waits until both are free (bounded).
    static bool enginePortsFree()
    {
        return waitUntil(
            [] {
                for (const quint16 port : {quint16(9090), quint16(2080)}) {
                    QTcpServer probe;
                    if (!probe.listen(QHostAddress::LocalHost, port)) return false;
                }
                return true;
            },
            90000, noSignals);
    }
    // Connects by the action; a start that lost the engine's fixed ports to another client on
    // this machine is tried again once they are free (at most three times).
    bool connectBy(const std::function<bool()>& action)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!enginePortsFree() || !action()) return false;
            const Json outcome = reach("statusArea", "kind", Json::array({"connected", "noInternet", "error", "systemProxy", "admin", "tls", "proxyFallback"}), 120000);
            if (outcome == Json("connected")) return true;
            const QString error = textOf("statusLine");
            if (!error.contains(QLatin1String("address already in use"))) {
                qWarning().noquote() << "connect failed:" << error;
                return false;
            }
        }
        return false;
    }
    void expectCleanExit(const QStringList& proxyBefore)
    {
        QVERIFY2(waitUntil([this] { return m_app.state() == QProcess::NotRunning; }, 30000,
                           [this](QEventLoop& loop) { connect(&m_app, &QProcess::finished, &loop, &QEventLoop::quit); }),
                 "the app did not quit");
        QVERIFY2(m_app.exitStatus() == QProcess::NormalExit && m_app.exitCode() == 0, qPrintable(appOutput()));
        QVERIFY(enginePids().isEmpty());
        QCOMPARE(proxyValues(), proxyBefore);
    }

private slots:
    void initTestCase()
    {
        if (!DevOverride::compiledIn()) QSKIP("built without TREVALUNE_DEV_OVERRIDE: the app takes no automation");
        if (QStandardPaths::findExecutable("Xvfb").isEmpty() || QStandardPaths::findExecutable("trayer").isEmpty()
            || QStandardPaths::findExecutable("xwininfo").isEmpty())
            QSKIP("Xvfb, trayer or xwininfo is not installed");
        for (const char* name : {"devbackend", "trevalune", "sing-box"})
            QVERIFY2(QFileInfo(kBin + QLatin1Char('/') + QLatin1String(name)).isExecutable(), name);
    }
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        platform::setStandInRoot(path("standin"));
    }
    void cleanup()
    {
        if (m_app.state() != QProcess::NotRunning && ok(ask({{"op", "quit"}}))) m_app.waitForFinished(30000);
        if (m_link) m_link->abort();
        m_link = nullptr;
        m_server.close();
        stop(m_app);
        stop(m_backend);
        stop(m_trayer);
        stop(m_xvfb);
        for (const qint64 pid : enginePids()) ::kill(pid_t(pid), SIGKILL);
        platform::setStandInRoot({});
        m_backendEnv.clear();
    }

    void theTrayMenuDrivesTheConnectionAndQuitsCleanly()
    {
        const QStringList before = setUserProxy();
        QVERIFY2(startDisplay(true), "no Xvfb display with a tray host");
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        QVERIFY2(waitFor("trayService", "trayActive", true, 15000), why());
        signInAndChooseProxyMode();
        // The local backend publishes 1.1.0: the menu offers it first.
        if (QTest::currentTestFailed()) return;
        QVERIFY2(get("trayService", "menuText") == Json("Обновить до 1.1.0|Подключить|Открыть|Выйти"), get("trayService", "menuText").dump().c_str());

        QVERIFY2(connectBy([this] { return invoke("trayService", "choose", "Подключить"); }), why());
        QVERIFY2(waitFor("trayService", "menuText", "Обновить до 1.1.0|Отключить|Открыть|Выйти", 10000), why());
        QVERIFY2(get("trayService", "toolTip") == Json("Тревалун ВПН — подключено · есть обновление"), get("trayService", "toolTip").dump().c_str());
        QVERIFY(invoke("trayService", "choose", "Отключить"));
        QVERIFY2(waitFor("statusArea", "kind", "disconnected", 60000), why());
        QCOMPARE(proxyValues(), before);
        QVERIFY2(waitUntil([&] { return enginePids().isEmpty(); }, 15000, noSignals), "the engine stand-in is still running");
        QVERIFY2(connectBy([this] { return invoke("trayService", "choose", "Подключить"); }), why());
        QCOMPARE(enginePids().size(), 1);

        // Closing hides the window; the system proxy in use brings the notice once.
        QVERIFY(invoke("mainWindow", "close"));
        QVERIFY2(waitFor("captureNoticeOk", "visible", true, 10000), why());
        QVERIFY2(get("mainWindow", "visible") == Json(true), get("mainWindow", "visible").dump().c_str());
        QVERIFY(click("captureNoticeOk"));
        QVERIFY2(waitFor("mainWindow", "visible", false, 10000), why());
        QCOMPARE(m_app.state(), QProcess::Running);
        QCOMPARE(enginePids().size(), 1);
        QVERIFY(invoke("trayService", "choose", "Открыть"));
        QVERIFY2(waitFor("mainWindow", "visible", true, 10000), why());
        QVERIFY(invoke("mainWindow", "close"));
        QVERIFY2(waitFor("mainWindow", "visible", false, 10000), "the second close asked again");

        QVERIFY(invoke("trayService", "choose", "Выйти"));
        expectCleanExit(before);
    }

    void withoutATrayHostClosingAsks()
    {
        const QStringList before = setUserProxy();
        QVERIFY2(startDisplay(false), "no Xvfb display");
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        QVERIFY2(get("trayService", "trayActive") == Json(false), get("trayService", "trayActive").dump().c_str());
        signInAndChooseProxyMode();
        if (QTest::currentTestFailed()) return;

        // Disconnected: "Свернуть" hides the window.
        QVERIFY(invoke("mainWindow", "close"));
        QVERIFY2(waitFor("closeConfirmText", "visible", true, 10000), why());
        QCOMPARE(textOf("closeConfirmText"), QStringLiteral("Свернуть приложение в фон? Окно вернётся по ярлыку на рабочем столе."));
        QCOMPARE(textOf("closeConfirmQuit"), QStringLiteral("Выйти"));
        QVERIFY(click("closeConfirmHide"));
        QVERIFY2(waitFor("mainWindow", "visible", false, 10000), why());
        QVERIFY(invoke("mainWindow", "show"));
        QVERIFY2(waitFor("mainWindow", "visible", true, 10000), why());

        // Connected: "Выйти и отключить" disconnects and ends the process.
        QVERIFY2(connectBy([this] { return click("connectButton"); }), why());
        QVERIFY(invoke("mainWindow", "close"));
        QVERIFY2(waitFor("closeConfirmQuit", "text", "Выйти и отключить", 10000), why());
        QVERIFY(click("closeConfirmQuit"));
        expectCleanExit(before);
    }
};

QTEST_GUILESS_MAIN(TrayAppTest)
#include "test_tray_app.moc"
