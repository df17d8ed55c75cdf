#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <signal.h>

#include "app_process_env.h"
#include "lock_port.h"
#include "platform/platform.h"
#include "core/dev_override.h"
#include "core/json.h"

namespace {
const QString kBin = QStringLiteral(TREVALUNE_BIN_DIR);

// Blocks in an event loop until done() holds, a watched signal arrives after which it does,
// or the time is up.
bool waitUntil(const std::function<bool()>& done, int ms, const std::function<void(QEventLoop&)>& watch)
{
    if (done()) return true;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    watch(loop);
    deadline.start(ms);
    while (!done() && deadline.isActive()) loop.exec();
    return done();
}

}

// Split tunnelling on the demo: the real app against the local backend with its engine
// stand-in, driven as a person would through the settings screen and the program picker.
class SplitTunnelDemoTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_backend;
    QProcess m_app;
    QLocalServer m_server;
    QLocalSocket* m_link = nullptr;
    QMap<QString, QString> m_backendEnv;

    QString path(const QString& relative) const { return m_dir->filePath(relative); }

    QString appOutput()
    {
        return QString::fromUtf8(m_app.readAllStandardError()).right(6000);
    }

    // Starts the local backend as the demo script does and reads the env file it writes.
    bool startBackend()
    {
        m_backend.setProcessChannelMode(QProcess::SeparateChannels);
        m_backend.start(kBin + QStringLiteral("/devbackend"),
                        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--state-dir"), path("backend")});
        // It prints its base address once the state folder is written.
        const bool up = waitUntil([this] { return m_backend.canReadLine() || m_backend.state() == QProcess::NotRunning; }, 30000,
                                  [this](QEventLoop& loop) {
                                      connect(&m_backend, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
                                      connect(&m_backend, &QProcess::finished, &loop, &QEventLoop::quit);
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

    // Starts the app with the demo's folders and the backend's override, and takes its
    // automation connection.
    bool startApp()
    {
        auto env = QProcessEnvironment::systemEnvironment();
        for (const QString& name : env.keys())
            if (name.startsWith(QLatin1String("TREVALUNE_"))) env.remove(name);
        for (auto it = m_backendEnv.cbegin(); it != m_backendEnv.cend(); ++it) env.insert(it.key(), it.value());
        env = test::appProcessEnvironment(QDir(m_dir->path()), test::freeLockPort(), env);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        for (const QString& dir : {path("local"), path("home")}) QDir().mkpath(dir);

        m_server.setSocketOptions(QLocalServer::UserAccessOption);
        if (!m_server.listen(path("automation.sock"))) return false;
        m_app.setProcessEnvironment(env);
        m_app.setProcessChannelMode(QProcess::SeparateChannels);
        m_app.start(kBin + QStringLiteral("/trevalune"), {QStringLiteral("--automation"), m_server.fullServerName()});
        waitUntil([this] { return m_server.hasPendingConnections() || m_app.state() == QProcess::NotRunning; }, 60000,
                  [this](QEventLoop& loop) {
                      connect(&m_server, &QLocalServer::newConnection, &loop, &QEventLoop::quit);
                      connect(&m_app, &QProcess::finished, &loop, &QEventLoop::quit);
                  });
        m_link = m_server.nextPendingConnection();
        if (!m_link) qWarning().noquote() << "the app did not connect:" << appOutput();
        return m_link != nullptr;
    }

    // One automation request and its answer; an empty object when none came.
    Json ask(Json request, int answerMs = 15000)
    {
        if (!m_link || m_link->state() != QLocalSocket::ConnectedState) return Json::object();
        m_link->write(jsonBytes(request) + '\n');
        m_link->flush();
        waitUntil([this] { return m_link->canReadLine() || m_link->state() != QLocalSocket::ConnectedState; }, answerMs,
                  [this](QEventLoop& loop) {
                      connect(m_link, &QLocalSocket::readyRead, &loop, &QEventLoop::quit);
                      connect(m_link, &QLocalSocket::disconnected, &loop, &QEventLoop::quit);
                  });
        if (!m_link->canReadLine()) return Json::object();
        try {
            return parseJson(m_link->readLine());
        } catch (const Json::exception&) {
            return Json::object();
        }
    }
    bool ok(const Json& answer) { return answer.is_object() && answer.value("ok", false); }

    Json get(const char* object, const char* property)
    {
        const Json a = ask({{"op", "get"}, {"object", object}, {"property", property}});
        return ok(a) ? a["value"] : Json();
    }
    bool set(const char* object, const char* property, const Json& value)
    {
        return ok(ask({{"op", "set"}, {"object", object}, {"property", property}, {"value", value}}));
    }
    QString textOf(const char* object) { return textForm(get(object, "text")); }
    bool click(const char* object) { return ok(ask({{"op", "click"}, {"object", object}})); }
    // The first of the values the property reaches; null when none within the time.
    Json reach(const char* object, const char* property, const Json& oneOf, int ms)
    {
        const Json a = ask({{"op", "wait"}, {"object", object}, {"property", property}, {"oneOf", oneOf}, {"timeoutMs", ms}},
                           ms + 15000);
        return ok(a) ? a["value"] : Json();
    }
    bool waitFor(const char* object, const char* property, const Json& value, int ms)
    {
        return reach(object, property, Json::array({value}), ms) == value;
    }

    // What the app says went wrong, for failure messages.
    QByteArray why()
    {
        const QString text = QStringLiteral("status \"%1\", error \"%2\", sign-in \"%3\"\n%4")
                                 .arg(textOf("statusLine"), textOf("vpnErrorLine"), textOf("signInErrorLine"), appOutput());
        return text.toUtf8();
    }
    static QString textForm(const Json& j) { return j.is_string() ? toQString(j.get<std::string>()) : toQString(j.dump()); }

    // Engine stand-ins started for this test's folders, still running (not zombies).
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

    void stop(QProcess& p)
    {
        if (p.state() == QProcess::NotRunning) return;
        p.terminate();
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

    // Starts both programs and signs in on the window as a person would.
    void signInWithTheDemoAccount()
    {
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        QVERIFY2(waitFor("usernameField", "visible", true, 30000), why());
        QVERIFY(set("usernameField", "text", "demo@trevalune.test"));
        QVERIFY(set("passwordField", "text", "demo-password"));
        QVERIFY2(click("signInButton"), why());
        QVERIFY2(waitFor("homeScreen", "visible", true, 30000), why());
        // A fresh installation shows what is new first; the sheet is closed as a person would.
        QVERIFY2(waitFor("whatsNewSheet", "opened", true, 10000), why());
        QVERIFY2(click("whatsNewOk"), why());
        QVERIFY2(waitFor("whatsNewSheet", "visible", false, 10000), why());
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

    // The engine configuration the app runs now; empty when none is there.
    QString runningConfig() const
    {
        QFile file(path("local/Trevalune/config/current.json"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Scrolls the settings list so the split-tunnel tile is at its top.
    void revealSplitTunnel()
    {
        const Json section = get("connectionTiles", "y");
        const Json tile = get("splitTunnelTile", "y");
        QVERIFY2(section.is_number() && tile.is_number(), why());
        QVERIFY(set("settingsList", "contentY", section.get<double>() + tile.get<double>() - 16));
    }

    // Searches the open picker and ticks the one program it leaves.
    void tick(const QString& program)
    {
        QVERIFY(set("pickerSearch", "text", toStd(program.left(program.size() - 4))));
        const QByteArray row = ("pick_" + program).toUtf8();
        QVERIFY2(waitFor(row.constData(), "visible", true, 30000), why());
        QVERIFY2(click(row.constData()), why());
        QVERIFY2(waitFor(row.constData(), "checked", true, 5000), why());
    }

private slots:
    void initTestCase()
    {
        if (!DevOverride::compiledIn())
            QSKIP("built without TREVALUNE_DEV_OVERRIDE: the app neither reaches the local backend nor takes automation");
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
        for (const qint64 pid : enginePids()) ::kill(pid_t(pid), SIGKILL);
        platform::setStandInRoot({});
        m_backendEnv.clear();
    }

    void pickedProgramsReachTheNextConnect()
    {
        signInWithTheDemoAccount();
        if (QTest::currentTestFailed()) return;

        // Connected (in proxy mode, which needs no adapter here) before the change.
        chooseProxyMode();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(click("connectButton"), why());
        QVERIFY2(reach("statusArea", "kind", Json::array({"connected", "noInternet", "error", "systemProxy", "admin", "tls", "proxyFallback"}), 120000) == Json("connected"),
                 why() + m_backend.readAllStandardOutput().right(3000) + m_backend.readAllStandardError().right(3000));
        QVERIFY2(!runningConfig().contains("devbackend.exe"), "split tunnelling before it was set");

        // Settings, split tunnelling, only the listed programs through the tunnel.
        QVERIFY2(click("settingsButton"), why());
        QVERIFY2(waitFor("settingsScreen", "visible", true, 10000), why());
        // The push has ended: a moving stack takes no clicks.
        QVERIFY2(waitFor("navigator", "busy", false, 10000), why());
        revealSplitTunnel();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(click("splitTunnelHeader"), why());
        QVERIFY2(waitFor("splitMode_include", "visible", true, 5000), why());
        QVERIFY2(click("splitMode_include"), why());
        QVERIFY2(waitFor("splitPickRunning", "visible", true, 5000), why());
        QVERIFY2(waitFor("reconnectBar", "visible", true, 5000), why());
        QVERIFY2(click("reconnectDismiss"), why());

        // Two running programs from the picker: the backend and this test.
        QVERIFY2(click("splitPickRunning"), why());
        QVERIFY2(waitFor("appPicker", "opened", true, 10000), why());
        QVERIFY2(waitFor("pickerSearch", "visible", true, 60000), why());
        const QString self = QFileInfo(QCoreApplication::applicationFilePath()).fileName() + QStringLiteral(".exe");
        tick(QStringLiteral("devbackend.exe"));
        if (QTest::currentTestFailed()) return;
        tick(self);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(click("pickerDone"), why());
        QVERIFY2(waitFor("splitAppsField", "text", toStd(QStringLiteral("devbackend.exe\n") + self), 10000),
                 qPrintable(textOf("splitAppsField")));

        // The persistent bar offers the reconnect; the new connection carries both names.
        QVERIFY2(waitFor("reconnectBar", "visible", true, 5000), why());
        QCOMPARE(textOf("reconnectBarText"), QStringLiteral("Изменения применятся при следующем подключении."));
        QVERIFY2(click("reconnectAction"), why());
        QVERIFY2(waitFor("reconnectBar", "visible", false, 5000), why());
        const bool applied = QTest::qWaitFor(
            [&] {
                const QString config = runningConfig();
                return config.contains("devbackend.exe") && config.contains(self);
            },
            120000);
        QVERIFY2(applied, qPrintable(runningConfig().left(4000) + why()));
        QVERIFY2(reach("statusArea", "kind", Json::array({"connected", "noInternet", "error", "systemProxy", "admin", "tls", "proxyFallback"}), 120000) == Json("connected"), why());
        const Json config = parseJson(runningConfig().toUtf8());
        bool ruled = false;
        for (const Json& rule : config["route"].value("rules", Json::array())) {
            if (!rule.contains("process_name")) continue;
            const QString names = toQString(rule["process_name"].dump());
            ruled = names.contains("devbackend.exe") && names.contains(self) && rule.value("invert", false);
        }
        QVERIFY2(ruled, qPrintable(runningConfig().left(4000)));

        QVERIFY(ok(ask({{"op", "quit"}})));
        QVERIFY2(m_app.waitForFinished(30000), "the app did not quit");
    }
};

QTEST_GUILESS_MAIN(SplitTunnelDemoTest)
#include "test_split_tunnel_demo.moc"
