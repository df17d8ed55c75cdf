#pragma once
// Room for an engine's output on its way to the client. A busy engine prints hundreds of
// thousands of lines a second; a pipe of the system's default size fills within a few
// milliseconds of the reader being kept from it (the scheduler, a long step of its event
// loop), and from then on every write of the engine waits.
class QProcess;

namespace platform {

// Called before the process starts: its output pipes get as much room as the system lets
// a program give them (here 1 MiB each), or keep their size when it lets none.
void widenOutputPipes(QProcess& process);

}
