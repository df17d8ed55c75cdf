// The home facade's pure parts and the elevated restart's route and outcomes.
#include <QTest>

#include "qml_home.h"
#include "qml_home_live.h"
#include "wait_for.h"

namespace {

// Checks the elevated restart by the steps it takes, and the home screen's small conversions by
// their results. RestartProbe hands restartElevated a set of hooks that write their names to one
// list and answer as the row says, so no real task, prompt or shell is touched; NoLock serves as
// the instance lock. The order of the names shows which route was taken, and the tracked events
// and the snack show how it ended. The remaining tests are tables over pure functions and share no
// state.
class NoLock final : public InstanceLockPort {
public:
    bool isHeld() const override { return true; }
    QCoro::Task<> suspend() override { co_return; }
    QCoro::Task<bool> tryAcquire() override { co_return true; }
    QCoro::Task<bool> forwardUri(QString) override { co_return true; }
};

// Records every step the restart takes.
struct RestartProbe {
    bool haveLock = true;
    bool exists = true;
    bool canElevate = true;
    TaskRelaunch relaunch = TaskRelaunch::notStarted;
    // What the shell call returns. The rows take 42 as started, 5 as refused by the person and 2
    // as a failure.
    long long shellCode = 42;
    QStringList steps;
    QList<RecoveryEvent> tracked;
    NoLock lock;

    // The hooks point back at this probe, so it must outlive the restart. restartRoutes waits for
    // the end before its probe goes out of scope.
    AdminRestartHooks hooks()
    {
        AdminRestartHooks h;
        h.storeMarker = [this]() -> QCoro::Task<> {
            steps << QStringLiteral("store");
            co_return;
        };
        h.clearMarker = [this]() -> QCoro::Task<> {
            steps << QStringLiteral("clear");
            co_return;
        };
        // A null lock sends the restart straight to the shell: neither the task nor the elevation
        // is asked about. Fetching the lock is not recorded as a step.
        h.lock = [this]() -> InstanceLockPort* { return haveLock ? &lock : nullptr; };
        h.taskExists = [this]() -> QCoro::Task<bool> {
            steps << QStringLiteral("exists");
            co_return exists;
        };
        h.canElevate = [this]() -> QCoro::Task<bool> {
            steps << QStringLiteral("canElevate");
            co_return canElevate;
        };
        h.relaunch = [this](InstanceLockPort&) -> QCoro::Task<TaskRelaunch> {
            steps << QStringLiteral("relaunch");
            co_return relaunch;
        };
        // Hands over one event per drain, which the restart is expected to pass on to track;
        // restartRoutes counts it.
        h.drainEvents = [this] {
            steps << QStringLiteral("drain");
            RecoveryEvent e;
            e.outcome = RecoveryOutcome::launched;
            e.detail = QStringLiteral("task");
            return QList<RecoveryEvent>{e};
        };
        h.shellRestart = [this] {
            steps << QStringLiteral("shell");
            return shellCode;
        };
        h.track = [this](const RecoveryEvent& e) { tracked << e; };
        return h;
    }
};

}

class HomeLiveTest : public QObject {
    Q_OBJECT

private slots:
    // Every route begins by storing the marker. It is cleared again when the restart ends as
    // failed or slow, and left in place when it was handed over, for the instance that starts
    // next.
    void restartRoutes_data()
    {
        QTest::addColumn<bool>("haveLock");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("canElevate");
        QTest::addColumn<int>("relaunch");
        QTest::addColumn<int>("shellCode");
        QTest::addColumn<QString>("steps");
        QTest::addColumn<int>("end");
        QTest::addColumn<QString>("detail");
        using E = AdminRestartEnd;
        // The relaunch column is 0 here only to fill the row: without the lock the relaunch hook
        // is never called.
        QTest::newRow("without the lock the shell starts it") << false << true << true << 0 << 42 << "store,shell" << int(E::handedOver) << "";
        // With no task there is nothing to elevate through, so canElevate must not appear among
        // the steps.
        QTest::newRow("no task: no elevation asked") << true << false << true << 0 << 42 << "store,exists,shell" << int(E::handedOver) << "";
        QTest::newRow("task relaunched") << true << true << true << int(TaskRelaunch::relaunched) << 42
                                         << "store,exists,canElevate,relaunch,drain" << int(E::handedOver) << "";
        QTest::newRow("task not started: the shell in the same press")
            << true << true << true << int(TaskRelaunch::notStarted) << 42 << "store,exists,canElevate,relaunch,drain,shell"
            << int(E::handedOver) << "";
        // No answer from the task leads to the shell within the same run. The shell returns 5, so
        // the marker is cleared and the restart ends as failed with shell_5.
        QTest::newRow("task without answer: the shell") << true << true << true << int(TaskRelaunch::noAnswer) << 5
                                                        << "store,exists,canElevate,relaunch,drain,shell,clear" << int(E::failed) << "shell_5";
        // An unconfirmed relaunch must not go on to the shell, as the task may still be starting
        // the app and a second copy would follow. It ends as slow, with the marker cleared.
        QTest::newRow("task unconfirmed") << true << true << true << int(TaskRelaunch::unconfirmed) << 42
                                          << "store,exists,canElevate,relaunch,drain,clear" << int(E::slow) << "";
        QTest::newRow("prompt refused") << false << false << false << 0 << 5 << "store,shell,clear" << int(E::failed) << "shell_5";
        QTest::newRow("shell failed") << false << false << false << 0 << 2 << "store,shell,clear" << int(E::failed) << "shell_2";
    }

    void restartRoutes()
    {
        QFETCH(bool, haveLock);
        QFETCH(bool, exists);
        QFETCH(bool, canElevate);
        QFETCH(int, relaunch);
        QFETCH(int, shellCode);
        QFETCH(QString, steps);
        QFETCH(int, end);
        QFETCH(QString, detail);
        RestartProbe probe;
        probe.haveLock = haveLock;
        probe.exists = exists;
        probe.canElevate = canElevate;
        probe.relaunch = TaskRelaunch(relaunch);
        probe.shellCode = shellCode;
        const AdminRestartOutcome outcome = waitFor(restartElevated(probe.hooks()));
        QCOMPARE(probe.steps.join(QLatin1Char(',')), steps);
        QCOMPARE(int(outcome.end), end);
        // A snack is shown exactly when the restart was not handed over.
        QCOMPARE(outcome.snack.isEmpty(), AdminRestartEnd(end) == AdminRestartEnd::handedOver);
        const bool viaTask = steps.contains(QStringLiteral("drain"));
        // One event comes from the drain on the task route and one from the failed shell. A task
        // without answer gives 1 + 1 = 2, an unconfirmed one 1 + 0 = 1, a shell that started
        // without the lock 0.
        QCOMPARE(probe.tracked.size(), int(viaTask) + int(!detail.isEmpty()));
        if (!detail.isEmpty()) {
            const RecoveryEvent& last = probe.tracked.last();
            QCOMPARE(last.detail.value_or(QString()), detail);
            // A refused prompt is the person's choice and is tracked as declined, not as a
            // failure: code 5 gives declined, code 2 gives failed.
            QCOMPARE(last.outcome, shellCode == 5 ? RecoveryOutcome::declined : RecoveryOutcome::failed);
            QCOMPARE(last.path, RecoveryPath::adminRestart);
        }
    }

    void taskSetupOutcomes_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("snack");
        QTest::newRow("registered") << int(ElevatedTaskStatus::registered) << "ok" << int(RecoveryOutcome::completed) << "";
        // A removed task counts as completed and shows no snack, like a registered one.
        QTest::newRow("removed") << int(ElevatedTaskStatus::removed) << "already" << int(RecoveryOutcome::completed) << "";
        QTest::newRow("declined") << int(ElevatedTaskStatus::declined) << "shell_1223" << int(RecoveryOutcome::declined)
                                  << "Без разрешения Windows включить не получится.";
        QTest::newRow("failed") << int(ElevatedTaskStatus::failed) << "register_failed_1" << int(RecoveryOutcome::failed)
                                << "Не удалось включить. Можно перезапустить кнопкой выше.";
    }

    void taskSetupOutcomes()
    {
        QFETCH(int, status);
        QFETCH(QString, detail);
        QFETCH(int, outcome);
        QFETCH(QString, snack);
        const ElevatedTaskSetup setup{ElevatedTaskStatus(status), detail};
        const RecoveryEvent e = taskSetupEvent(setup);
        QCOMPARE(int(e.outcome), outcome);
        // The event's detail is the setup's own behind a fixed prefix: shell_1223 becomes
        // task_setup_shell_1223.
        QCOMPARE(e.detail.value_or(QString()), QStringLiteral("task_setup_") + detail);
        QCOMPARE(taskSetupSnack(setup), snack);
    }

    // One decimal at most, rounded, and dropped when it is zero: 7.46 gives 7.5, while 12.0 gives
    // 12.
    void gigabytes_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<QString>("text");
        QTest::newRow("whole") << 12.0 << "12";
        QTest::newRow("rounded up") << 7.46 << "7.5";
        QTest::newRow("rounded down") << 12.34 << "12.3";
        QTest::newRow("zero") << 0.0 << "0";
    }

    void gigabytes()
    {
        QFETCH(double, value);
        QFETCH(QString, text);
        QCOMPARE(HomeFacade::gigabytes(value), text);
    }

    // The chart's bars move by whole minutes: a connected second within a minute changes
    // nothing, so the chart is not rebuilt every second.
    void historyFractionsByTheMinute_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<double>("fraction");
        QTest::newRow("none") << qint64(0) << 0.0;
        // A used hour never looks empty: a single second counts as a whole minute.
        QTest::newRow("one second shows") << qint64(1) << 1.0 / 60;
        QTest::newRow("within the first minute") << qint64(119) << 1.0 / 60;
        QTest::newRow("two minutes") << qint64(120) << 2.0 / 60;
        // Seconds beyond a whole minute are dropped: 1830 s is 30 minutes and 30 seconds, which
        // gives 30/60.
        QTest::newRow("half an hour and a bit") << qint64(1830) << 30.0 / 60;
        QTest::newRow("the whole hour") << qint64(3600) << 1.0;
        // 4000 s is more than an hour holds, so the bar stops at full height.
        QTest::newRow("more than an hour") << qint64(4000) << 1.0;
    }
    void historyFractionsByTheMinute()
    {
        QFETCH(qint64, seconds);
        QFETCH(double, fraction);
        // An hour's number, not seconds: the entry for now - 1 is the hour before the current one.
        const qint64 now = 500000;
        const QList<double> fractions = HomeFacade::fractionsFor({HistoryHour{now - 1, seconds, 0, 0}}, now);
        QCOMPARE(fractions.size(), 24);
        // The 24 bars run from the oldest hour to the current one at index 23, so the previous
        // hour lands at 22 and the current one stays empty.
        QCOMPARE(fractions.at(22), fraction);
        QCOMPARE(fractions.at(23), 0.0);
    }

    void nameForModes_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("name");
        QTest::newRow("manifest name") << "auto" << "Основной";
        // The manifest has an entry for stealth but leaves its name unset, so the built-in title
        // steps in.
        QTest::newRow("built-in title when the entry has no name") << "stealth" << "Защитный (Жёсткий обход)";
        QTest::newRow("built-in title without an entry") << "xhttp" << "Жёсткий обход";
        QTest::newRow("unknown mode") << "gaming" << "";
        QTest::newRow("empty") << "" << "";
    }

    void nameForModes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, name);
        ServerProfile named;
        named.id = QStringLiteral("a");
        named.mode = QStringLiteral("auto");
        named.name = QStringLiteral("Основной");
        ServerProfile unnamed;
        unnamed.id = QStringLiteral("b");
        unnamed.mode = QStringLiteral("stealth");
        const std::optional<QList<ServerProfile>> manifest = QList<ServerProfile>{named, unnamed};
        // The fallback makes no name and an empty name look the same, so the rows for an unknown
        // and an empty mode accept either.
        QCOMPARE(HomeFacade::nameFor(mode, manifest).value_or(QString()), name);
    }
};

QTEST_GUILESS_MAIN(HomeLiveTest)
#include "test_home_live.moc"
