#pragma once
// One running client per session. The lock is a TCP listening socket on 127.0.0.1 at a
// port derived from the session id; the process that binds it is the primary instance.
// A later process connects instead and sends one URI ("trevalune://show" or a deep link),
// which the primary publishes on the stream that listen() gives.
//
// Message, one per connection, client to primary: a 4-byte big-endian length N
// (0..65536), then N bytes of the URI's text in UTF-8. The primary answers each complete
// message with the one byte kAck and closes; bytes after the N text bytes are ignored.
// A connection that has not completed its message within kReadLimitMs is dropped.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QCoroTask>
#include <optional>

#include "core/clock.h"

class QTcpServer;
class QTcpSocket;

// The broadcast source of forwarded URIs; subscribers that connect later miss earlier ones.
class ForwardedUris : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void received(const QUrl& uri);
};

class SingleInstanceLock : public QObject {
    Q_OBJECT
public:
    static constexpr quint16 kBasePort = 17654;
    static constexpr quint32 kMaxMessage = 65536;
    static constexpr char kAck = 0x06;
    static constexpr int kConnectTimeoutMs = 2000;
    // A primary reads its queue only when its event loop runs: while it is still building
    // its services and window that takes seconds on a loaded machine. Only another program
    // on the port keeps a start waiting this long.
    static constexpr int kAckTimeoutMs = 10000;
    static constexpr qint64 kReadLimitMs = 5000;
    static constexpr qint64 kWaitLimitMs = 10000;
    static constexpr qint64 kRetryMs = 200;

    explicit SingleInstanceLock(Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~SingleInstanceLock() override;

    // Whether this process holds the port now.
    bool isHeld() const { return m_server != nullptr; }

    // The lock port: TREVALUNE_LOCK_PORT when portFromEnv accepts it, else the session's port.
    static quint16 port();
    // The text trimmed and read as an integer (optional sign, "0x" for hexadecimal);
    // accepted only in 22000..48999. A null text counts as empty.
    static std::optional<quint16> portFromEnv(const QString& text);
    // 17654 + (session AND 0xFFF).
    static quint16 sessionPort(quint32 sessionId);
    // The session id of this process, computed once; 0 when it cannot be determined.
    static quint32 sessionId();

    // True when this process holds the lock afterwards.
    QCoro::Task<bool> tryAcquire();
    // tryAcquire every 200 ms until it succeeds or 10 s have passed on the clock.
    QCoro::Task<bool> tryAcquireWaiting();
    // Gives the port up; listeners of listen() stay subscribed for a later tryAcquire.
    QCoro::Task<> suspend();
    // The stream of forwarded URIs; starts accepting connections when the port is held.
    ForwardedUris* listen();

    enum class Forward {
        delivered,  // a primary instance acknowledged the message
        nobody,     // nothing listens, or the listener dropped the connection unanswered:
                    // the port may be changing hands
        unanswered, // a listener kept the connection without acknowledging (another program)
        tooLarge,   // the URI does not fit into one message; nothing was sent
    };
    // Sends the URI to the primary. The connect and the acknowledgement each have their
    // time-out on the clock; a refused connect ends at once.
    static QCoro::Task<Forward> forward(QUrl uri, Clock& clock = Clock::system());
    // True only when the primary acknowledged the message.
    static QCoro::Task<bool> forwardUri(QUrl uri, Clock& clock = Clock::system());
    // Whether the URI's text fits into one message.
    static bool fitsInMessage(const QUrl& uri);
    static QByteArray messageText(const QUrl& uri);

    Clock& clock() const { return m_clock; }

private:
    void _attach();
    void _onConnection(QTcpSocket* socket);

    Clock& m_clock;
    QTcpServer* m_server = nullptr;
    QPointer<ForwardedUris> m_uris;
    bool m_attached = false;
};
