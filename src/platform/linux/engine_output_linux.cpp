#include "platform/engine_output.h"

#include <QProcess>

#include <fcntl.h>

namespace platform {

void widenOutputPipes(QProcess& process)
{
    // In the child between its fork and its exec, where only async-signal-safe calls belong.
    // A pipe's size is the pipe's own: set from the child's end, it holds for the reader too.
    // A refusal (a limit below 1 MiB, an output that is no pipe) leaves the output as it is.
    process.setChildProcessModifier([]() {
        constexpr int kPipeBytes = 1 << 20;
        fcntl(1, F_SETPIPE_SZ, kPipeBytes);
        fcntl(2, F_SETPIPE_SZ, kPipeBytes);
    });
}

}
