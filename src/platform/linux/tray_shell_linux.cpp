// This machine has no Windows shell: no notification-area toolbar is ever found.
#include "platform/tray_cleanup.h"

namespace platform::tray {

namespace {
// Every lookup answers 0 or false, the values for "nothing there", so a caller that checks them
// stops at the first findWindow. read() leaves the buffer untouched.
class NoShell final : public Shell {
public:
    quint64 findWindow(const QString&) override { return 0; }
    quint64 findChild(quint64, const QString&) override { return 0; }
    quint32 windowProcessId(quint64) override { return 0; }
    quint64 openProcess(quint32) override { return 0; }
    quint64 allocate(quint64, int) override { return 0; }
    void release(quint64, quint64) override {}
    void closeProcess(quint64) override {}
    bool read(quint64, quint64, int, QByteArray&) override { return false; }
    qint64 send(quint64, quint32, quint64, quint64) override { return 0; }
    bool isWindow(quint64) override { return false; }
};
}

// The object is made on the first call and shared by all callers; it holds no state.
Shell& systemShell()
{
    static NoShell shell;
    return shell;
}

}
