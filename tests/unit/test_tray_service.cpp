// The notification-area icon's menu, tooltip and quit, and the window-close policy, over a
// recording icon and window.
#include <QFileInfo>
#include <QTemporaryDir>
#include <QCoroSignal>
#include <QTest>
#include <stdexcept>

#include "core/async.h"
#include "tray_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

// Needed for VpnStatus to serve as a column type in the data-driven tests.
Q_DECLARE_METATYPE(VpnStatus)

namespace {
// Gives the tests a public way to fire the listeners by hand.
struct Events : Observable {
    void notify() { notifyListeners(); }
};

// Writes its calls to the same log as the window, so one list shows the order of steps across
// both.
class RecordingIcon : public TrayIcon {
public:
    // Not owned; the list must outlive the icon.
    QStringList* log;
    bool failInit = false;
    bool failMenu = false;
    // The last menu that was accepted. A refused one throws before this is assigned, so the
    // earlier menu stays visible to the test.
    QList<Item> menu;
    QString toolTip;
    explicit RecordingIcon(QStringList* log) : log(log) {}
    void init(const QString& file) override
    {
        // Throws before logging, so a failed start leaves no "init:" entry.
        if (failInit) throw std::runtime_error("no notification area");
        *log << "init:" + QFileInfo(file).fileName();
    }
    void setMenu(const QList<Item>& items) override
    {
        if (failMenu) throw std::runtime_error("menu refused");
        menu = items;
        QStringList labels;
        for (const Item& i : items) labels << i.label;
        *log << "menu:" + labels.join('|');
    }
    void popUpMenu() override { *log << "popup"; }
    // Not logged, so tooltip updates don't disturb the tests that compare the whole log.
    void setToolTip(const QString& text) override { toolTip = text; }
    void destroy() override { *log << "destroy-icon"; }
};

class RecordingWindow : public TrayWindow {
public:
    QStringList* log;
    TrayService* listener = nullptr;
    // Tests may set this directly, which changes the state without a "prevent-off" entry in the
    // log.
    bool prevent = false;
    explicit RecordingWindow(QStringList* log) : log(log) {}
    void setListener(TrayService* s) override
    {
        listener = s;
        *log << (s ? "listen" : "unlisten");
    }
    void setClosePrevention(bool on) override
    {
        prevent = on;
        *log << (on ? "prevent-on" : "prevent-off");
    }
    bool closePrevention() const override { return prevent; }
    void show() override { *log << "show"; }
    void focus() override { *log << "focus"; }
    void hide() override { *log << "hide"; }
    void minimize() override { *log << "minimize"; }
    void destroy() override { *log << "destroy-window"; }
};

// A connection manager whose disconnect ends when told to.
struct FakeConnection : QObject {
    Q_OBJECT
public:
    Events events;
    VpnStatus status = VpnStatus::disconnected;
    bool capture = false;
    bool hang = false;
    int connects = 0;
    int disconnects = 0;
    bool released = false;
    QCoro::Task<> disconnect()
    {
        // Counted before any waiting, so a disconnect that hangs still shows as begun.
        ++disconnects;
        while (hang && !released) co_await qCoro(this, &FakeConnection::release);
        // Reached only after the wait, so while the disconnect hangs the status keeps its earlier
        // value.
        status = VpnStatus::disconnected;
    }
    TrayConnection port()
    {
        // The functions capture this object and read its fields when called, so a test can change
        // status or capture after bootstrap. The object must outlive whoever holds the port.
        TrayConnection c;
        c.events = &events;
        c.status = [this] { return status; };
        c.connect = [this]() -> QCoro::Task<> {
            // Only counts the request; the status stays as it was until a test changes it.
            ++connects;
            return nextTurn();
        };
        c.disconnect = [this] { return disconnect(); };
        c.proxyCaptureActive = [this] { return capture; };
        return c;
    }
signals:
    void release();
};
}

class TrayServiceTest : public QObject {
    Q_OBJECT

    struct Env {
        QTemporaryDir icons;
        QStringList log;
        // Points into the icon that the tray owns, for looking at its menu and for setting
        // failures.
        RecordingIcon* icon = nullptr;
        RecordingWindow window{&log};
        VirtualClock clock;
        FakeConnection vpn;
        Events updateEvents;
        std::optional<UpdateCheckResult> result;
        // Declared after the log, window, clock and connection it works with, so it is destroyed
        // before them.
        std::unique_ptr<TrayService> tray;
        int shown = 0;

        explicit Env(const QStringList& files = {"mascot.png"})
        {
            // Empty files are enough, as the recording icon uses only the file name.
            for (const QString& f : files) {
                QFile file(icons.filePath(f));
                file.open(QIODevice::WriteOnly);
            }
            // The raw pointer is taken before the move, since the unique_ptr is empty afterwards.
            auto owned = std::make_unique<RecordingIcon>(&log);
            icon = owned.get();
            tray = std::make_unique<TrayService>(std::move(owned), window, clock);
            tray->iconFolder = icons.path();
            tray->onShown = [this] { ++shown; };
        }
        // Kept apart from the constructor so that a test can set failures such as failInit before
        // the icon starts.
        void boot()
        {
            TrayUpdates u;
            u.events = &updateEvents;
            // Read at each call, so a result set later by offer() is seen.
            u.lastResult = [this] { return result; };
            test::waitFor(tray->bootstrap(vpn.port(), u));
        }
        void offer(const QString& latest)
        {
            UpdateCheckResult r;
            // The running version is fixed at 1.4.0: an offer of 1.5.0 is an update, one of 1.4.0
            // is not.
            r.currentVersion = QStringLiteral("1.4.0");
            r.latest = latest;
            result = r;
            updateEvents.notify();
        }
        void setStatus(VpnStatus s)
        {
            // The status has to change before the notification, because listeners read it while
            // they are being notified.
            vpn.status = s;
            vpn.events.notify();
        }
        QStringList labels() const
        {
            QStringList out;
            for (const TrayIcon::Item& i : icon->menu) out << i.label;
            return out;
        }
    };

private slots:
    void initTestCase() { setSwallowedSink([](const QString&) {}); }

    void bootstrapSwitchesClosePreventionOnBeforeTheIconExists()
    {
        Env env({"app_icon.ico", "mascot.png"});
        env.boot();
        // With both files present the .ico wins. Prevention comes before the icon's init, so a
        // failing icon can't leave the window without it.
        QCOMPARE(env.log.mid(0, 4), (QStringList{"listen", "prevent-on", "init:app_icon.ico", "menu:Подключить|Открыть|Выйти"}));
        QVERIFY(env.tray->trayActive());
        QCOMPARE(env.icon->toolTip, QStringLiteral("Тревалун ВПН — не подключено"));
    }

    void thePngIsTheSecondChoice()
    {
        Env env;
        env.boot();
        QVERIFY(env.log.contains("init:mascot.png"));
    }

    void withoutIconTheCloseQuestionPolicyRemains_data()
    {
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<bool>("failInit");
        // Two ways to have no icon: there is no file to load, or the file exists and init throws.
        QTest::newRow("no file") << QStringList{} << false;
        QTest::newRow("icon refused") << QStringList{"mascot.png"} << true;
    }
    void withoutIconTheCloseQuestionPolicyRemains()
    {
        QFETCH(QStringList, files);
        QFETCH(bool, failInit);
        Env env(files);
        env.icon->failInit = failInit;
        env.boot();
        // The service counts as not started, but it still listens to the window with prevention
        // on, so a close request reaches it and can be answered with a question.
        QVERIFY(!env.tray->started());
        QVERIFY(!env.tray->trayActive());
        QVERIFY(env.window.prevent);
        QVERIFY(env.window.listener == env.tray.get());
    }

    void menuFollowsTheConnection_data()
    {
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<QString>("toggle");
        QTest::addColumn<QString>("tooltip");
        QTest::newRow("disconnected") << VpnStatus::disconnected << "Подключить" << "Тревалун ВПН — не подключено";
        QTest::newRow("connecting") << VpnStatus::connecting << "Отключить" << "Тревалун ВПН — подключение…";
        QTest::newRow("connected") << VpnStatus::connected << "Отключить" << "Тревалун ВПН — подключено";
        // An error counts as idle: the menu offers to connect, and the tooltip is the one for
        // disconnected.
        QTest::newRow("error") << VpnStatus::error << "Подключить" << "Тревалун ВПН — не подключено";
    }
    void menuFollowsTheConnection()
    {
        QFETCH(VpnStatus, status);
        QFETCH(QString, toggle);
        QFETCH(QString, tooltip);
        Env env;
        env.boot();
        env.setStatus(status);
        QCOMPARE(env.labels(), (QStringList{toggle, "Открыть", "Выйти"}));
        QCOMPARE(env.icon->toolTip, tooltip);
        // Items are chosen by their visible label, and true means that the label was found.
        QVERIFY(env.tray->choose(toggle));
        // The chosen action may run on later event loop turns, so pending events are worked off
        // before the counts are read.
        VirtualClock::drainEvents();
        const bool working = status == VpnStatus::connected || status == VpnStatus::connecting;
        QCOMPARE(env.vpn.disconnects, working ? 1 : 0);
        QCOMPARE(env.vpn.connects, working ? 0 : 1);
    }

    void aBurstWithOneSignatureBuildsTheMenuOnce()
    {
        Env env;
        env.boot();
        // Compared relative to this count, so the builds made during bootstrap don't matter.
        const int builds = env.tray->menuBuilds();
        env.vpn.status = VpnStatus::connected;
        // The first notification turns the signature from "idle|-" into "working|-" and builds the
        // menu; the other 19 find it unchanged.
        for (int i = 0; i < 20; ++i) env.vpn.events.notify();
        QCOMPARE(env.tray->menuBuilds(), builds + 1);
        QCOMPARE(*env.tray->menuSignature(), QStringLiteral("working|-"));
        env.setStatus(VpnStatus::connecting); // still working: the same menu
        QCOMPARE(env.tray->menuBuilds(), builds + 1);
        // The tooltip doesn't depend on the menu signature: it tells connecting from connected
        // although both share one menu.
        QCOMPARE(env.icon->toolTip, QStringLiteral("Тревалун ВПН — подключение…"));
    }

    void aNewVersionAddsTheUpdateItemThatOnlyShowsTheWindow()
    {
        Env env;
        env.boot();
        env.offer("1.5.0");
        QCOMPARE(env.labels(), (QStringList{"Обновить до 1.5.0", "Подключить", "Открыть", "Выйти"}));
        QCOMPARE(env.icon->toolTip, QStringLiteral("Тревалун ВПН — не подключено · есть обновление"));
        env.log.clear();
        QVERIFY(env.tray->choose("Обновить до 1.5.0"));
        QCOMPARE(env.log, (QStringList{"show", "focus"}));
        // The shown hook runs once for the show and focus pair.
        QCOMPARE(env.shown, 1);
        QCOMPARE(env.vpn.connects, 0);
        env.offer("1.4.0"); // not newer: no item
        QCOMPARE(env.labels(), (QStringList{"Подключить", "Открыть", "Выйти"}));
    }

    void aRefusedMenuIsTriedOnlyAtTheNextChange()
    {
        Env env;
        env.boot();
        env.icon->failMenu = true;
        env.setStatus(VpnStatus::connected);
        // The signature is stored even though the icon refused the menu. This is what stops a new
        // attempt at every notification.
        QCOMPARE(*env.tray->menuSignature(), QStringLiteral("working|-"));
        env.icon->failMenu = false;
        // Read after the refusal, so it makes no difference whether the failed attempt was
        // counted.
        const int builds = env.tray->menuBuilds();
        env.vpn.events.notify();
        QCOMPARE(env.tray->menuBuilds(), builds);
        // The icon still holds the menu from bootstrap, with the connect item, until the signature
        // changes again.
        QCOMPARE(env.labels(), (QStringList{"Подключить", "Открыть", "Выйти"}));
    }

    void quitWhileDisconnectedLeavesTheConnectionAlone()
    {
        Env env;
        env.boot();
        env.log.clear();
        QVERIFY(env.tray->choose("Выйти"));
        // choose() returns before quitting is done, so the test waits for the last step, the
        // window's destruction.
        QVERIFY(test::waitUntil([&] { return env.log.contains("destroy-window"); }));
        QCOMPARE(env.vpn.disconnects, 0);
        // The order is fixed: stop listening, remove the icon, switch prevention off, and only
        // then destroy the window.
        QCOMPARE(env.log, (QStringList{"unlisten", "destroy-icon", "prevent-off", "destroy-window"}));
    }

    void quitWhileWorkingWaitsForTheDisconnectAtMostFiveSeconds()
    {
        Env env;
        env.boot();
        env.setStatus(VpnStatus::connected);
        env.vpn.hang = true;
        env.log.clear();
        QVERIFY(env.tray->choose("Выйти"));
        // Lets the quit reach its wait before the clock moves; a timer set after the advance would
        // count from a later time.
        VirtualClock::drainEvents();
        QCOMPARE(env.vpn.disconnects, 1);
        // The limit is tested on both sides: at 4999 ms the window still exists, and one more
        // millisecond makes 5000 and lets the quit go on.
        env.clock.advance(4999);
        QVERIFY(!env.log.contains("destroy-window"));
        env.clock.advance(1);
        QVERIFY(test::waitUntil([&] { return env.log.contains("destroy-window"); }));
        // A disconnect that timed out ends in the same four steps as a quit without a connection.
        QCOMPARE(env.log, (QStringList{"unlisten", "destroy-icon", "prevent-off", "destroy-window"}));
        emit env.vpn.release();
    }

    void disposeTwiceRemovesTheIconOnce()
    {
        Env env;
        env.boot();
        test::waitFor(env.tray->dispose());
        test::waitFor(env.tray->dispose());
        QCOMPARE(env.log.count("destroy-icon"), 1);
        QVERIFY(!env.tray->trayActive());
        // The change to connected would alter the signature and build a menu if the service were
        // still listening.
        const int builds = env.tray->menuBuilds();
        env.setStatus(VpnStatus::connected); // listeners gone
        QCOMPARE(env.tray->menuBuilds(), builds);
    }

    void closingWithTheIconHides_data()
    {
        QTest::addColumn<bool>("capture");
        QTest::addColumn<int>("notices");
        // The notice before hiding appears only while proxy capture is active; being connected is
        // not enough.
        QTest::newRow("proxy is the system proxy") << true << 1;
        QTest::newRow("no capture") << false << 0;
    }
    void closingWithTheIconHides()
    {
        QFETCH(bool, capture);
        QFETCH(int, notices);
        Env env;
        env.boot();
        env.setStatus(VpnStatus::connected);
        env.vpn.capture = capture;
        int seen = 0;
        env.tray->beforeHide = [&]() -> QCoro::Task<> {
            ++seen;
            env.log << "notice";
            return nextTurn();
        };
        env.log.clear();
        test::waitFor(env.tray->closeWindow());
        QCOMPARE(seen, notices);
        QCOMPARE(env.log.last(), QStringLiteral("hide"));
        // Holds for both rows: with a notice the positions are 0 and 1, and without one indexOf
        // gives -1, which is below 0.
        QCOMPARE(env.log.indexOf("notice") < env.log.indexOf("hide"), true);
        // Hiding leaves the connection running.
        QCOMPARE(env.vpn.disconnects, 0);
    }

    void closingWithoutIconAsks_data()
    {
        QTest::addColumn<VpnStatus>("status");
        QTest::addColumn<int>("answer"); // -1 none, 0 quit, 1 minimise
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("disconnects");
        // Without an icon the steps contain neither "unlisten" nor "destroy-icon".
        QTest::newRow("quit while connected") << VpnStatus::connected << 0 << QStringList{"prevent-off", "destroy-window"} << 1;
        QTest::newRow("quit while connecting") << VpnStatus::connecting << 0 << QStringList{"prevent-off", "destroy-window"} << 1;
        QTest::newRow("quit while off") << VpnStatus::disconnected << 0 << QStringList{"prevent-off", "destroy-window"} << 0;
        QTest::newRow("minimise") << VpnStatus::connected << 1 << QStringList{"minimize"} << 0;
        // A question left unanswered is treated as minimise, so it never ends the connection.
        QTest::newRow("no answer") << VpnStatus::connected << -1 << QStringList{"minimize"} << 0;
    }
    void closingWithoutIconAsks()
    {
        QFETCH(VpnStatus, status);
        QFETCH(int, answer);
        QFETCH(QStringList, steps);
        QFETCH(int, disconnects);
        // An empty folder means no icon, which leads closeWindow() to the question instead of
        // hiding.
        Env env(QStringList{});
        env.boot();
        // Set without a notification: closeWindow() has to ask the connection for its status at
        // that moment.
        env.vpn.status = status;
        int asked = 0;
        env.tray->confirmClose = [&]() -> QCoro::Task<std::optional<bool>> {
            ++asked;
            // The answer is passed as a parameter because a coroutine copies its parameters into
            // its frame. A capture would live in this local lambda, which is gone by the time the
            // coroutine resumes after nextTurn().
            auto give = [](int a) -> QCoro::Task<std::optional<bool>> {
                co_await nextTurn();
                // 1 gives true (minimise), 0 gives false (quit), and a negative number gives no
                // answer.
                co_return a < 0 ? std::nullopt : std::optional<bool>(a == 1);
            };
            return give(answer);
        };
        env.log.clear();
        test::waitFor(env.tray->closeWindow());
        QCOMPARE(asked, 1);
        QCOMPARE(env.log, steps);
        QCOMPARE(env.vpn.disconnects, disconnects);
    }

    void closingAfterPreventionIsOffDoesNothing()
    {
        Env env;
        env.boot();
        // Changed behind the service's back: it must look at the window's present state, not
        // remember what it set itself.
        env.window.prevent = false;
        env.log.clear();
        test::waitFor(env.tray->closeWindow());
        QVERIFY(env.log.isEmpty());
    }

    void iconAndWindowEventsShowAndTellTheSessionCheck()
    {
        Env env;
        env.boot();
        env.log.clear();
        env.tray->iconEvent("click");
        env.tray->iconEvent("double-click");
        env.tray->iconEvent("right-click");
        env.tray->iconEvent("middle-click");
        // Both click kinds show and focus the window, a right click opens the menu, and a middle
        // click does nothing.
        QCOMPARE(env.log, (QStringList{"show", "focus", "show", "focus", "popup"}));
        env.tray->onWindowEvent("restore");
        env.tray->onWindowEvent("show");
        env.tray->onWindowEvent("blur");
        // Two icon clicks plus "restore" and "show" make four; the popup and "blur" add none.
        QCOMPARE(env.shown, 4);
        // An exception from the hook must not leave onWindowEvent(), or it would fail this test.
        env.tray->onShown = [] { throw std::runtime_error("session check failed"); };
        env.tray->onWindowEvent("show"); // goes to swallowed
    }

    void signature_data()
    {
        QTest::addColumn<bool>("working");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("signature");
        // The empty text stands for "no update", as the column holds a plain QString; the test
        // turns it into nullopt.
        QTest::newRow("idle") << false << "" << "idle|-";
        QTest::newRow("working with update") << true << "1.5.0" << "working|1.5.0";
    }
    void signature()
    {
        QFETCH(bool, working);
        QFETCH(QString, version);
        QFETCH(QString, signature);
        QCOMPARE(trayMenuSignature(working, version.isEmpty() ? std::nullopt : std::optional<QString>(version)), signature);
    }
};

QTEST_GUILESS_MAIN(TrayServiceTest)
#include "test_tray_service.moc"
