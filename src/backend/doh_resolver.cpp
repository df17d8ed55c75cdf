/*
 * Posts a JSON report over a hand-driven TLS connection, after looking up the server's address
 * through DNS-over-HTTPS. postJson() builds the request head, awaits resolveA(), which tries the
 * resolvers in turn through queryResolver(), and then takes a QSslSocket through connect,
 * handshake and answer. Socket signals poke a Waker, and waitUntil() tests the current step's
 * condition again after each wake until it holds or the step's time is up. The settings are shared
 * by the whole process; an operation copies them at its start, so a later change does not affect
 * it.
 */
#include "backend/doh_resolver.h"

#include <QHostAddress>
#include <QRegularExpression>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStringDecoder>
#include <QCoroSignal>
#include <memory>
#include <optional>

#include "net/http_client.h"
#include "net/trust_store.h"
#include "core/async.h"
#include "core/dev_override.h"

namespace {

DohSettings& current()
{
    // The defaults, development overrides included, are read on the first use and again by
    // resetSettings().
    static DohSettings s = DohResolver::defaultSettings();
    return s;
}

Clock& clockOf(const DohSettings& s) { return s.clock ? *s.clock : Clock::system(); }

// Wakes the waiting coroutine on a later turn of the event loop, never inside a socket's signal.
class Waker : public QObject {
    Q_OBJECT
public:
    void poke()
    {
        // Several signals within one turn collapse into a single wake. The flag is cleared before
        // the emit, so a poke made while wake() is handled queues another one.
        if (m_pending) return;
        m_pending = true;
        QMetaObject::invokeMethod(this, [this]() {
            m_pending = false;
            emit wake();
        }, Qt::QueuedConnection);
    }
signals:
    void wake();

private:
    bool m_pending = false;
};

// Waits until done() holds; false when ms passed first.
QCoro::Task<bool> waitUntil(Waker& waker, Clock& clock, int ms, std::function<bool()> done)
{
    bool timedOut = false;
    auto timer = clock.createTimer([&timedOut, &waker]() {
        timedOut = true;
        waker.poke();
    }, true);
    timer->start(ms);
    // The condition is tested before the timeout, so a step that completes in the same turn as the
    // timer still counts as done. No wake is lost between the test and the wait, because poke()
    // delivers it through the event loop. done() runs again after each wake, and postJson() uses
    // that to drain the socket.
    while (!done()) {
        if (timedOut) co_return false;
        co_await qCoro(&waker, &Waker::wake);
    }
    co_return true;
}

struct SocketDeleter {
    void operator()(QSslSocket* s) const
    {
        // Disconnected first, because abort() changes the socket's state and would otherwise
        // signal handlers that refer to postJson()'s locals while these are being destroyed.
        // deleteLater() leaves the deletion to the event loop, in case a signal of the socket is
        // still on the stack.
        s->disconnect();
        s->abort();
        s->deleteLater();
    }
};

bool isAnswerTypeA(const Json& type)
{
    // Compared as a double so that 1 and 1.0 both match.
    if (type.is_number()) return type.get<double>() == 1.0;
    if (type.is_string()) {
        const std::string t = type.get<std::string>();
        return t == "1" || t == "A";
    }
    return false;
}

// One resolver: the address, or none when its answer holds no usable A record.
QCoro::Task<std::optional<QString>> queryResolver(DohSettings settings, QString resolver)
{
    const QString url = resolver + QStringLiteral("?name=") + settings.domain + QStringLiteral("&type=A");
    HttpClientOptions options;
    options.connectTimeoutMs = settings.stepTimeoutMs;
    options.sendTimeoutMs = settings.stepTimeoutMs;
    options.receiveTimeoutMs = settings.stepTimeoutMs;
    // Any status is let through, so that the check below can turn it into a DohError carrying the
    // URL and the status.
    options.validateStatus = [](int) { return true; };
    options.responseType = ResponseType::bytes;
    options.extraCaCertificates = settings.extraCaCertificates;
    // A client of its own: a fresh connection, closed when it goes.
    HttpClient client(options, clockOf(settings));
    HttpHeaders headers;
    headers.set("Accept", QByteArrayLiteral("application/dns-json"));
    const HttpResponse response = co_await client.get(url, headers);
    if (response.status != 200)
        throw DohError(DohError::Kind::http, QStringLiteral("DoH ") + QString::number(response.status), url, response.status);

    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for more input.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(response.body);
    if (decoder.hasError()) throw DohError(DohError::Kind::format, QStringLiteral("DoH answer is not UTF-8"), url);
    Json doc;
    try {
        doc = parseJson(text);
    } catch (const std::exception& e) {
        throw DohError(DohError::Kind::format, QStringLiteral("DoH answer is not JSON: ") + QString::fromUtf8(e.what()), url);
    }
    if (!doc.is_object()) throw DohError(DohError::Kind::format, QStringLiteral("DoH answer is not an object"), url);
    const auto answers = doc.find("Answer");
    // No Answer member means that the name has no records here. That is an empty result, not an
    // error, and resolveA() goes on to the next resolver.
    if (answers == doc.end() || answers->is_null()) co_return std::nullopt;
    if (!answers->is_array()) throw DohError(DohError::Kind::format, QStringLiteral("DoH Answer is not a list"), url);
    // Unsuitable records are passed over, such as a CNAME (type 5) listed ahead of the A record;
    // the first usable address wins.
    for (const Json& a : *answers) {
        if (!a.is_object()) continue;
        const auto type = a.find("type");
        const auto data = a.find("data");
        if (type == a.end() || data == a.end() || !isAnswerTypeA(*type) || !data->is_string()) continue;
        const QString address = QString::fromStdString(data->get<std::string>());
        if (DohResolver::_isIpv4(address)) co_return address;
    }
    co_return std::nullopt;
}

bool isHeaderToken(const QString& name)
{
    static const QRegularExpression token(QStringLiteral("^[!#$%&'*+.^_`|~0-9A-Za-z-]+$"));
    return token.match(name).hasMatch();
}

}

DohError::DohError(Kind kind, const QString& message, QString url, int status)
    : std::runtime_error(message.toStdString()), m_kind(kind), m_message(message), m_url(std::move(url)), m_status(status)
{
}

DohSettings DohResolver::defaultSettings()
{
    DohSettings s;
    s.resolvers = {QStringLiteral("https://1.1.1.1/dns-query"), QStringLiteral("https://8.8.8.8/resolve")};
    s.domain = QStringLiteral("trevalune.app");
    s.port = 443;
    s.stepTimeoutMs = 8000;
    const QStringList devResolvers = DevOverride::dohResolvers();
    // The two overrides are independent: resolvers can be replaced alone, while a site brings its
    // name and port together.
    if (!devResolvers.isEmpty()) s.resolvers = devResolvers;
    const DevOverride::Site devSite = DevOverride::reportSite();
    if (!devSite.name.isEmpty()) {
        s.domain = devSite.name;
        s.port = devSite.port;
    }
    return s;
}

DohSettings DohResolver::settings() { return current(); }
void DohResolver::setSettings(DohSettings settings) { current() = std::move(settings); }
void DohResolver::resetSettings() { current() = defaultSettings(); }

bool DohResolver::_isIpv4(const QString& text)
{
    // postJson() builds the address from these parts without checking again, so four decimal parts
    // from 0 to 255 must be assured here. The limit of three characters also keeps toInt() from
    // overflowing. "1..2.3" fails on its empty part and "1.2.3" on the count; a leading zero as in
    // "010" is accepted and means ten.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return false;
    for (const QString& part : parts) {
        if (part.isEmpty() || part.size() > 3) return false;
        // Compared with ASCII digits, because QChar::isDigit() would also accept those of other
        // scripts.
        for (QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
        if (part.toInt() > 255) return false;
    }
    return true;
}

QCoro::Task<QString> DohResolver::resolveA()
{
    // A copy, since the loop suspends while it walks the list and setSettings() may replace the
    // shared one meanwhile.
    const DohSettings s = current();
    std::exception_ptr lastError;
    for (const QString& resolver : s.resolvers) {
        try {
            const std::optional<QString> address = co_await queryResolver(s, resolver);
            if (address) co_return *address;
        } catch (...) {
            // Kept while the remaining resolvers are tried; a later failure replaces it.
            lastError = std::current_exception();
        }
    }
    // An error outranks an empty answer: if the first resolver throws and the second has no A
    // record, the first one's error is reported. The general error below is for the case where
    // none threw, an empty resolver list included.
    if (lastError) std::rethrow_exception(lastError);
    throw DohError(DohError::Kind::socket, QStringLiteral("DoH resolution failed"));
}

QByteArray DohResolver::_requestHead(const QString& domain, qsizetype bodyLength, const QList<QPair<QString, QString>>& headers)
{
    QString head = QStringLiteral("POST ") + QLatin1String(kReportPath) + QStringLiteral(" HTTP/1.1\r\n");
    head += QStringLiteral("Host: ") + domain + QStringLiteral("\r\n");
    head += QStringLiteral("Content-Type: application/json\r\n");
    head += QStringLiteral("Content-Length: ") + QString::number(bodyLength) + QStringLiteral("\r\n");
    // postJson() reads until the connection ends and does not use the answer's length, so the
    // server has to be asked to close.
    head += QStringLiteral("Connection: close\r\n");
    for (const auto& [name, value] : headers) {
        if (!isHeaderToken(name) || value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n'))
            || value.contains(QChar(0)))
            throw DohError(DohError::Kind::format, QStringLiteral("Invalid request header: ") + name.left(40));
        head += name + QStringLiteral(": ") + value + QStringLiteral("\r\n");
    }
    head += QStringLiteral("\r\n");
    return head.toUtf8();
}

QCoro::Task<> DohResolver::postJson(Json body, QList<QPair<QString, QString>> headers)
{
    const DohSettings s = current();
    Clock& clock = clockOf(s);
    // Serialised once, so that Content-Length counts the very bytes written later, not characters.
    const QByteArray bodyBytes = jsonBytes(body);
    // Checked before anything goes out: a header must not be able to change the request.
    const QByteArray head = _requestHead(s.domain, bodyBytes.size(), headers);

    const QString ip = co_await resolveA();

    std::unique_ptr<QSslSocket, SocketDeleter> socket(new QSslSocket);
    Waker waker;
    QString socketError;
    QAbstractSocket::SocketError errorCode = QAbstractSocket::UnknownSocketError;
    bool failed = false;
    QObject::connect(socket.get(), &QAbstractSocket::stateChanged, &waker, &Waker::poke);
    QObject::connect(socket.get(), &QSslSocket::encrypted, &waker, &Waker::poke);
    QObject::connect(socket.get(), &QIODevice::readyRead, &waker, &Waker::poke);
    // The error is recorded when it is signalled, and the waits below test the flag. A failure
    // therefore ends a wait at once with true, and the caller has to look at failed afterwards.
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, &waker,
                     [&](QAbstractSocket::SocketError e) {
                         failed = true;
                         errorCode = e;
                         socketError = socket->errorString();
                         waker.poke();
                     });
    QStringList tlsProblems;
    QObject::connect(socket.get(), &QSslSocket::sslErrors, &waker, [&](const QList<QSslError>& errors) {
        // Collected for the message of the tls error thrown after the handshake step.
        for (const QSslError& e : errors) tlsProblems << e.errorString();
        waker.poke();
    });

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    TrustStore::apply(ssl, s.extraCaCertificates);
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    ssl.setProtocol(QSsl::SecureProtocols);
    socket->setSslConfiguration(ssl);

    // TCP and TLS in one step, to the resolved address but verified against the site's name
    // (SNI and the certificate's name check); TLS errors are never ignored.
    // The address is built from the four numbers, so a part such as "010" cannot be read as octal.
    quint32 ipv4 = 0;
    // Each part shifts the earlier ones up by eight bits: 1, 2, 3 and 4 give 0x01020304.
    for (const QString& part : ip.split(QLatin1Char('.'))) ipv4 = (ipv4 << 8) | quint32(part.toUInt());
    socket->connectToHostEncrypted(QHostAddress(ipv4).toString(), s.port, s.domain);
    // Each step has its own limit: TCP first, then the handshake.
    const bool connected = co_await waitUntil(waker, clock, s.stepTimeoutMs, [&]() {
        return failed || socket->state() == QAbstractSocket::ConnectedState || socket->isEncrypted();
    });
    if (!connected) throw DohError(DohError::Kind::timeout, QStringLiteral("connect timed out"));
    // A failure with signs of TLS trouble is left for the handshake step, which reports it as tls.
    // Its wait ends immediately, because failed is already set.
    if (failed && !socket->isEncrypted() && tlsProblems.isEmpty() && errorCode != QAbstractSocket::SslHandshakeFailedError)
        throw DohError(DohError::Kind::socket, QStringLiteral("connect failed: ") + socketError);
    const bool handshaken = co_await waitUntil(waker, clock, s.stepTimeoutMs, [&]() {
        // The unconnected state is included so that a peer closing during the handshake ends the
        // wait before the time limit.
        return failed || socket->isEncrypted() || socket->state() == QAbstractSocket::UnconnectedState;
    });
    if (!handshaken) throw DohError(DohError::Kind::timeout, QStringLiteral("TLS handshake timed out"));
    if (!socket->isEncrypted()) {
        QString detail = tlsProblems.isEmpty() ? socketError : tlsProblems.join(QStringLiteral("; "));
        throw DohError(DohError::Kind::tls, QStringLiteral("TLS handshake failed: ") + detail);
    }

    socket->write(head);
    socket->write(bodyBytes);
    socket->flush();

    // The whole answer, until the server closes the connection.
    QByteArray received;
    // One limit covers the whole answer, not each piece of it. The condition also does the
    // reading, so every wake moves the buffered data into received.
    const bool closed = co_await waitUntil(waker, clock, s.stepTimeoutMs, [&]() {
        received += socket->readAll();
        return failed || socket->state() == QAbstractSocket::UnconnectedState;
    });
    received += socket->readAll();
    if (!closed) throw DohError(DohError::Kind::timeout, QStringLiteral("answer timed out"));
    // The remote side closing is the normal end of the answer after "Connection: close", so that
    // error alone is let pass.
    if (failed && errorCode != QAbstractSocket::RemoteHostClosedError)
        throw DohError(DohError::Kind::socket, QStringLiteral("connection failed: ") + socketError);

    const QString text = QString::fromUtf8(received);
    const QString statusLine = text.section(QStringLiteral("\r\n"), 0, 0);
    static const QRegularExpression pattern(QStringLiteral("^HTTP/1\\.[0-9] ([0-9]+)"));
    const QRegularExpressionMatch m = pattern.match(statusLine);
    if (!m.hasMatch()) throw DohError(DohError::Kind::format, QStringLiteral("Malformed HTTP response"));
    bool ok = false;
    // "HTTP/1.1 204 No Content" gives 204 and is thrown as an http error, since nothing but 200
    // counts as accepted. Digits too long for an int leave ok false: the message then quotes them
    // and the error's status is 0.
    const int status = m.captured(1).toInt(&ok);
    if (!ok || status != 200)
        throw DohError(DohError::Kind::http, QStringLiteral("HTTP ") + (ok ? QString::number(status) : m.captured(1)),
                       {}, ok ? status : 0);
}

#include "doh_resolver.moc"
