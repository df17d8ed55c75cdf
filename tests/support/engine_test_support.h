#pragma once
// Helpers for the engine runner tests: driving a task while a virtual clock moves, free
// loopback ports and a round trip through a local SOCKS5 inbound.
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QCoroTask>
#include <functional>
#include <optional>

#include "virtual_clock.h"
#include "wait_for.h"

namespace enginetest {

// Runs the task to its end while the clock moves speed times as fast as real time, and no
// faster than real time while a transfer or a starting engine is under way, so the waits
// never run ahead of the real processes; onTurn sees every turn of the event loop.
// Gives none when it did not end in time.
template<typename T>
std::optional<T> drive(VirtualClock& clock, QCoro::Task<T>&& task, qint64 speed = 4,
                       std::function<void()> onTurn = {}, int realLimitMs = 60000)
{
    std::optional<T> out;
    bool done = false;
    auto runner = [](QCoro::Task<T> t, std::optional<T>& result, bool& finished) -> QCoro::Task<> {
        result.emplace(co_await std::move(t));
        finished = true;
    };
    runner(std::move(task), out, done);
    QDeadlineTimer deadline(realLimitMs);
    ClockPacer pacer(clock, speed);
    while (!done && !deadline.hasExpired()) {
        pacer.step();
        if (onTurn) onTurn();
    }
    return out;
}

inline bool driveVoid(VirtualClock& clock, QCoro::Task<>&& task, qint64 speed = 4, int realLimitMs = 60000)
{
    auto wrapped = [](QCoro::Task<> t) -> QCoro::Task<bool> {
        co_await std::move(t);
        co_return true;
    };
    return drive(clock, wrapped(std::move(task)), speed, {}, realLimitMs).has_value();
}

// Runs the event loop until the predicate holds or the real limit passes.
inline bool spinUntil(const std::function<bool()>& predicate, int realLimitMs = 5000)
{
    return test::waitUntil(predicate, realLimitMs);
}

// A free loopback port below the range the system hands out for outgoing connections, so
// no other test's connection can take it between this check and the engine's listen.
inline quint16 freePort()
{
    for (int i = 0; i < 200; ++i) {
        const auto port = quint16(20000 + QRandomGenerator::global()->bounded(12000));
        QTcpServer server;
        if (server.listen(QHostAddress::LocalHost, port)) return port;
    }
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

struct RoundTrip {
    bool ok = false;
    QHostAddress peer; // as the loopback server saw the client
    QByteArray echoed;
};

// Connects through the SOCKS5 inbound at 127.0.0.1:proxyPort to a loopback server, sends
// a line and reads the server's answer.
inline RoundTrip socksRoundTrip(quint16 proxyPort, const QString& user = {}, const QString& pass = {})
{
    RoundTrip result;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) return result;
    QTcpSocket* accepted = nullptr;
    QObject::connect(&server, &QTcpServer::newConnection, [&]() {
        accepted = server.nextPendingConnection();
        result.peer = accepted->peerAddress();
        QObject::connect(accepted, &QTcpSocket::readyRead, [&]() {
            const QByteArray data = accepted->readAll();
            accepted->write("pong:" + data);
        });
    });
    QTcpSocket client;
    client.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), proxyPort, user, pass));
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!spinUntil([&]() { return client.state() == QAbstractSocket::ConnectedState
                                  || client.state() == QAbstractSocket::UnconnectedState; }))
        return result;
    if (client.state() != QAbstractSocket::ConnectedState) return result;
    client.write("ping");
    spinUntil([&]() {
        result.echoed += client.readAll();
        return result.echoed.size() >= 9;
    });
    result.ok = result.echoed == "pong:ping";
    return result;
}

}
