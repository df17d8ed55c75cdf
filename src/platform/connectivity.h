#pragma once
// The operating system's current connection kinds, as a connectivity monitor reports them:
// "ethernet", "wifi", "mobile", "vpn", "other", or the single "none".
#include <QObject>
#include <QStringList>
#include <functional>
#include <memory>

#include "core/clock.h"

namespace platform {
QStringList connectionKinds();
// The system's notice that the network changed (a link or an address came or went):
// `changed` runs on the event loop of the calling thread, once for each batch of changes,
// for as long as the returned object lives. Null when the system offers no such notice.
std::unique_ptr<QObject> watchNetworkChanges(std::function<void()> changed);

struct ConnectivityMonitorOptions {
    // The current kinds; connectionKinds() when unset.
    std::function<QStringList()> query;
    // Follow the system's network notices (watchNetworkChanges) when there are any; else (or
    // when off) poll.
    bool systemNotifier = true;
    qint64 pollMs = 5000;
};

// The change stream of the connection kinds: kindsChanged carries each new list.
class ConnectivityMonitor : public QObject {
    Q_OBJECT
public:
    explicit ConnectivityMonitor(Clock& clock = Clock::system(), ConnectivityMonitorOptions options = {},
                                 QObject* parent = nullptr);
    ~ConnectivityMonitor() override;

    // Reads the kinds once; a second call changes nothing.
    void start();
    // From now on keeps the kinds current: on each of the system's network notices, else by
    // polling. Reads them again first, so a change since start() is sent; starts first when
    // start() has not run. A start of the window puts this off until its first screen is up.
    void follow();
    const QStringList& kinds() const { return m_kinds; }
    bool polling() const;

signals:
    void kindsChanged(const QStringList& kinds);

private:
    void recheck();

    Clock& m_clock;
    ConnectivityMonitorOptions m_options;
    QStringList m_kinds;
    bool m_started = false;
    bool m_following = false;
    std::unique_ptr<ClockTimer> m_poll;
    std::unique_ptr<QObject> m_notices;
};
}
