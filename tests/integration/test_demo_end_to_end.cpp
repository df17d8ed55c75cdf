#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSslConfiguration>
#include <QTest>
#include <signal.h>

#include "app_driver.h"
#include "platform/registry.h"
#include "core/json.h"
#include "platform/sealed_file_store.h"
#include "wait_for.h"

using namespace platform::registry;

namespace {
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
class DemoEndToEndTest : public QObject, AppDriver {
    Q_OBJECT

    // GET of the trace page, through the HTTP proxy at the port when one is given.
    QByteArray trace(int proxyPort, QString* error)
    {
        QNetworkAccessManager nam;
        nam.setProxy(proxyPort > 0 ? QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), quint16(proxyPort))
                                   : QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkRequest request(QUrl(backendEnv().value("TREVALUNE_DEV_TRACE_URL")));
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setCaCertificates(QSslCertificate::fromPath(backendEnv().value("TREVALUNE_DEV_CA")));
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

    // The proxy-mode setting as the settings screen stores it, in the app's own store.
    void storeProxyModeOn()
    {
        const QString dataDir = path("local/Trevalune");
        QVERIFY(QDir().mkpath(dataDir));
        SealedFileStore store(dataDir + QStringLiteral("/secure_store.json"),
                              std::make_unique<KeyFileProvider>(dataDir + QStringLiteral("/secure_store.key")));
        test::waitFor(store.write(QStringLiteral("proxy_mode_enabled_v1"), QStringLiteral("1")));
    }

    // Starts both programs and signs in on the window as a person would.
    void signInWithTheDemoAccount()
    {
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        signIn();
        if (QTest::currentTestFailed()) return;
        // The demo account has no first name: the greeting names the user.
        QVERIFY2(waitFor(names::home::greetingLine, "visible", true, 10000), why());
        QCOMPARE(textOf(names::home::greetingLine).section(QStringLiteral(", "), -1), QStringLiteral("demo"));
    }

private slots:
    void initTestCase() { requireAutomation(); }
    void init() { begin(); }
    void cleanup() { end(); }

    // The driver clicks only what a person could click, and says when it cannot act.
    void automationActsOnlyAsAPersonCould()
    {
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startApp());
        QVERIFY2(waitFor(names::signIn::usernameField, "visible", true, 30000), why());
        // Empty fields are checked on the tap: the press answers with the field's message.
        QVERIFY2(click(names::signIn::signInButton), why());
        QVERIFY2(waitFor(names::signIn::usernameError, "text", "Минимум 3 символа", 5000), why());
        QVERIFY2(!click(names::home::connectButton), "clicked the hidden home screen's button");
        QVERIFY(!ok(ask({{"op", "get"}, {"object", "noSuchObject"}, {"property", "text"}})));
        QVERIFY(!set(names::signIn::usernameField, "noSuchProperty", "x"));
        QVERIFY(!ok(ask({{"op", "fly"}, {"object", names::signIn::usernameField.data()}})));
        QVERIFY(reach(names::home::statusArea, "kind", Json::array({"connected"}), 200).is_null());
        QVERIFY(get(names::signIn::signInScreen, "visible") == Json(true));
        // The gate makes only the screen it shows: the home screen is not there, or hidden.
        const Json home = get(names::home::homeScreen, "visible");
        QVERIFY2(home.is_null() || home == Json(false), home.dump().c_str());
        QVERIFY(!ok(ask({{"op", "click"}, {"object", "signOutButton"}})));
    }

    void connectsInProxyModeAndRestores()
    {
        // The user's own proxy settings, which the client must give back.
        {
            Key key;
            QCOMPARE(Key::create(Root::CurrentUser, internetSettingsKey(), access::AllAccess, key), status::Success);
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
        QVERIFY2(waitFor(names::home::proxyModeBadge, "visible", true, 10000), why());
        QCOMPARE(textOf(names::home::statusLine), QStringLiteral("Не подключено"));
        // The backend takes signed requests once the device is registered after the sign-in.
        QVERIFY2(QTest::qWaitFor([&] { return deviceRegistered(); }, 30000), why());

        // Connect: the button turns into a green "Отключить" (the theme's green that white text reads on) over the channel's name.
        QCOMPARE(textOf(names::home::connectButton), QStringLiteral("Подключить"));
        QVERIFY2(click(names::home::connectButton), why());
        QVERIFY2(connectOutcome(120000) == QStringLiteral("connected"), why());
        QCOMPARE(textOf(names::home::connectButton), QStringLiteral("Отключить"));
        QCOMPARE(textForm(get(names::home::connectButton, "fill")), QStringLiteral("#2e7d32"));
        // The channel's name follows once the selector has been read.
        QString title;
        const bool named = QTest::qWaitFor(
            [&] {
                title = textOf(names::home::statusLine);
                return title.startsWith(QStringLiteral("Подключено через «")) && title.endsWith(QStringLiteral("»"));
            },
            15000);
        QVERIFY2(named, qPrintable(title));
        {
            const Json badge = ask({{"op", "get"}, {"object", names::home::proxyModeBadge.data()}, {"property", "visible"}});
            QVERIFY2(ok(badge) && badge["value"] == Json(true), badge.dump().c_str());
        }
        // The uptime runs.
        const QString uptime = textOf(names::home::uptimeLine);
        QVERIFY2(uptime.startsWith(QStringLiteral("00:00:")), qPrintable(uptime));
        QVERIFY2(QTest::qWaitFor([&] { return textOf(names::home::uptimeLine) != uptime; }, 10000), qPrintable(uptime));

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
                backendOut += backend().readAllStandardOutput();
                return backendOut.contains("telemetry: vpn_connect_ok");
            },
            45000, [this](QEventLoop& loop) { connect(&backend(), &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit); });
        QVERIFY2(reported, backendOut.constData());

        // The engine dies: the red snack bar says so, and the user's settings come back.
        for (const qint64 pid : engines) ::kill(pid_t(pid), SIGKILL);
        QVERIFY2(waitFor(names::home::homeSnack, "shown", true, 30000), why());
        QCOMPARE(textOf(names::home::homeSnackText), QStringLiteral("ВПН отключился сам — защита сейчас не работает. Нажмите «Подключить», чтобы включить снова."));
        QVERIFY(get(names::home::homeSnack, "alert") == Json(true));
        QCOMPARE(textForm(get(names::home::homeSnack, "fill")), QStringLiteral("#c11a2a"));
        QVERIFY2(waitFor(names::home::statusArea, "kind", "disconnected", 30000), why());
        QCOMPARE(textOf(names::home::connectButton), QStringLiteral("Подключить"));
        QCOMPARE(proxyValues(), before);

        // Connect again, then disconnect: the user's settings come back and the engine is gone.
        QVERIFY2(click(names::home::connectButton), why());
        QVERIFY2(connectOutcome(120000) == QStringLiteral("connected"), why());
        QVERIFY2(proxyValues().contains(QStringLiteral("ProxyEnable=1")), qPrintable(proxyValues().join(", ")));
        QVERIFY2(click(names::home::connectButton), why());
        QVERIFY2(waitFor(names::home::statusLine, "text", "Не подключено", 60000), why());
        QCOMPARE(proxyValues(), before);
        QVERIFY2(QTest::qWaitFor([&] { return enginePids().isEmpty(); }, 15000), "the engine stand-in is still running");

        // And the app closes cleanly, leaving nothing behind.
        QVERIFY(ok(ask({{"op", "quit"}})));
        QVERIFY2(app().waitForFinished(30000), "the app did not quit");
        QVERIFY2(app().exitStatus() == QProcess::NormalExit && app().exitCode() == 0, qPrintable(appOutput()));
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
        QVERIFY2(click(names::home::profileCard), why());
        QVERIFY2(waitFor(names::home::profileTile_("countries"), "visible", true, 15000), why());
        QVERIFY2(waitFor(names::home::profilePicker, "position", 1, 15000), why());
        // Scrolled to the end, where the countries profile is.
        const double listEnd = get(names::home::profilePickerList, "contentHeight").get<double>() - get(names::home::profilePickerList, "height").get<double>();
        if (listEnd > 0) QVERIFY(set(names::home::profilePickerList, "contentY", listEnd));
        QVERIFY2(click(names::home::profileTile_("countries")), why());
        QVERIFY2(waitFor(names::home::profilePicker, "visible", false, 15000), why());
        QVERIFY2(waitFor(names::home::countryRow, "visible", true, 15000), qPrintable(textOf(names::home::profileCardTitle) + QLatin1Char(' ') + why()));

        QVERIFY2(click(names::home::connectButton), why());
        QVERIFY2(connectOutcome(120000) == QLatin1String("connected"), why());

        // The row lists the bundle's countries with the one the engine runs picked.
        QVERIFY2(waitFor(names::home::country_(1), "visible", true, 30000), why());
        const QString first = textForm(get(names::home::countryRow, "picked"));
        const QString target = textOf(names::home::countryTag_(1)) == first ? textOf(names::home::countryTag_(0)) : textOf(names::home::countryTag_(1));
        QVERIFY2(!target.isEmpty() && target != first, qPrintable(first));
        QVERIFY2(click(textOf(names::home::countryTag_(1)) == target ? names::home::country_(1) : names::home::country_(0)), why());
        QVERIFY2(waitFor(names::home::countryRow, "picked", toStd(target), 30000), why());
        // Still the same connection: no reconnect, one engine.
        QCOMPARE(textForm(get(names::home::statusArea, "kind")), QStringLiteral("connected"));
        QCOMPARE(enginePids().size(), 1);

        QVERIFY2(click(names::home::connectButton), why());
        QVERIFY2(waitFor(names::home::statusArea, "kind", "disconnected", 60000), why());
    }
};

QTEST_GUILESS_MAIN(DemoEndToEndTest)
#include "test_demo_end_to_end.moc"
