// The signals that ask this process to end, turned into events of the loop: the handler
// only writes the signal's number into a pipe (async-signal-safe); a socket notifier on
// the other end reads it on the event loop.
#include "platform/end_requests.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/swallowed.h"

namespace platform {

namespace {
constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};

volatile sig_atomic_t g_writeFd = -1;

void onEndSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe already holds a request: nothing is lost by dropping this one.
    [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &number, 1);
    errno = saved;
}

QString signalName(int signal)
{
    switch (signal) {
    case SIGTERM: return QStringLiteral("SIGTERM");
    case SIGHUP: return QStringLiteral("SIGHUP");
    case SIGINT: return QStringLiteral("SIGINT");
    default: return QStringLiteral("signal %1").arg(signal);
    }
}

class SignalEndRequests final : public EndRequests {
public:
    SignalEndRequests()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
            swallowed(QStringLiteral("сигналы завершения: канал не открылся"), QString::fromLocal8Bit(std::strerror(errno)));
            return;
        }
        m_readFd = fds[0];
        g_writeFd = fds[1];
        m_notifier = new QSocketNotifier(m_readFd, QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, &SignalEndRequests::drain);
        struct sigaction action = {};
        action.sa_handler = onEndSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : kSignals)
            if (::sigaction(signal, &action, nullptr) != 0)
                swallowed(QStringLiteral("сигналы завершения: обработчик не встал"), signalName(signal));
    }

private:
    void drain()
    {
        unsigned char numbers[16];
        for (;;) {
            const ssize_t n = ::read(m_readFd, numbers, sizeof numbers);
            if (n <= 0) return;
            for (ssize_t i = 0; i < n; ++i) emit requested(signalName(numbers[i]));
        }
    }

    int m_readFd = -1;
    QSocketNotifier* m_notifier = nullptr;
};
}

EndRequests& EndRequests::listen()
{
    // Lives as long as the process: the handlers write into its pipe until the very end.
    static SignalEndRequests* requests = new SignalEndRequests();
    return *requests;
}

}
