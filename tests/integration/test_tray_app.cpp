// The real app under Xvfb: with a notification-area host (trayer) its tray icon connects
// and disconnects the demo, closing the window hides it, "Выйти" quits with the engine
// stopped and the system proxy given back; without a host, closing the window asks. Its
// event loop may also end with the window still open: the window goes with the UI engine.
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTest>
#include <functional>

#include "app_driver.h"
#include "core/dev_override.h"
#include "core/json.h"
#include "platform/registry.h"

using namespace platform::registry;

class TrayAppTest : public QObject, AppDriver {
    Q_OBJECT
    QProcess m_xvfb;
    QProcess m_trayer;
    int m_display = -1;

    QProcessEnvironment displayEnv() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QStringLiteral(":%1").arg(m_display));
        return env;
    }
    // Xvfb picks a free display itself and names it on its output once clients can connect.
    // It does not reset when its last client leaves: the probes below come and go before
    // the tray host has connected.
    bool startXvfb()
    {
        m_xvfb.start(QStringLiteral("Xvfb"), {"-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
        const bool named = waitUntil([&] { return m_xvfb.canReadLine() || m_xvfb.state() == QProcess::NotRunning; }, 30000,
                                     [&](QEventLoop& loop) {
                                         connect(&m_xvfb, &QProcess::readyReadStandardOutput, &loop, &QEventLoop::quit);
                                         connect(&m_xvfb, &QProcess::finished, &loop, &QEventLoop::quit);
                                     });
        bool number = false;
        if (named && m_xvfb.canReadLine()) m_display = m_xvfb.readLine().trimmed().toInt(&number);
        if (number && m_xvfb.state() == QProcess::Running) return true;
        qWarning().noquote() << "Xvfb did not start:" << m_xvfb.readAllStandardError();
        return false;
    }
    // The host is up once its panel window exists.
    bool startTrayHost()
    {
        m_trayer.setProcessEnvironment(displayEnv());
        m_trayer.start(QStringLiteral("trayer"), {});
        const bool up = waitUntil(
            [&] {
                if (m_trayer.state() == QProcess::NotRunning) return true;
                QProcess probe;
                probe.setProcessEnvironment(displayEnv());
                probe.start(QStringLiteral("xwininfo"), {"-root", "-children"});
                probe.waitForFinished(10000);
                return probe.readAllStandardOutput().contains("\"panel\": (\"panel\" \"trayer\")");
            },
            30000);
        if (up && m_trayer.state() == QProcess::Running) return true;
        qWarning().noquote() << "trayer did not show its panel:" << m_trayer.readAllStandardError();
        return false;
    }
    bool startDisplay(bool withTray) { return startXvfb() && (!withTray || startTrayHost()); }
    // The app on the test's display, as a desktop session starts it.
    bool startAppOnDisplay()
    {
        return startApp({{QStringLiteral("DISPLAY"), QStringLiteral(":%1").arg(m_display)},
                         {QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb")},
                         {QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("qt.qpa.*=false")}});
    }
    QStringList setUserProxy()
    {
        Key key;
        Key::create(Root::CurrentUser, internetSettingsKey(), access::AllAccess, key);
        key.set(QStringLiteral("ProxyEnable"), Value::dword(0));
        key.set(QStringLiteral("ProxyServer"), Value::sz(QStringLiteral("proxy.corp.test:3128")));
        return proxyValues();
    }
    void signInAndChooseProxyMode()
    {
        signIn();
        if (QTest::currentTestFailed()) return;
        chooseProxyMode();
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
            90000);
    }
    // Connects by the action; a start that lost the engine's fixed ports to another client on
    // this machine is tried again once they are free (at most three times).
    bool connectBy(const std::function<bool()>& action)
    {
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!enginePortsFree() || !action()) return false;
            if (connectOutcome(120000) == QLatin1String("connected")) return true;
            const QString error = textOf(names::home::statusLine);
            if (!error.contains(QLatin1String("address already in use"))) {
                qWarning().noquote() << "connect failed:" << error;
                return false;
            }
        }
        return false;
    }
    void expectCleanExit(const QStringList& proxyBefore)
    {
        QVERIFY2(waitUntil([this] { return app().state() == QProcess::NotRunning; }, 30000,
                           [this](QEventLoop& loop) { connect(&app(), &QProcess::finished, &loop, &QEventLoop::quit); }),
                 "the app did not quit");
        QVERIFY2(app().exitStatus() == QProcess::NormalExit && app().exitCode() == 0, qPrintable(appOutput()));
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
        requirePrograms();
    }
    void init() { begin(); }
    void cleanup()
    {
        end();
        stop(m_trayer);
        stop(m_xvfb);
    }

    void theTrayMenuDrivesTheConnectionAndQuitsCleanly()
    {
        const QStringList before = setUserProxy();
        QVERIFY2(startDisplay(true), "no Xvfb display with a tray host");
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startAppOnDisplay());
        QVERIFY2(waitFor(names::tray::trayService, "trayActive", true, 15000), why());
        signInAndChooseProxyMode();
        // The local backend publishes 1.1.0: once the update check after sign-in has answered,
        // the menu offers it first.
        if (QTest::currentTestFailed()) return;
        QVERIFY2(waitFor(names::tray::trayService, "menuText", "Обновить до 1.1.0|Подключить|Открыть|Выйти", 30000), why());

        QVERIFY2(connectBy([this] { return invoke(names::tray::trayService, "choose", "Подключить"); }), why());
        QVERIFY2(waitFor(names::tray::trayService, "menuText", "Обновить до 1.1.0|Отключить|Открыть|Выйти", 10000), why());
        QVERIFY2(get(names::tray::trayService, "toolTip") == Json("Тревалун ВПН — подключено · есть обновление"), get(names::tray::trayService, "toolTip").dump().c_str());
        QVERIFY(invoke(names::tray::trayService, "choose", "Отключить"));
        QVERIFY2(waitFor(names::home::statusArea, "kind", "disconnected", 60000), why());
        QCOMPARE(proxyValues(), before);
        QVERIFY2(waitUntil([&] { return enginePids().isEmpty(); }, 15000), "the engine stand-in is still running");
        QVERIFY2(connectBy([this] { return invoke(names::tray::trayService, "choose", "Подключить"); }), why());
        QCOMPARE(enginePids().size(), 1);

        // Closing hides the window; the system proxy in use brings the notice once.
        QVERIFY(invoke(names::window::mainWindow, "close"));
        QVERIFY2(waitFor(names::captureNotice::captureNoticeOk, "visible", true, 10000), why());
        QVERIFY2(get(names::window::mainWindow, "visible") == Json(true), get(names::window::mainWindow, "visible").dump().c_str());
        QVERIFY(click(names::captureNotice::captureNoticeOk));
        QVERIFY2(waitFor(names::window::mainWindow, "visible", false, 10000), why());
        QCOMPARE(app().state(), QProcess::Running);
        QCOMPARE(enginePids().size(), 1);
        QVERIFY(invoke(names::tray::trayService, "choose", "Открыть"));
        QVERIFY2(waitFor(names::window::mainWindow, "visible", true, 10000), why());
        QVERIFY(invoke(names::window::mainWindow, "close"));
        QVERIFY2(waitFor(names::window::mainWindow, "visible", false, 10000), "the second close asked again");

        QVERIFY(invoke(names::tray::trayService, "choose", "Выйти"));
        expectCleanExit(before);
    }

    // The event loop ends while the window is open (the automation's quit): the UI engine
    // destroys the window after the tray has let it go.
    void quitWithTheWindowOpen()
    {
        const QStringList before = setUserProxy();
        QVERIFY2(startDisplay(true), "no Xvfb display with a tray host");
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startAppOnDisplay());
        QVERIFY2(waitFor(names::tray::trayService, "trayActive", true, 15000), why());
        QVERIFY2(get(names::window::mainWindow, "visible") == Json(true), get(names::window::mainWindow, "visible").dump().c_str());
        QVERIFY(ok(ask({{"op", "quit"}})));
        expectCleanExit(before);
    }

    void withoutATrayHostClosingAsks()
    {
        const QStringList before = setUserProxy();
        QVERIFY2(startDisplay(false), "no Xvfb display");
        QVERIFY2(startBackend(), "the local backend did not start");
        QVERIFY(startAppOnDisplay());
        QVERIFY2(get(names::tray::trayService, "trayActive") == Json(false), get(names::tray::trayService, "trayActive").dump().c_str());
        signInAndChooseProxyMode();
        if (QTest::currentTestFailed()) return;

        // Disconnected: "Свернуть" puts the window on the task bar, where it can be reopened.
        QVERIFY(invoke(names::window::mainWindow, "close"));
        QVERIFY2(waitFor(names::closeConfirm::closeConfirmText, "visible", true, 10000), why());
        QCOMPARE(textOf(names::closeConfirm::closeConfirmText), QStringLiteral("Свернуть приложение на панель задач? Окно откроется снова по его кнопке на панели задач."));
        QCOMPARE(textOf(names::closeConfirm::closeConfirmQuit), QStringLiteral("Выйти"));
        QVERIFY(click(names::closeConfirm::closeConfirmHide));
        // Minimised, not hidden: the task bar brings it back.
        QVERIFY2(waitFor(names::window::mainWindow, "visibility", "Minimized", 10000), why());
        QVERIFY(get(names::window::mainWindow, "visible") == Json(true));
        QVERIFY(invoke(names::window::mainWindow, "showNormal"));
        QVERIFY2(waitFor(names::window::mainWindow, "visibility", "Windowed", 10000), why());

        // Connected: "Выйти и отключить" disconnects and ends the process.
        QVERIFY2(connectBy([this] { return click(names::home::connectButton); }), why());
        QVERIFY(invoke(names::window::mainWindow, "close"));
        QVERIFY2(waitFor(names::closeConfirm::closeConfirmQuit, "text", "Выйти и отключить", 10000), why());
        QVERIFY(click(names::closeConfirm::closeConfirmQuit));
        expectCleanExit(before);
    }
};

QTEST_GUILESS_MAIN(TrayAppTest)
#include "test_tray_app.moc"
