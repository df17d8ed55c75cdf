/*
 * Accepts local proxy clients and carries each connection to its destination. ProxyInbound holds
 * the listening server and the users, and makes one ProxySession per accepted socket. A session is
 * a state machine: client bytes gather in m_buffer, process() runs the SOCKS5 or HTTP handshake,
 * dial() resolves the host, connectTo() opens the upstream socket, and from then on the two relay
 * methods copy bytes each way. Failures are answered in fail(), and a session ends in finish(),
 * which deletes it. Qt signals drive all of this, while the engine supplies the log, the dial-from
 * address and the stall switch.
 */
#include "proxy_inbound.h"

#include <QHostInfo>
#include <QRandomGenerator>
#include <QUrl>

#include "engine.h"

namespace {
constexpr qsizetype kMaxHead = 64 * 1024;
constexpr int kDialTimeoutMs = 10000;

QString hostPort(const QString& host, quint16 port)
{
    return (host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host)
        + QLatin1Char(':') + QString::number(port);
}

QByteArray socksReply(quint8 code, const QHostAddress& bound = QHostAddress(QHostAddress::AnyIPv4), quint16 port = 0)
{
    QByteArray r;
    r.append(char(5)).append(char(code)).append(char(0)).append(char(1));
    const quint32 ip = bound.protocol() == QAbstractSocket::IPv4Protocol ? bound.toIPv4Address() : 0;
    r.append(char(ip >> 24)).append(char(ip >> 16)).append(char(ip >> 8)).append(char(ip));
    r.append(char(port >> 8)).append(char(port));
    return r;
}

QByteArray httpStatus(const char* status, const QByteArray& extra = {})
{
    return QByteArray("HTTP/1.1 ") + status + "\r\n" + extra + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}
}

ProxyInbound::ProxyInbound(Engine& engine, QString type, QString tag, QList<QPair<QString, QString>> users)
    : m_engine(engine), m_type(std::move(type)), m_tag(std::move(tag)), m_users(std::move(users))
{
    connect(&m_server, &QTcpServer::newConnection, this, [this]() {
        while (QTcpSocket* socket = m_server.nextPendingConnection()) new ProxySession(*this, socket);
    });
}

bool ProxyInbound::listen(const QHostAddress& address, quint16 port, QString& error)
{
    if (m_server.listen(address, port)) return true;
    error = m_server.serverError() == QAbstractSocket::AddressInUseError ? QStringLiteral("address already in use")
                                                                          : m_server.errorString().toLower();
    return false;
}

bool ProxyInbound::checkUser(const QString& user, const QString& password) const
{
    for (const auto& u : m_users)
        if (u.first == user && u.second == password) return true;
    return false;
}

ProxySession::ProxySession(ProxyInbound& inbound, QTcpSocket* client)
    : QObject(&inbound), m_inbound(inbound), m_client(client), m_id(QRandomGenerator::global()->generate()),
      m_startedMs(inbound.engine().log().elapsedMs())
{
    client->setParent(this);
    // Relayed pieces go out at once, as a real engine sends them (no Nagle delay).
    client->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    if (inbound.type() == QLatin1String("socks")) m_stage = Stage::SocksGreeting;
    else if (inbound.type() == QLatin1String("http")) m_stage = Stage::HttpHead;
    m_dialTimer.setSingleShot(true);
    connect(&m_dialTimer, &QTimer::timeout, this, [this]() {
        // The flag is set first because this timer, not the socket, gave up: without it
        // onUpstreamError() would find no timeout in the socket's own error.
        m_timedOut = true;
        onUpstreamError();
    });
    inbound.engine().log().write(EngineLog::Info, inbound.engine().log().connectionPrefix(m_id, m_startedMs)
                                                      + QStringLiteral("inbound/%1[%2]: inbound connection from %3")
                                                            .arg(inbound.type(), inbound.tag(), from()));
    connect(client, &QTcpSocket::readyRead, this, &ProxySession::onClientData);
    connect(client, &QTcpSocket::disconnected, this, [this]() {
        // The last bytes are relayed before finish(), which moves the stage to Closing and so
        // makes relayFromClient() do nothing.
        relayFromClient();
        finish();
    });
}

QString ProxySession::from() const
{
    if (!m_client) return {};
    QHostAddress peer = m_client->peerAddress();
    bool ok = false;
    const QHostAddress v4(peer.toIPv4Address(&ok));
    if (ok) peer = v4;
    return hostPort(peer.toString(), m_client->peerPort());
}

void ProxySession::onClientData()
{
    if (m_stage == Stage::Relaying) {
        relayFromClient();
        return;
    }
    if (!m_client) return;
    m_buffer += m_client->readAll();
    process();
}

// Runs handshake steps until one returns false. True means a whole message was taken from m_buffer
// and the stage moved on, so a client that sends greeting, login and request in one piece is
// served from a single read. False means more bytes are needed, the session failed, or dialling
// began.
void ProxySession::process()
{
    for (;;) {
        bool progressed = false;
        switch (m_stage) {
        case Stage::Detect:
            if (m_buffer.isEmpty()) return;
            if (m_buffer.at(0) == char(5)) m_stage = Stage::SocksGreeting;
            else if (m_buffer.at(0) == char(4)) return fail({}); // SOCKS4 is not served
            else m_stage = Stage::HttpHead;
            progressed = true;
            break;
        case Stage::SocksGreeting: progressed = handleSocksGreeting(); break;
        case Stage::SocksAuth: progressed = handleSocksAuth(); break;
        case Stage::SocksRequest: progressed = handleSocksRequest(); break;
        case Stage::HttpHead: progressed = handleHttpHead(); break;
        default: return;
        }
        if (!progressed) return;
    }
}

bool ProxySession::handleSocksGreeting()
{
    m_socks = true;
    if (m_buffer.size() < 2) return false;
    if (m_buffer.at(0) != char(5)) {
        fail({});
        return false;
    }
    // The cast to quint8 keeps counts above 127 from turning negative. For 05 02 00 02 the count
    // is 2, four bytes are needed and the methods are 00 02.
    const int count = quint8(m_buffer.at(1));
    if (m_buffer.size() < 2 + count) return false;
    const QByteArray methods = m_buffer.mid(2, count);
    m_buffer.remove(0, 2 + count);
    // With users set only method 2 (user and password) will do, without them only method 0 (none);
    // 05 ff tells the client that no offered method is acceptable.
    const char wanted = m_inbound.needsAuth() ? char(2) : char(0);
    if (!methods.contains(wanted)) {
        fail(QByteArray("\x05\xff", 2));
        return false;
    }
    m_client->write(QByteArray(1, char(5)) + QByteArray(1, wanted));
    m_stage = m_inbound.needsAuth() ? Stage::SocksAuth : Stage::SocksRequest;
    return true;
}

// The message is version, user length, user, password length, password. For 01 03 "bob" 02 "pw"
// the second length sits at index 5 and the whole takes 3 + 3 + 2 = 8 bytes. Each length is read
// only after the size check that covers it, and nothing is removed until the message is complete.
bool ProxySession::handleSocksAuth()
{
    if (m_buffer.size() < 2) return false;
    const int userLen = quint8(m_buffer.at(1));
    if (m_buffer.size() < 3 + userLen) return false;
    const int passLen = quint8(m_buffer.at(2 + userLen));
    if (m_buffer.size() < 3 + userLen + passLen) return false;
    const QString user = QString::fromUtf8(m_buffer.mid(2, userLen));
    const QString password = QString::fromUtf8(m_buffer.mid(3 + userLen, passLen));
    const bool versionOk = m_buffer.at(0) == char(1);
    m_buffer.remove(0, 3 + userLen + passLen);
    if (!versionOk || !m_inbound.checkUser(user, password)) {
        fail(QByteArray("\x01\x01", 2));
        return false;
    }
    m_client->write(QByteArray("\x01\x00", 2));
    m_stage = Stage::SocksRequest;
    return true;
}

bool ProxySession::handleSocksRequest()
{
    if (m_buffer.size() < 4) return false;
    const char cmd = m_buffer.at(1);
    const quint8 atyp = quint8(m_buffer.at(3));
    // `need` becomes the full length of the request, port included, so the port is the last two
    // bytes whatever the address type. The name "a.io" has length 4 and gives 5 + 4 + 2 = 11, with
    // the port at indexes 9 and 10; 01 bb there is 443.
    qsizetype need = 0;
    QString host;
    if (atyp == 1) {
        need = 4 + 4 + 2;
        if (m_buffer.size() < need) return false;
        const quint32 ip = (quint32(quint8(m_buffer.at(4))) << 24) | (quint32(quint8(m_buffer.at(5))) << 16)
            | (quint32(quint8(m_buffer.at(6))) << 8) | quint32(quint8(m_buffer.at(7)));
        host = QHostAddress(ip).toString();
    } else if (atyp == 3) {
        if (m_buffer.size() < 5) return false;
        const int len = quint8(m_buffer.at(4));
        need = 5 + len + 2;
        if (m_buffer.size() < need) return false;
        host = QString::fromUtf8(m_buffer.mid(5, len));
    } else if (atyp == 4) {
        need = 4 + 16 + 2;
        if (m_buffer.size() < need) return false;
        Q_IPV6ADDR addr;
        for (int i = 0; i < 16; ++i) addr[i] = quint8(m_buffer.at(4 + i));
        host = QHostAddress(addr).toString();
    } else {
        fail(socksReply(8));
        return false;
    }
    const quint16 port = quint16((quint8(m_buffer.at(need - 2)) << 8) | quint8(m_buffer.at(need - 1)));
    m_buffer.remove(0, need);
    if (cmd != 1) {
        fail(socksReply(7));
        return false;
    }
    // The stage goes first, since dial() may move it on to Relaying at once when the engine is
    // stalled. Returning false ends process(); bytes already sent after the request stay in
    // m_buffer for the upstream.
    m_stage = Stage::Dialling;
    dial(host, port);
    return false;
}

// Waits for the blank line that ends the head, then takes one of two paths: CONNECT opens a
// tunnel, any other method must name an absolute http address and has its head rewritten for the
// origin server. What follows the head stays in m_buffer.
bool ProxySession::handleHttpHead()
{
    const qsizetype end = m_buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        if (m_buffer.size() > kMaxHead) fail(httpStatus("431 Request Header Fields Too Large"));
        return false;
    }
    const QByteArray head = m_buffer.left(end);
    m_buffer.remove(0, end + 4);
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray& l : lines)
        if (l.endsWith('\r')) l.chop(1);
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    if (requestLine.size() != 3) {
        fail(httpStatus("400 Bad Request"));
        return false;
    }
    const QByteArray method = requestLine.at(0);
    const QByteArray target = requestLine.at(1);
    const QByteArray version = requestLine.at(2);
    QList<QByteArray> kept;
    QByteArray proxyAuth;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& l = lines.at(i);
        const qsizetype colon = l.indexOf(':');
        if (colon <= 0) continue;
        const QByteArray name = l.left(colon).trimmed().toLower();
        if (name == "proxy-authorization") proxyAuth = l.mid(colon + 1).trimmed();
        if (name == "proxy-authorization" || name == "proxy-connection" || name == "connection" || name == "keep-alive")
            continue;
        kept << l;
    }
    if (m_inbound.needsAuth()) {
        bool ok = false;
        if (proxyAuth.toLower().startsWith("basic ")) {
            const QByteArray decoded = QByteArray::fromBase64(proxyAuth.mid(6).trimmed());
            // Only the first colon splits, so a password may hold colons: "bob:a:b" is user "bob"
            // with password "a:b".
            const qsizetype colon = decoded.indexOf(':');
            ok = colon >= 0 && m_inbound.checkUser(QString::fromUtf8(decoded.left(colon)), QString::fromUtf8(decoded.mid(colon + 1)));
        }
        if (!ok) {
            fail(httpStatus("407 Proxy Authentication Required", "Proxy-Authenticate: Basic realm=\"sing-box\"\r\n"));
            return false;
        }
    }
    if (method == "CONNECT") {
        const QUrl authority(QStringLiteral("//") + QString::fromUtf8(target));
        if (!authority.isValid() || authority.host().isEmpty() || authority.port() <= 0) {
            fail(httpStatus("400 Bad Request"));
            return false;
        }
        m_httpConnect = true;
        m_stage = Stage::Dialling;
        dial(authority.host(), quint16(authority.port()));
        return false;
    }
    const QUrl url(QString::fromUtf8(target));
    if (!url.isValid() || url.scheme() != QLatin1String("http") || url.host().isEmpty()) {
        fail(httpStatus("400 Bad Request"));
        return false;
    }
    QByteArray origin = url.path(QUrl::FullyEncoded).toUtf8();
    if (origin.isEmpty()) origin = "/";
    if (url.hasQuery()) origin += '?' + url.query(QUrl::FullyEncoded).toUtf8();
    QByteArray rewritten = method + ' ' + origin + ' ' + version + "\r\n";
    for (const QByteArray& l : kept) rewritten += l + "\r\n";
    // Only this first head is rewritten; later bytes are relayed as they come. Asking the server
    // to close after its answer makes the client open a new connection for its next request.
    rewritten += "Connection: close\r\n\r\n";
    // A body that came along with the head goes out right behind it. The buffer is cleared because
    // onUpstreamConnected() also sends m_buffer and would repeat it.
    m_firstUpstreamBytes = rewritten + m_buffer;
    m_buffer.clear();
    m_stage = Stage::Dialling;
    dial(url.host(), quint16(url.port(80)));
    return false;
}

void ProxySession::dial(const QString& host, quint16 port)
{
    m_host = host;
    m_port = port;
    EngineLog& log = m_inbound.engine().log();
    log.write(EngineLog::Info, log.connectionPrefix(m_id, m_startedMs)
                                   + QStringLiteral("inbound/%1[%2]: inbound connection to %3")
                                         .arg(m_inbound.type(), m_inbound.tag(), hostPort(host, port)));
    // A stalled session reports success to SOCKS and CONNECT clients, while a plain HTTP request
    // gets no answer. It has no upstream socket, so relayFromClient() drops its data even after
    // the stall ends.
    if (m_inbound.engine().isStalled()) {
        // Accepted, but nothing is carried.
        if (m_socks) m_client->write(socksReply(0));
        else if (m_httpConnect) m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        m_buffer.clear();
        m_stage = Stage::Relaying;
        return;
    }
    QHostAddress address;
    if (address.setAddress(host)) {
        connectTo(address);
        return;
    }
    // With `this` as context the answer is dropped if the session is deleted first. The first IPv4
    // address wins; with none, the first address of any kind is used.
    QHostInfo::lookupHost(host, this, [this](const QHostInfo& info) {
        QHostAddress chosen;
        for (const QHostAddress& a : info.addresses()) {
            if (a.protocol() == QAbstractSocket::IPv4Protocol) {
                chosen = a;
                break;
            }
            if (chosen.isNull()) chosen = a;
        }
        if (chosen.isNull()) {
            EngineLog& log = m_inbound.engine().log();
            log.write(EngineLog::Error, log.connectionPrefix(m_id, m_startedMs)
                                            + QStringLiteral("inbound/%1[%2]: process connection from %3: lookup %4: no such host")
                                                  .arg(m_inbound.type(), m_inbound.tag(), from(), m_host));
            fail(m_socks ? socksReply(4) : httpStatus("502 Bad Gateway"));
            return;
        }
        connectTo(chosen);
    });
}

void ProxySession::connectTo(const QHostAddress& address)
{
    Engine& engine = m_inbound.engine();
    auto* upstream = new QTcpSocket(this);
    m_upstream = upstream;
    const QHostAddress dialFrom = engine.dialFrom();
    // Bound only when both addresses are of one family, as an IPv4 source cannot reach ::1. Port 0
    // lets the system pick the port.
    if (address.isLoopback() && !dialFrom.isNull() && dialFrom.protocol() == address.protocol())
        upstream->bind(dialFrom, 0);
    connect(upstream, &QTcpSocket::connected, this, &ProxySession::onUpstreamConnected);
    connect(upstream, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
        if (m_stage == Stage::Dialling) onUpstreamError();
    });
    const OutboundState* out = engine.routeOutbound();
    EngineLog& log = engine.log();
    log.write(EngineLog::Info, log.connectionPrefix(m_id, m_startedMs)
                                   + QStringLiteral("outbound/%1[%2]: outbound connection to %3")
                                         .arg(out ? out->configType : QStringLiteral("direct"),
                                              out ? out->tag : QStringLiteral("direct"), hostPort(m_host, m_port)));
    m_dialTimer.start(kDialTimeoutMs);
    upstream->connectToHost(address, m_port);
}

void ProxySession::onUpstreamConnected()
{
    m_dialTimer.stop();
    if (!m_client || !m_upstream) return finish();
    m_upstream->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    // The answer is written before the relay signals are connected, so it precedes the
    // destination's bytes.
    if (m_socks) m_client->write(socksReply(0, m_upstream->localAddress(), m_upstream->localPort()));
    else if (m_httpConnect) m_client->write("HTTP/1.1 200 Connection established\r\n\r\n");
    else m_upstream->write(m_firstUpstreamBytes);
    m_firstUpstreamBytes.clear();
    m_stage = Stage::Relaying;
    connect(m_upstream, &QTcpSocket::readyRead, this, &ProxySession::relayFromUpstream);
    connect(m_upstream, &QTcpSocket::disconnected, this, [this]() {
        relayFromUpstream();
        finish();
    });
    // The order keeps the client's stream intact: first the rewritten head, then what gathered
    // during the dial, then what the socket still holds. relayFromClient() needs the Relaying
    // stage set above.
    if (!m_buffer.isEmpty() && !m_inbound.engine().isStalled()) m_upstream->write(m_buffer);
    m_buffer.clear();
    relayFromClient();
}

void ProxySession::onUpstreamError()
{
    // A timeout and a socket error can both arrive; the first one moves the stage on and the other
    // stops here.
    if (m_stage != Stage::Dialling) return;
    m_stage = Stage::Closing;
    m_dialTimer.stop();
    const auto error = m_upstream ? m_upstream->error() : QAbstractSocket::UnknownSocketError;
    QString reason;
    QByteArray reply;
    if (m_timedOut) {
        reason = QStringLiteral("i/o timeout");
        reply = socksReply(4);
    } else if (error == QAbstractSocket::ConnectionRefusedError) {
        reason = QStringLiteral("connect: connection refused");
        reply = socksReply(5);
    } else if (error == QAbstractSocket::NetworkError || error == QAbstractSocket::HostNotFoundError) {
        reason = QStringLiteral("connect: network is unreachable");
        reply = socksReply(3);
    } else {
        reason = QStringLiteral("connect: ") + (m_upstream ? m_upstream->errorString().toLower() : QStringLiteral("failed"));
        reply = socksReply(1);
    }
    // Aborted only after its error was read, and with the stage already past Dialling, so that
    // signals from abort() do not come back here.
    if (m_upstream) m_upstream->abort();
    EngineLog& log = m_inbound.engine().log();
    log.write(EngineLog::Error, log.connectionPrefix(m_id, m_startedMs)
                                    + QStringLiteral("inbound/%1[%2]: process connection from %3: dial tcp %4: %5")
                                          .arg(m_inbound.type(), m_inbound.tag(), from(), hostPort(m_host, m_port), reason));
    fail(m_socks ? reply : httpStatus("502 Bad Gateway"));
}

void ProxySession::relayFromClient()
{
    if (!m_client || m_stage != Stage::Relaying) return;
    const QByteArray data = m_client->readAll();
    // The read comes before the stall check, so bytes that arrive during a stall are thrown away,
    // not delivered late.
    if (data.isEmpty() || m_inbound.engine().isStalled() || !m_upstream) return;
    m_upstream->write(data);
}

void ProxySession::relayFromUpstream()
{
    if (!m_upstream || !m_client) return;
    const QByteArray data = m_upstream->readAll();
    if (data.isEmpty() || m_inbound.engine().isStalled()) return;
    m_client->write(data);
}

void ProxySession::fail(const QByteArray& reply)
{
    if (m_client && !reply.isEmpty()) m_client->write(reply);
    finish();
}

// Closes both sockets and deletes the session once neither is connected. It may run more than
// once, for instance when closing the client is followed by the upstream's disconnected signal;
// repeated deleteLater() calls amount to one deletion.
void ProxySession::finish()
{
    if (m_stage == Stage::Closing && !m_client && !m_upstream) return;
    m_stage = Stage::Closing;
    m_dialTimer.stop();
    auto done = [this]() {
        const bool clientOpen = m_client && m_client->state() != QAbstractSocket::UnconnectedState;
        const bool upstreamOpen = m_upstream && m_upstream->state() != QAbstractSocket::UnconnectedState;
        if (!clientOpen && !upstreamOpen) deleteLater();
    };
    for (QTcpSocket* s : {m_client.data(), m_upstream.data()}) {
        if (!s) continue;
        // Connected before the close, since disconnectFromHost() may emit the signal at once. The
        // direct done() call below covers sockets that were already closed or never existed.
        connect(s, &QTcpSocket::disconnected, this, done);
        if (s->state() != QAbstractSocket::UnconnectedState) s->disconnectFromHost();
    }
    done();
    // Whatever a peer does, the session goes within a few seconds.
    QTimer::singleShot(5000, this, [this]() { deleteLater(); });
}
