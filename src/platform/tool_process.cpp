#include "platform/tool_process.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <coroutine>
#include <memory>

#include "core/async.h"

namespace platform {

namespace {
// Opened once by whichever callback comes first; resumes its waiter on a later turn.
class Gate {
public:
    void open()
    {
        if (m_open) return;
        m_open = true;
        if (m_waiter) {
            auto h = std::exchange(m_waiter, {});
            QMetaObject::invokeMethod(QCoreApplication::instance(), [h]() { h.resume(); }, Qt::QueuedConnection);
        }
    }
    bool isOpen() const { return m_open; }

    struct Awaiter {
        Gate& gate;
        bool await_ready() const noexcept { return gate.m_open; }
        void await_suspend(std::coroutine_handle<> h) noexcept { gate.m_waiter = h; }
        void await_resume() const noexcept {}
    };
    Awaiter operator co_await() { return Awaiter{*this}; }

private:
    bool m_open = false;
    std::coroutine_handle<> m_waiter;
};
}

QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, qint64 limitMs, OnLimit onLimit, Clock& clock)
{
    ToolRun run;
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(program);
    process->setArguments(arguments);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());

    Gate gate;
    bool failedToStart = false;
    bool limitReached = false;
    // Connections die with this guard at the end of the run, also for an abandoned process.
    auto guard = std::make_unique<QObject>();
    QObject::connect(process, &QProcess::finished, guard.get(), [&gate]() { gate.open(); });
    QObject::connect(process, &QProcess::errorOccurred, guard.get(), [&](QProcess::ProcessError e) {
        if (e == QProcess::FailedToStart) {
            failedToStart = true;
            gate.open();
        }
    });
    std::unique_ptr<ClockTimer> timer;
    if (limitMs > 0) {
        timer = clock.createTimer([&]() {
            limitReached = true;
            gate.open();
        }, true);
        timer->start(limitMs);
    }

    process->start();
    if (gate.isOpen()) co_await nextTurn(); // failed at once: still yield
    co_await gate;
    timer.reset();
    guard.reset();

    if (failedToStart) {
        run.error = process->errorString();
        process->deleteLater();
        co_return run;
    }
    run.started = true;
    if (limitReached && process->state() != QProcess::NotRunning) {
        run.timedOut = true;
        run.error = QStringLiteral("time limit of %1 ms exceeded").arg(limitMs);
        // Either way the QProcess is reaped and deleted once the program has ended.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        if (onLimit == OnLimit::Kill) process->kill();
        co_return run;
    }
    run.standardOutput = process->readAllStandardOutput();
    run.standardError = process->readAllStandardError();
    if (process->exitStatus() == QProcess::CrashExit) {
        run.error = QStringLiteral("the program crashed");
    } else {
        run.finished = true;
        run.exitCode = process->exitCode();
    }
    process->deleteLater();
    co_return run;
}

}
