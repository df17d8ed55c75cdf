#include "platform/connectivity.h"

#include <QNetworkInterface>

namespace platform {

QStringList connectionKinds()
{
    QStringList kinds;
    auto add = [&kinds](const QString& kind) {
        if (!kinds.contains(kind)) kinds << kind;
    };
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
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
    if (kinds.isEmpty()) kinds << QStringLiteral("none");
    return kinds;
}

}
