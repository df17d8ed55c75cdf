#pragma once
// A single-instance lock for tests: a listening socket on 127.0.0.1 at a given port that
// takes one length-prefixed URI per connection (4 bytes big-endian, then UTF-8), and the
// sending side of the same message.
#include <QCoroAbstractSocket>
#include <QCoroTask>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtEndian>
#include <functional>
#include <memory>

#include "core/async.h"
#include "elevation/elevated_task.h"

class LoopbackLock final : public InstanceLockPort {
public:
    explicit LoopbackLock(quint16 port) : m_port(port) {}

    bool isHeld() const override { return m_server && m_server->isListening(); }
    QCoro::Task<> suspend() override
    {
        m_server.reset();
        co_await nextTurn();
    }
    QCoro::Task<bool> tryAcquire() override
    {
        co_await nextTurn();
        co_return bind();
    }
    QCoro::Task<bool> forwardUri(QString uri) override { return send(m_port, uri); }

    bool bind()
    {
        if (isHeld()) return true;
        auto server = std::make_unique<QTcpServer>();
        if (!server->listen(QHostAddress::LocalHost, m_port)) return false;
        QTcpServer* s = server.get();
        QObject::connect(s, &QTcpServer::newConnection, s, [this, s]() {
            while (QTcpSocket* socket = s->nextPendingConnection()) accept(socket);
        });
        m_server = std::move(server);
        return true;
    }

    static QCoro::Task<bool> send(quint16 port, QString uri)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        if (!(co_await qCoro(socket).waitForConnected(2000))) co_return false;
        const QByteArray text = uri.toUtf8();
        QByteArray frame(4, '\0');
        qToBigEndian<quint32>(quint32(text.size()), frame.data());
        socket.write(frame + text);
        if (!(co_await qCoro(socket).waitForBytesWritten(2000))) co_return false;
        socket.disconnectFromHost();
        if (socket.state() != QAbstractSocket::UnconnectedState) co_await qCoro(socket).waitForDisconnected(2000);
        co_return true;
    }

    // Called with every URI received.
    std::function<void(const QString&)> onUri;

private:
    void accept(QTcpSocket* socket)
    {
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer]() {
            buffer->append(socket->readAll());
            if (buffer->size() < 4) return;
            const quint32 n = qFromBigEndian<quint32>(buffer->constData());
            if (n > 65536) {
                socket->abort();
                return;
            }
            if (buffer->size() < 4 + qsizetype(n)) return;
            const QString uri = QString::fromUtf8(buffer->mid(4, n));
            socket->close();
            if (onUri) onUri(uri);
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    quint16 m_port;
    std::unique_ptr<QTcpServer> m_server;
};
