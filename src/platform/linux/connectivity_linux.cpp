/*
 * Supplies the Linux side of connectivity: a netlink socket that wakes the event loop when links
 * or addresses change, and a reading of the present interfaces reduced to kind names. The two
 * share no state; a notice carries no details, so its receiver has to query the kinds itself.
 */
#include "platform/connectivity.h"

#include <QNetworkInterface>
#include <QSocketNotifier>
#include <cerrno>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

// The kernel's routing messages about links and addresses. What they say is not needed: the
// interfaces are read afresh on each notice, so each batch is read out whole and reported once.
class NetlinkNotices : public QObject {
public:
    NetlinkNotices(int fd, std::function<void()> changed)
        : m_fd(fd), m_notifier(fd, QSocketNotifier::Read), m_changed(std::move(changed))
    {
        connect(&m_notifier, &QSocketNotifier::activated, this, &NetlinkNotices::readAll);
    }
    ~NetlinkNotices() override
    {
        // The notifier goes quiet before the descriptor is closed, since it must not watch a
        // closed or reused number.
        m_notifier.setEnabled(false);
        ::close(m_fd);
    }

private:
    void readAll()
    {
        char buffer[8192];
        bool changed = false;
        // The bound keeps a steady flood of messages from holding the event loop; whatever is left
        // keeps the socket readable, so the notifier fires again. An interrupted read uses up one
        // round.
        for (int i = 0; i < 1024; ++i) {
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) changed = true;
            else if (n < 0 && errno == EINTR) continue;
            // Messages were dropped while the loop was busy: something changed all the same.
            else if (n < 0 && errno == ENOBUFS) changed = true;
            else break;
        }
        if (changed) m_changed();
    }

    const int m_fd;
    QSocketNotifier m_notifier;
    std::function<void()> m_changed;
};

}

std::unique_ptr<QObject> watchNetworkChanges(std::function<void()> changed)
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return nullptr;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    // Binding with the group mask is what subscribes to link, IPv4 and IPv6 address messages. On
    // failure the descriptor is closed here, as no object owns it yet.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<NetlinkNotices>(fd, std::move(changed));
}

QStringList connectionKinds()
{
    QStringList kinds;
    auto add = [&kinds](const QString& kind) {
        if (!kinds.contains(kind)) kinds << kind;
    };
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        // An interface that is enabled but has no running link, such as an unplugged cable, does
        // not count.
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)) continue;
        if (flags.testFlag(QNetworkInterface::IsLoopBack)) continue;
        switch (iface.type()) {
        case QNetworkInterface::Ethernet: add(QStringLiteral("ethernet")); break;
        case QNetworkInterface::Wifi: add(QStringLiteral("wifi")); break;
        case QNetworkInterface::Phonet:
        case QNetworkInterface::Ieee802154:
        case QNetworkInterface::SixLoWPAN: add(QStringLiteral("mobile")); break;
        case QNetworkInterface::Virtual:
        case QNetworkInterface::Ppp: add(QStringLiteral("vpn")); break;
        default: add(QStringLiteral("other")); break;
        }
    }
    // The list is never empty: loopback alone gives "none", while two running Ethernet cards and a
    // PPP link give "ethernet" and "vpn", each once, in the order first met.
    if (kinds.isEmpty()) kinds << QStringLiteral("none");
    return kinds;
}

}
