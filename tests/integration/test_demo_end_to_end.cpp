#include <QDir>
#include <QDirIterator>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <signal.h>

#include "app_process_env.h"
#include "lock_port.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "core/dev_override.h"
#include "core/json.h"
#include "platform/sealed_file_store.h"
#include "wait_for.h"

using namespace platform::registry;

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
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

// ProxyEnable, ProxyServer and ProxyOverride of the current user, as "name=value" lines.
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

// The "ip=" line of a trace page.
QString traceIp(const QByteArray& page)
{
    for (const QByteArray& line : page.split('\n'))
        if (line.startsWith("ip=")) return QString::fromUtf8(line.mid(3)).trimmed();
    return {};
}
}

// The demo as the README promises it: the local backend, the real app offscreen with its
// engine stand-in beside it, sign in, proxy mode, connect, and back.
class DemoEndToEndTest : public QObject {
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
        const QString text = QStringLiteral("status \"%1\" (%2), sign-in \"%3\"\n%4")
                                 .arg(textOf("statusLine"), textForm(get("statusArea", "kind")), textOf("signInErrorLine"), appOutput());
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

    // GET of the trace page, through the HTTP proxy at the port when one is given.
    QByteArray trace(int proxyPort, QString* error)
    {
        QNetworkAccessManager nam;
        nam.setProxy(proxyPort > 0 ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(proxyPort))
                                   : QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkRequest request(QUrl(m_backendEnv.value("TREVALUNE_DEV_TRACE_URL")));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(m_backendEnv.value("TREVALUNE_DEV_CA")));
        request.setSslConfiguration(tls);
        request.setTransferTimeout(20000);
        QNetworkReply* reply = nam.get(request);
        waitUntil([reply] { return reply->isFinished(); }, 30000,
                  [reply](QEventLoop& loop) { connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit); });
        const QByteArray body = reply->isFinished() && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
        if (error) *error = reply->isFinished() ? reply->errorString() : QStringLiteral("no answer");
        reply->abort();
        reply->deleteLater();
        return body;
    }

    // The listening port of the engine's local proxy entrance in the configuration it runs.
    int configuredProxyPort() const
    {
        QFile file(path("local/Trevalune/config/current.json"));
        if (!file.open(QIODevice::ReadOnly)) return -1;
        try {
            const Json config = parseJson(file.readAll());
            for (const Json& in : config.value("inbounds", Json::array())) {
                const QString type = jsonString(in, "type");
                if (type == QLatin1String("mixed") || type == QLatin1String("http")) return in.value("listen_port", -1);
            }
        } catch (const Json::exception& e) {
            qWarning() << "current.json:" << e.what();
        }
        return -1;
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

    // The proxy-mode setting as the settings screen stores it, in the app's own store.
    void storeProxyModeOn()
    {
        const QString dataDir = path("local/Trevalune");
        QVERIFY(QDir().mkpath(dataDir));
        SealedFileStore store(dataDir + QStringLiteral("/secure_store.json"),
                              std::make_unique<KeyFileProvider>(dataDir + QStringLiteral("/secure_store.key")));
        test::waitFor(store.write(QStringLiteral("proxy_mode_enabled_v1"), QStringLiteral("1")));
    }

    // Whether the app has stored its device registration (its signed requests are known then).
    bool deviceRegistered()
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
        // The demo account has no first name: the greeting names the user.
        QVERIFY2(waitFor("greetingLine", "visible", true, 10000), why());
        QCOMPARE(textOf("greetingLine").section(QStringLiteral(", "), -1), QStringLiteral("demo"));
    }

    // Until the connection ends one way or another: the status line's kind.
    QString connectOutcome(int ms)
    {
        return textForm(reach("statusArea", "kind",
                              Json::array({"connected", "noInternet", "error", "systemProxy", "admin", "tls", "proxyFallback"}), ms));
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

    // The driver clicks only what a person could click, and says when it cannot act.
    void automationActsOnlyAsAPersonCould()
    {
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        QVERIFY2(waitFor("usernameField", "visible", true, 30000), why());
        QVERIFY2(!click("signInButton"), "clicked a sign-in button disabled by empty fields");
        QVERIFY2(!click("connectButton"), "clicked the hidden home screen's button");
        QVERIFY(!ok(ask({{"op", "get"}, {"object", "noSuchObject"}, {"property", "text"}})));
        QVERIFY(!set("usernameField", "noSuchProperty", "x"));
        QVERIFY(!ok(ask({{"op", "fly"}, {"object", "usernameField"}})));
        QVERIFY(reach("statusArea", "kind", Json::array({"connected"}), 200).is_null());
        QVERIFY(get("signInScreen", "visible") == Json(true));
        // The gate makes only the screen it shows: the home screen is not there, or hidden.
        const Json home = get("homeScreen", "visible");
        QVERIFY2(home.is_null() || home == Json(false), home.dump().c_str());
        QVERIFY(!ok(ask({{"op", "click"}, {"object", "signOutButton"}})));
    }

    void connectsInProxyModeAndRestores()
    {
        // The user's own proxy settings, which the client must give back.
        {
            Key key;
            QCOMPARE(Key::create(Root::CurrentUser, kSettings, access::AllAccess, key), status::Success);
            QCOMPARE(key.set(QStringLiteral("ProxyEnable"), Value::dword(0)), status::Success);
            QCOMPARE(key.set(QStringLiteral("ProxyServer"), Value::sz(QStringLiteral("proxy.corp.test:3128"))), status::Success);
            QCOMPARE(key.set(QStringLiteral("ProxyOverride"), Value::sz(QStringLiteral("<local>"))), status::Success);
        }
        const QStringList before = proxyValues();

        // Proxy mode was switched on earlier (the settings screen stores it).
        storeProxyModeOn();
        if (QTest::currentTestFailed()) return;
        signInWithTheDemoAccount();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(waitFor("proxyModeBadge", "visible", true, 10000), why());
        QCOMPARE(textOf("statusLine"), QStringLiteral("Не подключено"));
        // The backend takes signed requests once the device is registered after the sign-in.
        QVERIFY2(QTest::qWaitFor([&] { return deviceRegistered(); }, 30000), why());

        // Connect: the button turns into a green "Отключить" over the channel's name.
        QCOMPARE(textOf("connectButton"), QStringLiteral("Подключить"));
        QVERIFY2(click("connectButton"), why());
        QVERIFY2(connectOutcome(120000) == QStringLiteral("connected"), why());
        QCOMPARE(textOf("connectButton"), QStringLiteral("Отключить"));
        QCOMPARE(textForm(get("connectButton", "fill")), QStringLiteral("#4caf50"));
        // The channel's name follows once the selector has been read.
        QString title;
        const bool named = QTest::qWaitFor(
            [&] {
                title = textOf("statusLine");
                return title.startsWith(QStringLiteral("Подключено через «")) && title.endsWith(QStringLiteral("»"));
            },
            15000);
        QVERIFY2(named, qPrintable(title));
        {
            const Json badge = ask({{"op", "get"}, {"object", "proxyModeBadge"}, {"property", "visible"}});
            QVERIFY2(ok(badge) && badge["value"] == Json(true), badge.dump().c_str());
        }
        // The uptime runs.
        const QString uptime = textOf("uptimeLine");
        QVERIFY2(uptime.startsWith(QStringLiteral("00:00:")), qPrintable(uptime));
        QVERIFY2(QTest::qWaitFor([&] { return textOf("uptimeLine") != uptime; }, 10000), qPrintable(uptime));

        // One engine stand-in runs, and the system proxy points at its local entrance.
        const QList<qint64> engines = enginePids();
        QCOMPARE(engines.size(), 1);
        const int port = configuredProxyPort();
        QVERIFY2(port > 0, "no local proxy entrance in the running configuration");
        const QStringList during = proxyValues();
        QVERIFY2(during.contains(QStringLiteral("ProxyEnable=1")), qPrintable(during.join(", ")));
        QVERIFY2(during.contains(QStringLiteral("ProxyServer=127.0.0.1:%1").arg(port)), qPrintable(during.join(", ")));

        // Directly the trace page sees this machine; through the proxy it sees the stand-in's address.
        QString error;
        QCOMPARE(traceIp(trace(0, &error)), QStringLiteral("127.0.0.1"));
        const QByteArray page = trace(port, &error);
        QVERIFY2(!page.isEmpty(), qPrintable(error));
        QCOMPARE(traceIp(page), QStringLiteral("127.0.0.2"));

        // The connect reaches the backend's telemetry with the next batch (sent every 30 s).
        QByteArray backendOut;
        const bool reported = waitUntil(
            [&] {
                backendOut += m_backend.readAllStandardOutput();
                return backendOut.contains("telemetry: vpn_connect_ok");
            },
            45000, [this](QEventLoop& loop) { connect(&m_backend, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit); });
        QVERIFY2(reported, backendOut.constData());

        // The engine dies: the red snack bar says so, and the user's settings come back.
        for (const qint64 pid : engines) ::kill(pid_t(pid), SIGKILL);
        QVERIFY2(waitFor("homeSnack", "shown", true, 30000), why());
        QCOMPARE(textOf("homeSnackText"), QStringLiteral("ВПН отключился сам — защита сейчас не работает. Нажмите «Подключить», чтобы включить снова."));
        QVERIFY(get("homeSnack", "alert") == Json(true));
        QCOMPARE(textForm(get("homeSnack", "color")), QStringLiteral("#c11a2a"));
        QVERIFY2(waitFor("statusArea", "kind", "disconnected", 30000), why());
        QCOMPARE(textOf("connectButton"), QStringLiteral("Подключить"));
        QCOMPARE(proxyValues(), before);

        // Connect again, then disconnect: the user's settings come back and the engine is gone.
        QVERIFY2(click("connectButton"), why());
        QVERIFY2(connectOutcome(120000) == QStringLiteral("connected"), why());
        QVERIFY2(proxyValues().contains(QStringLiteral("ProxyEnable=1")), qPrintable(proxyValues().join(", ")));
        QVERIFY2(click("connectButton"), why());
        QVERIFY2(waitFor("statusLine", "text", "Не подключено", 60000), why());
        QCOMPARE(proxyValues(), before);
        QVERIFY2(QTest::qWaitFor([&] { return enginePids().isEmpty(); }, 15000), "the engine stand-in is still running");

        // And the app closes cleanly, leaving nothing behind.
        QVERIFY(ok(ask({{"op", "quit"}})));
        QVERIFY2(m_app.waitForFinished(30000), "the app did not quit");
        QVERIFY2(m_app.exitStatus() == QProcess::NormalExit && m_app.exitCode() == 0, qPrintable(appOutput()));
        QVERIFY(enginePids().isEmpty());
        QCOMPARE(proxyValues(), before);
    }

    // In the countries profile the country row switches the running engine's exit.
    void switchesTheCountryWhileConnected()
    {
        storeProxyModeOn();
        if (QTest::currentTestFailed()) return;
        signInWithTheDemoAccount();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(click("profileCard"), why());
        QVERIFY2(waitFor("profileTile_countries", "visible", true, 15000), why());
        QVERIFY2(waitFor("profilePicker", "position", 1, 15000), why());
        // Scrolled to the end, where the countries profile is.
        const double listEnd = get("profilePickerList", "contentHeight").get<double>() - get("profilePickerList", "height").get<double>();
        if (listEnd > 0) QVERIFY(set("profilePickerList", "contentY", listEnd));
        QVERIFY2(click("profileTile_countries"), why());
        QVERIFY2(waitFor("profilePicker", "visible", false, 15000), why());
        QVERIFY2(waitFor("countryRow", "visible", true, 15000), qPrintable(textOf("profileCardTitle") + QLatin1Char(' ') + why()));

        QVERIFY2(click("connectButton"), why());
        QVERIFY2(connectOutcome(120000) == QLatin1String("connected"), why());

        // The row lists the bundle's countries with the one the engine runs picked.
        QVERIFY2(waitFor("country_1", "visible", true, 30000), why());
        const QString first = textForm(get("countryRow", "picked"));
        const QString target = textOf("countryTag_1") == first ? textOf("countryTag_0") : textOf("countryTag_1");
        QVERIFY2(!target.isEmpty() && target != first, qPrintable(first));
        QVERIFY2(click(textOf("countryTag_1") == target ? "country_1" : "country_0"), why());
        QVERIFY2(waitFor("countryRow", "picked", toStd(target), 30000), why());
        // Still the same connection: no reconnect, one engine.
        QCOMPARE(textForm(get("statusArea", "kind")), QStringLiteral("connected"));
        QCOMPARE(enginePids().size(), 1);

        QVERIFY2(click("connectButton"), why());
        QVERIFY2(waitFor("statusArea", "kind", "disconnected", 60000), why());
    }
};

QTEST_GUILESS_MAIN(DemoEndToEndTest)
#include "test_demo_end_to_end.moc"
