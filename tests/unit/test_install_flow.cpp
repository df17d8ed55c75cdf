// The install flow's decisions and texts, and the order in which the client gets out of
// the installer's way, on the virtual clock.
#include <QCoroSignal>
#include <QTest>
#include <stdexcept>

#include "core/async.h"
#include "qml_update.h"
#include "qml_update_flow.h"
#include "virtual_clock.h"
#include "wait_for.h"

// Checks the install flow in two ways. The shutdown tests run the real coroutine against a
// Recorder, whose callbacks note each step with its virtual time, while a Gate decides when the
// disconnect ends or fails; no real time has to pass for the long waits. The other tests are
// tables of pure decisions and texts: error details, reinstall plans, installer arguments, early
// exits and progress lines. The enums are declared as metatypes so that they can be columns in
// those tables.
Q_DECLARE_METATYPE(InstallerErrorKind)
Q_DECLARE_METATYPE(ReinstallPlan)
Q_DECLARE_METATYPE(ReinstallEarlyExitView)
Q_DECLARE_METATYPE(AllUsersInstallCheck)

namespace {
// A task that ends when finish() is called, or throws when fail() is.
struct Gate : QObject {
    Q_OBJECT
public:
    // Remembers that the end has come, so a wait() begun after finish() returns at once and does
    // not wait for a signal already sent.
    bool done = false;
    bool failed = false;
    // The flag is tested again after each signal, and the failure is thrown only once the wait is
    // over, so it surfaces in whoever awaits the task.
    QCoro::Task<> wait()
    {
        while (!done) co_await qCoro(this, &Gate::moved);
        if (failed) throw std::runtime_error("engine did not answer");
    }
    // Both flags are set before the signal goes out, because the resumed wait() reads them.
    void finish(bool fail = false)
    {
        failed = fail;
        done = true;
        emit moved();
    }
signals:
    void moved();
};
}

class InstallFlowTest : public QObject {
    Q_OBJECT

    struct Recorder {
        VirtualClock clock;
        QStringList steps;
        bool idle = false;
        Gate gate;
        bool ended = false;
        // Members are initialised in the order they are declared, so the clock has to stand above
        // this line. Step times count from here, not from the clock's own zero.
        qint64 start = clock.monotonicMs();

        QString at() const { return QStringLiteral("@%1").arg(clock.monotonicMs() - start); }
        // The callbacks hold a pointer to this Recorder, so it has to outlive the shutdown job.
        // That is why the tests wait for ended before they leave their scope.
        InstallShutdown shutdown()
        {
            InstallShutdown s;
            s.connectionIdle = [this] { return idle; };
            s.disconnect = [this] {
                steps << "disconnect" + at();
                return gate.wait();
            };
            s.removeTrayIcon = [this]() -> QCoro::Task<> {
                steps << "tray" + at();
                return nextTurn();
            };
            s.destroyWindow = [this] { steps << "window" + at(); };
            return s;
        }
        void run()
        {
            // The Recorder is passed as a parameter and not captured: a coroutine keeps its
            // parameters in its own frame, while captures live in the lambda object, which is gone
            // when run() returns.
            auto job = [](Recorder* r) -> QCoro::Task<> {
                co_await shutdownForInstaller(r->shutdown(), r->clock);
                // Set only after the awaited shutdown returns without throwing, so it also shows
                // that a failed disconnect did not escape.
                r->ended = true;
            };
            startDetached(job(this), QStringLiteral("test"));
        }
    };

private slots:
    void initTestCase() { setSwallowedSink([](const QString&) {}); }

    // The disconnect ends at 2000 and the pause lasts 1500, so the tray icon and the window both
    // go at 3500.
    void shutdownWaitsForAQuickDisconnectThenPausesThenTrayThenWindow()
    {
        Recorder r;
        r.run();
        QCOMPARE(r.steps, QStringList{"disconnect@0"});
        r.clock.advance(2000);
        r.gate.finish();
        // Lets the coroutine get past the disconnect and begin its pause at 2000. If the clock
        // moved first, the pause could start late and the expected 3500 would not hold.
        VirtualClock::drainEvents();
        QVERIFY(!r.ended);
        // One millisecond short of the pause: nothing new may be recorded yet.
        r.clock.advance(1499);
        QCOMPARE(r.steps, QStringList{"disconnect@0"});
        r.clock.advance(1);
        QVERIFY(test::waitUntil([&] { return r.ended; }));
        QCOMPARE(r.steps, (QStringList{"disconnect@0", "tray@3500", "window@3500"}));
    }

    // The gate is never finished here, so only the time limit can end the wait: 15000 for the
    // limit plus 1500 for the pause gives 16500.
    void aHangingDisconnectIsGivenUpAfterFifteenSeconds()
    {
        Recorder r;
        r.run();
        r.clock.advance(14999);
        QCOMPARE(r.steps, QStringList{"disconnect@0"});
        r.clock.advance(1);
        // The limit has just run out; the coroutine needs a turn to start its pause before the
        // clock moves on.
        VirtualClock::drainEvents();
        r.clock.advance(1500);
        QVERIFY(test::waitUntil([&] { return r.ended; }));
        QCOMPARE(r.steps, (QStringList{"disconnect@0", "tray@16500", "window@16500"}));
    }

    void aFailingDisconnectOnlyWritesItsLine()
    {
        Recorder r;
        r.run();
        // The disconnect throws at time 0. The later steps still come after the same pause of
        // 1500, as they would after a success.
        r.gate.finish(true);
        VirtualClock::drainEvents();
        r.clock.advance(1500);
        QVERIFY(test::waitUntil([&] { return r.ended; }));
        QCOMPARE(r.steps, (QStringList{"disconnect@0", "tray@1500", "window@1500"}));
    }

    void aDisconnectedClientSkipsTheDisconnect()
    {
        Recorder r;
        // No disconnect step may appear, yet the pause is kept: the tray icon still goes at 1500
        // and not at 0.
        r.idle = true;
        r.run();
        r.clock.advance(1500);
        QVERIFY(test::waitUntil([&] { return r.ended; }));
        QCOMPARE(r.steps, (QStringList{"tray@1500", "window@1500"}));
    }

    void errorDetail_data()
    {
        QTest::addColumn<InstallerErrorKind>("kind");
        QTest::addColumn<int>("code"); // -1: none
        QTest::addColumn<QString>("detail");
        QTest::newRow("download") << InstallerErrorKind::downloadFailed << -1 << "downloadFailed";
        QTest::newRow("digest") << InstallerErrorKind::sha256Mismatch << -1 << "sha256Mismatch";
        QTest::newRow("launch") << InstallerErrorKind::launchFailed << -1 << "launchFailed";
        QTest::newRow("early with code") << InstallerErrorKind::exitedEarly << 1223 << "exitedEarly_1223";
        QTest::newRow("early without code") << InstallerErrorKind::exitedEarly << -1 << "exitedEarly";
        QTest::newRow("unexpected") << InstallerErrorKind::unexpected << -1 << "unexpected";
    }
    void errorDetail()
    {
        QFETCH(InstallerErrorKind, kind);
        QFETCH(int, code);
        QFETCH(QString, detail);
        // Turns the table's -1 into no code at all, while 0 and above are passed on. So 1223 ends
        // up in "exitedEarly_1223", and -1 leaves plain "exitedEarly".
        InstallerError e = InstallerError::of(kind, false, code >= 0 ? std::optional<int>(code) : std::nullopt);
        QCOMPARE(installerErrorDetail(e), detail);
    }

    void reinstallPlan_data()
    {
        QTest::addColumn<bool>("hasResult");
        QTest::addColumn<QString>("current");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<bool>("installer");
        QTest::addColumn<ReinstallPlan>("plan");
        QTest::addColumn<QString>("name");
        // The versions and the installer of this row are never used, since without a result the
        // plan is settled at once.
        QTest::newRow("no manifest") << false << "1.4.0" << "1.4.0" << true << ReinstallPlan::noManifest << "no_manifest";
        QTest::newRow("no installer") << true << "1.4.0" << "1.5.0" << false << ReinstallPlan::noInstaller << "no_installer";
        // An older manifest stops the reinstall even though it offers an installer; an equal
        // version, in the next row, is enough to go ahead.
        QTest::newRow("older") << true << "1.5.0" << "1.4.9" << true << ReinstallPlan::manifestOlder << "manifest_older";
        QTest::newRow("same") << true << "1.4.0" << "1.4.0" << true << ReinstallPlan::go << "go";
        QTest::newRow("newer") << true << "1.4.0" << "1.5.0" << true << ReinstallPlan::go << "go";
    }
    void reinstallPlan()
    {
        QFETCH(bool, hasResult);
        QFETCH(QString, current);
        QFETCH(QString, latest);
        QFETCH(bool, installer);
        QFETCH(ReinstallPlan, plan);
        QFETCH(QString, name);
        // Stays empty for the row without a manifest, which is a different case from a result that
        // lacks an installer address and digest.
        std::optional<UpdateCheckResult> result;
        if (hasResult) {
            UpdateCheckResult r;
            r.currentVersion = current;
            r.latest = latest;
            if (installer) {
                r.installerUrl = QStringLiteral("https://trevalune.app/setup.exe");
                r.installerSha256 = QStringLiteral("ab");
            }
            result = r;
        }
        QCOMPARE(decideReinstallPlan(result), plan);
        QCOMPARE(reinstallPlanName(plan), name);
    }

    void userSid_data()
    {
        QTest::addColumn<QString>("sid");
        QTest::addColumn<bool>("accepted");
        // Accepted values have one of two prefixes followed by exactly four groups of digits. Ten
        // digits in a group pass, eleven do not, and the whole string has to match, so text after
        // the last group is refused.
        QTest::newRow("local account") << "S-1-5-21-1004336348-1177238915-682003330-1001" << true;
        QTest::newRow("cloud account") << "S-1-12-1-1234567890-1234567890-1234567890-1234567890" << true;
        QTest::newRow("system") << "S-1-5-18" << false;
        QTest::newRow("three groups") << "S-1-5-21-1-2-3" << false;
        QTest::newRow("five groups") << "S-1-5-21-1-2-3-4-5" << false;
        QTest::newRow("eleven digits") << "S-1-5-21-12345678901-2-3-4" << false;
        QTest::newRow("empty group") << "S-1-5-21-1--3-4" << false;
        QTest::newRow("letters") << "S-1-5-21-1-2-3-x" << false;
        QTest::newRow("other authority") << "S-1-5-32-544-1-2-3" << false;
        QTest::newRow("trailing text") << "S-1-5-21-1-2-3-4 /SILENT" << false;
    }
    void userSid()
    {
        QFETCH(QString, sid);
        QFETCH(bool, accepted);
        QCOMPARE(isUserSid(sid), accepted);
        // A refused value is left out and the other arguments stay: the list then has three
        // entries, not four.
        const QStringList args = reinstallForAllArgs(sid);
        QCOMPARE(args.mid(0, 3), (QStringList{"/ALLUSERS", "/ELEVATEDSTART=1", "/REMOVEOLD=1"}));
        QCOMPARE(args.size(), accepted ? 4 : 3);
        if (accepted) QCOMPARE(args.at(3), "/OLDUSERSID=" + sid);
    }

    void reinstallWithoutSidHasThreeArguments()
    {
        QCOMPARE(reinstallForAllArgs(std::nullopt), (QStringList{"/ALLUSERS", "/ELEVATEDSTART=1", "/REMOVEOLD=1"}));
    }

    void earlyExitView_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<AllUsersInstallCheck>("check");
        QTest::addColumn<ReinstallEarlyExitView>("view");
        // Exit code 0 is not enough by itself: success is shown only when the check also finds the
        // installation, otherwise the result is unverified.
        QTest::newRow("0 installed") << 0 << AllUsersInstallCheck::installed << ReinstallEarlyExitView::installed;
        QTest::newRow("0 not installed") << 0 << AllUsersInstallCheck::notInstalled << ReinstallEarlyExitView::unverified;
        QTest::newRow("0 unknown") << 0 << AllUsersInstallCheck::unknown << ReinstallEarlyExitView::unverified;
        // The refusal is reported as missing permission only when the check is sure that nothing
        // was installed. With an unknown check the same code gives notFinished.
        QTest::newRow("refused, absent") << 1223 << AllUsersInstallCheck::notInstalled << ReinstallEarlyExitView::noPermission;
        QTest::newRow("refused, unknown") << 1223 << AllUsersInstallCheck::unknown << ReinstallEarlyExitView::notFinished;
        // An installation that is present does not turn a failed exit code into success.
        QTest::newRow("failed, installed") << 2 << AllUsersInstallCheck::installed << ReinstallEarlyExitView::notFinished;
    }
    void earlyExitView()
    {
        QFETCH(int, code);
        QFETCH(AllUsersInstallCheck, check);
        QFETCH(ReinstallEarlyExitView, view);
        QCOMPARE(decideEarlyExitView(code, check), view);
    }

    void bannerProgress_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<QString>("line");
        QTest::newRow("first address") << qint64(0) << qint64(0) << 0 << "Подключаемся к серверу…";
        QTest::newRow("later address") << qint64(0) << qint64(0) << 2 << "Пробуем другое зеркало…";
        // Without a total the received bytes are not shown; the attempt number alone picks the
        // line, 0 for the first and above 0 for a mirror.
        QTest::newRow("no total yet") << qint64(500000) << qint64(0) << 0 << "Подключаемся к серверу…";
        QTest::newRow("no total on a mirror") << qint64(500000) << qint64(0) << 1 << "Пробуем другое зеркало…";
        // Sizes are divided by 1048576: 5767168 gives 5.5 and 73400320 gives 70. Below ten one
        // decimal is kept, from ten on there is none.
        QTest::newRow("both sizes") << qint64(5767168) << qint64(73400320) << 0 << "Загружено 5.5 МБ из 70 МБ";
        QTest::newRow("just below ten") << qint64(9 * 1048576) << qint64(10 * 1048576) << 1 << "Загружено 9.0 МБ из 10 МБ";
        QTest::newRow("one byte") << qint64(1) << qint64(1048576) << 0 << "Загружено 0.0 МБ из 1.0 МБ";
    }
    void bannerProgress()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, attempt);
        QFETCH(QString, line);
        DownloadStatus s;
        s.received = received;
        s.total = total;
        s.attempt = attempt;
        QCOMPARE(bannerProgressLine(s), line);
    }

    void reinstallProgress_data()
    {
        QTest::addColumn<qint64>("received");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<int>("attempt");
        QTest::addColumn<bool>("launched");
        QTest::addColumn<QString>("line");
        QTest::newRow("first address") << qint64(0) << qint64(0) << 0 << false << "Подключаемся к серверу…";
        QTest::newRow("later address") << qint64(0) << qint64(0) << 1 << false << "Пробуем другой адрес загрузки…";
        // Unlike the banner, this line shows the received size even when the total is unknown.
        QTest::newRow("no total") << qint64(5767168) << qint64(0) << 0 << false << "Загружено 5.5 МБ";
        // Here the decimal stays above ten as well, so the same total reads 70.0 and not 70.
        QTest::newRow("both") << qint64(5767168) << qint64(73400320) << 0 << false << "Загружено 5.5 МБ из 70.0 МБ";
        // Once the installer is launched, its text replaces the sizes, although both are known.
        QTest::newRow("launched")
            << qint64(73400320) << qint64(73400320) << 0 << true
            << "Подтвердите запрос Windows. После установки приложение откроется само; если отказаться — откройте Тревалун как обычно.";
    }
    void reinstallProgress()
    {
        QFETCH(qint64, received);
        QFETCH(qint64, total);
        QFETCH(int, attempt);
        QFETCH(bool, launched);
        QFETCH(QString, line);
        DownloadStatus s;
        s.received = received;
        s.total = total;
        s.attempt = attempt;
        QCOMPARE(reinstallProgressLine(s, launched), line);
    }
};

QTEST_GUILESS_MAIN(InstallFlowTest)
#include "test_install_flow.moc"
