#pragma once
// The system asks the program to end: the user's session ends, or the program is told to
// terminate. Here these are the signals SIGTERM, SIGHUP and SIGINT that a session end,
// `kill` or a service manager send; on Windows they are the session-end messages and the
// close request that taskkill without /F sends. A request reaches `requested` on the event
// loop, never inside a signal handler, so the program can end the way a person's quit does.
#include <QObject>
#include <QString>

namespace platform {

class EndRequests : public QObject {
    Q_OBJECT
public:
    // Starts listening for this process on the first call (on the main thread, before the
    // event loop runs) and gives the one listener; from then on the system's requests no
    // longer end the process by themselves.
    static EndRequests& listen();

signals:
    // what: the request's name, as "SIGTERM".
    void requested(const QString& what);

protected:
    EndRequests() = default;
};

}
