#pragma once
// A free loopback port for the single-instance lock (the range TREVALUNE_LOCK_PORT takes),
// so that tests which start the client never meet each other's lock or a person's client.
#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace test {

inline quint16 freeLockPort()
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(22000, 49000));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port)) return port;
    }
    return 0;
}

}
