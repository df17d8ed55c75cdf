/*
 * Keeps a last known list of connection kinds and emits a signal when a fresh reading differs from
 * it. Network notices and the poll timer both end in the same recheck, which compares, stores and
 * then emits.
 */
#include "platform/connectivity.h"
#include "core/swallowed.h"

namespace platform {

ConnectivityMonitor::ConnectivityMonitor(Clock& clock, ConnectivityMonitorOptions options, QObject* parent)
    : QObject(parent), m_clock(clock), m_options(std::move(options))
{
    if (!m_options.query) m_options.query = [] { return connectionKinds(); };
}

ConnectivityMonitor::~ConnectivityMonitor() = default;

bool ConnectivityMonitor::polling() const { return m_poll && m_poll->isActive(); }

void ConnectivityMonitor::start()
{
    if (m_started) return;
    m_started = true;
    // This first reading emits no signal, so callers take it from kinds().
    m_kinds = m_options.query();
}

void ConnectivityMonitor::follow()
{
    if (m_following) return;
    m_following = true;
    // A notice says that something changed; the interfaces say what is there now.
    if (m_options.systemNotifier) m_notices = watchNetworkChanges([this] { recheck(); });
    // A null watcher, whether switched off or refused by the system, leaves the timer as the only
    // source.
    if (!m_notices) {
        m_poll = m_clock.createTimer([this] { recheck(); });
        m_poll->start(std::max<qint64>(m_options.pollMs, 1));
    }
    if (m_started) recheck();
    else start();
}

void ConnectivityMonitor::recheck()
{
    QStringList now;
    try {
        now = m_options.query();
    } catch (...) {
        // The next change or poll asks again.
        swallowed(QStringLiteral("монитор связи: виды подключений не прочитаны"), std::current_exception());
        return;
    }
    // The comparison is order-sensitive: the same kinds in another order count as a change.
    if (now == m_kinds) return;
    m_kinds = now;
    emit kindsChanged(m_kinds);
}

}
