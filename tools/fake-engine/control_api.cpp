#include "control_api.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QHttpServerRequest>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <functional>
#include <memory>

#include "engine.h"

namespace {
using Status = QHttpServerResponder::StatusCode;
}

// One request's answer: written at once, or as late as the engine answers for now.
class ControlApi::Answer {
public:
    Answer(QHttpServerResponder responder, QTcpSocket* socket, qint64 delayMs, QObject* context)
        : m_held(std::make_shared<Held>()), m_delayMs(delayMs), m_context(context)
    {
        m_held->responder = std::make_unique<QHttpServerResponder>(std::move(responder));
        m_held->socket = socket;
    }
    void write(const QByteArray& body, const QByteArray& mimeType, Status status)
    {
        send([body, mimeType, status](QHttpServerResponder& r) { r.write(body, mimeType, status); });
    }
    void write(Status status)
    {
        send([status](QHttpServerResponder& r) { r.write(status); });
    }

private:
    struct Held {
        std::unique_ptr<QHttpServerResponder> responder;
        QPointer<QTcpSocket> socket;
        ~Held()
        {
            if (!socket) (void)responder.release(); // the client is gone; its socket with it
        }
    };
    void send(std::function<void(QHttpServerResponder&)> write)
    {
        if (m_delayMs <= 0) {
            write(*m_held->responder);
            return;
        }
        QTimer::singleShot(int(m_delayMs), m_context.data(), [held = m_held, write]() {
            if (held->socket) write(*held->responder);
        });
    }

    std::shared_ptr<Held> m_held;
    qint64 m_delayMs;
    QPointer<QObject> m_context;
};

namespace {
// render.JSON: a JSON body with a trailing line feed. R: a responder or an answer.
template <class R> void sendJson(R& r, const Json& body, Status status = Status::Ok)
{
    r.write(jsonBytes(body) + '\n', QByteArrayLiteral("application/json"), status);
}

// The /proxies handlers write without a content type; Go's sniffing names it text.
template <class R> void sendSniffed(R& r, const Json& body)
{
    r.write(jsonBytes(body), QByteArrayLiteral("text/plain; charset=utf-8"), Status::Ok);
}

template <class R> void sendMessage(R& r, const char* message, Status status)
{
    sendJson(r, Json{{"message", message}}, status);
}

Json infoOf(const OutboundState& o)
{
    Json info = Json::object();
    info["type"] = toStd(Engine::displayType(o.configType));
    info["name"] = toStd(o.tag);
    info["udp"] = o.configType != QLatin1String("block");
    info["history"] = o.history;
    if (o.isGroup()) {
        info["now"] = toStd(o.now);
        Json all = Json::array();
        for (const QString& m : o.members) all.push_back(toStd(m));
        info["all"] = all;
    }
    return info;
}

// Path segments, each percent-decoded on its own (a tag may hold an encoded slash).
QStringList pathSegments(const QHttpServerRequest& request)
{
    const QString encoded = request.url().path(QUrl::FullyEncoded);
    QStringList segments;
    for (const QString& part : encoded.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments << QUrl::fromPercentEncoding(part.toUtf8());
    return segments;
}
}

ControlApi::ControlApi(Engine& engine) : m_engine(engine) { m_network.setProxy(QNetworkProxy::NoProxy); }

bool ControlApi::listen(const QString& address, QString& error)
{
    const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
    QString host = address.left(colon);
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    bool ok = false;
    const quint16 port = address.mid(colon + 1).toUShort(&ok);
    if (colon < 0 || !ok) {
        error = QStringLiteral("invalid address");
        return false;
    }
    auto* server = new QTcpServer(this);
    if (!server->listen(host.isEmpty() ? QHostAddress(QHostAddress::Any) : QHostAddress(host), port)) {
        // The wording of the Go runtime, not Qt's.
        if (server->serverError() == QAbstractSocket::AddressInUseError) error = QStringLiteral("address already in use");
        else if (server->serverError() == QAbstractSocket::SocketAccessError) error = QStringLiteral("permission denied");
        else error = server->errorString().toLower();
        delete server;
        return false;
    }
    bind(server);
    return true;
}

void ControlApi::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    QHttpServerResponder r = makeResponder(request, socket);
    r.write(QByteArrayLiteral("404 page not found\n"), {{"Content-Type", "text/plain; charset=utf-8"}}, Status::NotFound);
}

bool ControlApi::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QString secret = m_engine.secret();
    if (m_engine.refusesSecret()
        || (!secret.isEmpty() && request.value("Authorization") != "Bearer " + secret.toUtf8())) {
        Answer r = answerTo(request, socket);
        sendMessage(r, "Unauthorized", Status::Unauthorized);
        return true;
    }
    const QStringList path = pathSegments(request);
    const auto method = request.method();
    using M = QHttpServerRequest::Method;

    if (path.isEmpty() && method == M::Get) {
        Answer r = answerTo(request, socket);
        sendJson(r, Json{{"hello", "clash"}});
        return true;
    }
    if (path == QStringList{QStringLiteral("version")} && method == M::Get) {
        Answer r = answerTo(request, socket);
        // A Go map: keys in alphabetical order.
        sendJson(r, Json{{"meta", true}, {"premium", true}, {"version", toStd(QStringLiteral("sing-box ") + m_engine.version())}});
        return true;
    }
    if (path.value(0) == QLatin1String("proxies") && path.size() == 1 && method == M::Get) {
        Json proxies = Json::object();
        // The synthetic GLOBAL entry is a Go map too: alphabetical keys.
        const QString def = m_engine.defaultOutbound();
        Json all = Json::array();
        all.push_back(toStd(def));
        for (const OutboundState& o : m_engine.outbounds()) {
            if (o.tag == def || o.configType == QLatin1String("direct") || o.configType == QLatin1String("block")
                || o.configType == QLatin1String("dns"))
                continue;
            all.push_back(toStd(o.tag));
        }
        proxies["GLOBAL"] = Json{{"all", all}, {"history", Json::array()}, {"name", "GLOBAL"},
                                 {"now", toStd(def)}, {"type", "Fallback"}, {"udp", true}};
        for (const OutboundState& o : m_engine.outbounds()) proxies[toStd(o.tag)] = infoOf(o);
        Answer r = answerTo(request, socket);
        sendSniffed(r, Json{{"proxies", proxies}});
        return true;
    }
    if (path.value(0) == QLatin1String("proxies") && path.size() == 2) {
        OutboundState* o = m_engine.findOutbound(path.at(1));
        Answer r = answerTo(request, socket);
        if (!o) {
            sendMessage(r, "Resource not found", Status::NotFound);
            return true;
        }
        if (method == M::Get) {
            if (m_engine.takeOutboundReadFailure()) {
                sendMessage(r, "Service unavailable", Status::ServiceUnavailable);
                return true;
            }
            sendSniffed(r, infoOf(*o));
            return true;
        }
        if (method == M::Put) {
            Json body;
            try {
                body = parseJson(request.body());
            } catch (const std::exception&) {
                sendMessage(r, "Body invalid", Status::BadRequest);
                return true;
            }
            if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) {
                sendMessage(r, "Body invalid", Status::BadRequest);
                return true;
            }
            if (!o->isSelector()) {
                sendMessage(r, "Must be a Selector", Status::BadRequest);
                return true;
            }
            const QString member = QString::fromStdString(body["name"].get<std::string>());
            if (!o->members.contains(member)) {
                sendMessage(r, "Selector update error: not found", Status::BadRequest);
                return true;
            }
            o->now = member;
            m_engine.selected(o->tag, member);
            r.write(Status::NoContent);
            return true;
        }
    }
    if (path.value(0) == QLatin1String("group") && path.size() == 3 && path.at(2) == QLatin1String("delay") && method == M::Get) {
        groupDelay(path.at(1), request, socket);
        return true;
    }
    if (path == QStringList{QStringLiteral("fake"), QStringLiteral("delays")} && method == M::Get) {
        Answer r = answerTo(request, socket, false);
        Json urls = Json::array();
        for (const QString& u : std::as_const(m_delayUrls)) urls.push_back(toStd(u));
        sendJson(r, Json{{"urls", urls}});
        return true;
    }
    if (path == QStringList{QStringLiteral("fake"), QStringLiteral("selections")} && method == M::Get) {
        Answer r = answerTo(request, socket, false);
        sendJson(r, Json{{"selections", m_engine.selections()}});
        return true;
    }
    if (path.value(0) == QLatin1String("fake") && path.size() == 2 && method == M::Post
        && (path.at(1) == QLatin1String("stall") || path.at(1) == QLatin1String("resume"))) {
        m_engine.setStalled(path.at(1) == QLatin1String("stall"));
        Answer r = answerTo(request, socket, false);
        r.write(Status::NoContent);
        return true;
    }
    // Every later answer but these test calls comes that many milliseconds late (0: at once).
    if (path == QStringList{QStringLiteral("fake"), QStringLiteral("slow")} && method == M::Post) {
        bool ok = false;
        const qint64 ms = request.query().queryItemValue(QStringLiteral("ms")).toLongLong(&ok);
        Answer r = answerTo(request, socket, false);
        if (!ok || ms < 0) {
            sendMessage(r, "Body invalid", Status::BadRequest);
            return true;
        }
        m_answerDelayMs = ms;
        r.write(Status::NoContent);
        return true;
    }
    return false;
}

ControlApi::Answer ControlApi::answerTo(const QHttpServerRequest& request, QTcpSocket* socket, bool late)
{
    return Answer(makeResponder(request, socket), socket, late ? m_answerDelayMs : 0, this);
}

void ControlApi::groupDelay(const QString& groupTag, const QHttpServerRequest& request, QTcpSocket* socket)
{
    OutboundState* group = m_engine.findOutbound(groupTag);
    if (!group || !group->isGroup()) {
        QHttpServerResponder r = makeResponder(request, socket);
        sendMessage(r, "Resource not found", Status::NotFound);
        return;
    }
    const QUrlQuery query = request.query();
    const QUrl url(query.queryItemValue(QStringLiteral("url"), QUrl::FullyDecoded));
    m_delayUrls << url.toString();
    bool ok = false;
    const int timeout = query.queryItemValue(QStringLiteral("timeout")).toInt(&ok);
    if (!url.isValid() || url.scheme().isEmpty() || !ok || timeout <= 0) {
        QHttpServerResponder r = makeResponder(request, socket);
        sendMessage(r, "Body invalid", Status::BadRequest);
        return;
    }

    // One real request stands for every member: they all leave through the same path here.
    struct Pending {
        std::unique_ptr<QHttpServerResponder> responder;
        QPointer<QTcpSocket> socket;
        QStringList members;
        QElapsedTimer timer;
    };
    auto pending = std::make_shared<Pending>();
    pending->responder = std::make_unique<QHttpServerResponder>(makeResponder(request, socket));
    pending->socket = socket;
    pending->members = group->members;
    pending->timer.start();

    auto finish = [this, pending](bool reached) {
        const qint64 delay = qMax<qint64>(1, pending->timer.elapsed());
        Json result = Json::object();
        for (const QString& tag : pending->members) {
            OutboundState* o = m_engine.findOutbound(tag);
            if (!o) continue;
            if (reached) {
                const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
                o->history = Json::array({Json{{"time", toStd(time)}, {"delay", delay}}});
                result[toStd(tag)] = delay;
            } else {
                o->history = Json::array();
            }
        }
        if (!pending->socket) {
            (void)pending->responder.release(); // the client is gone; its socket with it
            return;
        }
        sendJson(*pending->responder, result);
    };

    if (m_engine.isStalled()) {
        QTimer::singleShot(timeout, this, [finish]() { finish(false); });
        return;
    }
    QNetworkRequest req(url);
    req.setTransferTimeout(timeout);
    QNetworkReply* reply = m_network.get(req);
    connect(reply, &QNetworkReply::finished, this, [reply, finish]() {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        finish(reply->error() == QNetworkReply::NoError && status >= 200 && status < 400);
    });
}
