/*
 * Runs a child process and waits on a single gate that opens when the process ends, fails to start
 * or reaches its limit. The callbacks merely set flags and open the gate; the result is worked out
 * after the wait, with a failed start first, then the limit, then a crash or normal end. The
 * process object is released through deleteLater().
 */
#include "platform/tool_process.h"

#include <QCoreApplication>
#include <QPointer>
#include <QProcess>
#include <coroutine>
#include <memory>

#include "core/async.h"
#include "core/gate.h"

namespace platform {

QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, qint64 limitMs, OnLimit onLimit, Clock& clock)
{
    ToolRun run;
    // On the heap with the application as parent, because an abandoned tool outlives this
    // coroutine.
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
    // Other errors do not open the gate: a crash, for one, is followed by finished().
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
    // The callbacks refer to local variables, so they must be disconnected before the coroutine
    // returns.
    guard.reset();

    if (failedToStart) {
        run.error = process->errorString();
        process->deleteLater();
        co_return run;
    }
    run.started = true;
    // A program that ended just as the limit fired still counts as finished, and its output is
    // collected below.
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
