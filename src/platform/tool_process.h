#pragma once
// Runs an outside tool as a child process (no shell) with a time limit on the injected
// clock, and hands back its exit code and both output streams as bytes.
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QStringList>

#include "core/clock.h"

namespace platform {

struct ToolRun {
    bool started = false;  // the program ran; false when it could not be started
    bool finished = false; // it ended normally (not crashed, not over the limit)
    bool timedOut = false; // the limit ran out first
    int exitCode = -1;     // valid when finished
    QByteArray standardOutput;
    QByteArray standardError;
    QString error; // why it could not be started, crashed or ran out of time
};

// What happens to a tool that is still running when its limit is reached.
enum class OnLimit {
    Kill,    // killed at once
    Abandon, // left running; it is reaped when it ends
};

// Runs program with arguments. limitMs <= 0 means no limit. Never throws; always
// completes on a later turn of the event loop.
QCoro::Task<ToolRun> runTool(QString program, QStringList arguments, qint64 limitMs,
                             OnLimit onLimit = OnLimit::Kill, Clock& clock = Clock::system());

}
