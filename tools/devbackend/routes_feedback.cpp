// The problem-report route on its origins.
#include "dev_feedback.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>

namespace {
// Answers the problem-report route on several origins, each with its own scripted status and body,
// and gathers the reports in one shared list. The primary backend and two extra ones use ordinary
// backend routes, while a TLS server has its requests parsed by hand in _onSecureData(). The extra
// origins and the TLS server exist once startOrigins() has run; scripts can be set before or after
// that.
const QString kPath = QStringLiteral("/api/feedback/vpn-broken");
}

DevFeedback::DevFeedback(DevBackend& backend) : QObject(&backend), m_backend(backend)
{
    setObjectName(QStringLiteral("devFeedback"));
}

DevFeedback& DevFeedback::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevFeedback*>(QStringLiteral("devFeedback"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevFeedback(backend);
    return *state;
}

// The backend that serves the route, or null for the secure route, which has none, and for an
// extra route before startOrigins(). Routes 1 and 2 are m_extra[0] and m_extra[1].
DevBackend* DevFeedback::target(Route route) const
{
    if (route == primary) return &m_backend;
    if (route == secure) return nullptr;
    return m_extra[route - 1].get();
}

void DevFeedback::script(Route route, Script s)
{
    m_scripts[route] = std::move(s);
    if (DevBackend* b = target(route)) {
        // Status 0 stands for a connection closed without an answer. That is a switch on the
        // backend, so it must be set or lifted with each new script; other statuses are read by
        // the handler per request.
        if (m_scripts[route].status == 0) b->closeConnection(kPath);
        else b->clearSwitch(kPath);
    }
}

void DevFeedback::reset()
{
    // Goes through script() instead of overwriting m_scripts, so the backends' close switches
    // follow the default scripts too. Origins already started keep running.
    for (int r = 0; r < routeCount; ++r) script(Route(r), Script{});
    reports.clear();
}

void DevFeedback::install(DevBackend& target, Route route)
{
    target.addRoute("POST", kPath, [this, route](const DevRequest& r) {
        Json body;
        try {
            body = r.json();
        } catch (const std::exception&) {
            // An unreadable body is kept as JSON null: the report still counts and gets the
            // scripted answer.
            body = Json();
        }
        const Script& s = m_scripts[route];
        reports.append({route, r.header("Authorization"), body});
        return DevReply::json(s.body, s.status);
    });
}

void DevFeedback::startOrigins()
{
    // The first extra backend marks the origins as started, which makes a second call harmless to
    // the running ones.
    if (m_extra[0]) return;
    for (int i = 0; i < 2; ++i) {
        DevBackend::Options options;
        // Without the standard routes, these backends answer just the report route installed
        // below.
        options.installRoutes = false;
        m_extra[i] = std::make_unique<DevBackend>(options);
        install(*m_extra[i], Route(i + 1));
        m_extra[i]->start();
        // A script set before the start found no backend to switch, so its closing is applied now.
        if (m_scripts[i + 1].status == 0) m_extra[i]->closeConnection(kPath);
    }
    m_secure = std::make_unique<QSslServer>();
    QSslConfiguration conf = QSslConfiguration::defaultConfiguration();
    // Borrowed from the primary backend, so a client that accepts that server certificate accepts
    // this origin as well.
    conf.setLocalCertificate(m_backend.certificates().server);
    conf.setPrivateKey(m_backend.certificates().serverKey);
    conf.setPeerVerifyMode(QSslSocket::VerifyNone);
    m_secure->setSslConfiguration(conf);
    QObject::connect(m_secure.get(), &QSslServer::pendingConnectionAvailable, this, [this]() {
        // One signal may stand for several waiting connections, so the queue is emptied.
        while (auto* socket = qobject_cast<QSslSocket*>(m_secure->nextPendingConnection())) {
            QObject::connect(socket, &QIODevice::readyRead, this, [this, socket]() { _onSecureData(socket); });
            QObject::connect(socket, &QAbstractSocket::disconnected, this, [this, socket]() {
                // The buffer is keyed by the socket's address; if it stayed, a later socket at the
                // same address would inherit old bytes.
                m_secureReceived.remove(socket);
                socket->deleteLater();
            });
            // Data that arrived before readyRead was connected may raise no new signal, so it is
            // read once here. With nothing there, the call returns at the missing header end.
            _onSecureData(socket);
        }
    });
    // Port 0 lets the system pick a free port, which securePort() then reports.
    if (!m_secure->listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("devbackend: the secure route cannot listen");
}

// Runs on each arrival of data and returns until the whole request is buffered. With the blank
// line found at 200 and a Content-Length of 50, it waits for 200 + 4 + 50 = 254 bytes. Without
// that header the length is 0.
void DevFeedback::_onSecureData(QSslSocket* socket)
{
    QByteArray& received = m_secureReceived[socket];
    received += socket->readAll();
    const qsizetype end = received.indexOf("\r\n\r\n");
    if (end < 0) return;
    qsizetype length = 0;
    QString authorization;
    QString path;
    const QList<QByteArray> lines = received.left(end).split('\n');
    // The request line reads "POST /path HTTP/1.1", so the path is item 1; value() gives an empty
    // one if the line is too short.
    if (!lines.isEmpty()) path = QString::fromLatin1(lines.first().split(' ').value(1));
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        if (line.toLower().startsWith("authorization:")) authorization = QString::fromUtf8(line.mid(14).trimmed());
    }
    if (received.size() < end + 4 + length) return;
    const Script& s = m_scripts[secure];
    // Closes without an answer and before the report is recorded.
    if (s.status == 0 || path != kPath) {
        socket->disconnectFromHost();
        return;
    }
    Json body;
    try {
        body = parseJson(QString::fromUtf8(received.mid(end + 4, length)));
    } catch (const std::exception&) {
        body = Json();
    }
    reports.append({secure, authorization, body});
    const QByteArray payload = jsonBytes(s.body);
    socket->write("HTTP/1.1 " + QByteArray::number(s.status) + " Scripted\r\nContent-Type: application/json\r\nContent-Length: "
                  + QByteArray::number(payload.size()) + "\r\nConnection: close\r\n\r\n" + payload);
    // Qt sends the bytes still waiting to be written before it closes, so the reply gets out.
    socket->disconnectFromHost();
}

QString DevFeedback::origin(Route route) const
{
    if (route == primary) return m_backend.baseUrl();
    // Like the extra origins below, an empty string until the server exists.
    if (route == secure) return m_secure ? QStringLiteral("https://localhost:%1").arg(securePort()) : QString();
    const auto& extra = m_extra[route - 1];
    return extra ? extra->baseUrl() : QString();
}

quint16 DevFeedback::securePort() const { return m_secure ? m_secure->serverPort() : 0; }

QString DevFeedback::overrideEnv() const
{
    if (!m_extra[0]) return {};
    // The first arg() call fills %1 to %4 in one pass; the port then takes the lowest marker left,
    // %5.
    return QStringLiteral("TREVALUNE_DEV_REPORT_ORIGINS=%1,%2,%3\nTREVALUNE_DEV_DOH=%4\nTREVALUNE_DEV_REPORT_SITE=localhost:%5\n")
        .arg(origin(primary), origin(backup), origin(proxy), m_backend.baseUrl() + QStringLiteral("/dns-query"))
        .arg(securePort());
}

void addFeedbackRoutes(DevBackend& backend)
{
    DevFeedback& feedback = DevFeedback::of(backend);
    feedback.install(backend, DevFeedback::primary);
}
