/*
 * Answers the control API over HTTP and runs the delay tests behind it. handleRequest checks the
 * secret, then tries path and method route by route, and returns false for a request it does not
 * know, which makes Qt call missingHandler. Its routes reply through an Answer, which may hold the
 * response back by the delay set with /fake/slow; a delay test keeps a copy until urlTest calls
 * back. Outbounds, selections and histories live in the Engine, while the tested addresses and the
 * answer delay are kept here.
 */
#include "control_api.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHttpServerRequest>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QTimer>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QRegularExpression>
#include <QHash>
#include <QSet>
#include <QUrlQuery>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "engine.h"

namespace {
using Status = QHttpServerResponder::StatusCode;
}

// One request's answer: written at once, or as late as the engine answers for now. Copies
// share the request, so a delay test's answer can wait; a client gone by then gets nothing.
class ControlApi::Answer {
public:
    // The responder can be moved but not copied, while the callbacks that carry an Answer are
    // stored in std::function, which needs copyable captures. Hence the shared Held. The context
    // limits the life of a waiting answer: once it is destroyed, the timer no longer fires.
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
        // Runs when the last Answer copy or waiting timer lets go. release() gives the pointer up
        // without running the responder's destructor, so that does not run for a connection that
        // has already gone.
        ~Held()
        {
            if (!socket) (void)responder.release(); // the client is gone; its socket with it
        }
    };
    void send(std::function<void(QHttpServerResponder&)> write)
    {
        if (m_delayMs <= 0) {
            if (m_held->socket) write(*m_held->responder);
            return;
        }
        // The lambda captures the shared part and not the Answer, which is often a local that is
        // gone by the time the timer fires. The socket is checked at that moment, because the
        // client may leave during the wait.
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

// Describes one outbound in the /proxies answers. Only groups carry "now" and "all", so a reader
// can tell a group by these keys. The udp test compares the configured type, not the display name
// written to "type".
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

// A query value as Go's net/url reads it: "+" stands for a blank, then percent escapes are
// decoded; the first of repeated keys; empty when absent.
QString goQueryValue(const QHttpServerRequest& request, const char* key)
{
    // Splitting comes before decoding, so escaped separators stay part of the value: for
    // "a=1%2B2&b=3" the key "a" gives "1+2", whereas "a=1+2" gives "1 2".
    const QByteArray query = request.url().query(QUrl::FullyEncoded).toUtf8();
    for (QByteArray pair : query.split('&')) {
        pair.replace('+', ' ');
        const qsizetype eq = pair.indexOf('=');
        if (QByteArray::fromPercentEncoding(eq < 0 ? pair : pair.left(eq)) != key) continue;
        return eq < 0 ? QString() : QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(eq + 1)));
    }
    return {};
}

// A whole number as Go's strconv.ParseInt(text, 10, bits) takes it: an optional sign and
// decimal digits, within the signed range of that many bits.
std::optional<qint64> goParseInt(const QString& text, int bits)
{
    static const QRegularExpression digits(QStringLiteral("^[+-]?[0-9]+$"));
    // Empty text does not match, so a parameter that was not sent is refused like a malformed one.
    if (!digits.match(text).hasMatch()) return std::nullopt;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok);
    // For 16 bits max is 32767: 32767 and -32768 pass, 32768 and -32769 do not. Text too long for
    // 64 bits already fails in toLongLong.
    const qint64 max = (qint64(1) << (bits - 1)) - 1;
    if (!ok || value > max || value < -max - 1) return std::nullopt;
    return value;
}

// Path segments, each percent-decoded on its own (a tag may hold an encoded slash).
QStringList pathSegments(const QHttpServerRequest& request)
{
    // The path "/proxies/a%2Fb" gives the two segments "proxies" and "a/b"; decoded before the
    // split it would give three. Empty parts are skipped, so "/" gives an empty list, which
    // handleRequest takes for the root.
    const QString encoded = request.url().path(QUrl::FullyEncoded);
    QStringList segments;
    for (const QString& part : encoded.split(QLatin1Char('/'), Qt::SkipEmptyParts))
        segments << QUrl::fromPercentEncoding(part.toUtf8());
    return segments;
}
}

// Delay tests connect directly, whatever proxy is set for the application.
ControlApi::ControlApi(Engine& engine) : m_engine(engine) { m_network.setProxy(QNetworkProxy::NoProxy); }

bool ControlApi::listen(const QString& address, QString& error)
{
    // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9090"
    // gives "::1" and 9090, and ":9090" an empty host, which listens on all addresses. A bare
    // "9090" parses as a port but is refused below for want of a colon.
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
        // The error text is read before this. Without the delete, a failed server would stay as a
        // child until this object goes.
        delete server;
        return false;
    }
    bind(server);
    return true;
}

void ControlApi::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket)
{
    // Writes through a bare responder, so the /fake/slow delay does not apply to this answer.
    QHttpServerResponder r = makeResponder(request, socket);
    r.write(QByteArrayLiteral("404 page not found\n"), {{"Content-Type", "text/plain; charset=utf-8"}}, Status::NotFound);
}

bool ControlApi::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket)
{
    const QString secret = m_engine.secret();
    // Comes before any route, so the /fake calls and unknown paths also get 401 without the right
    // header. An empty secret lets every request through unless the engine refuses all of them.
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
        // The default outbound was put first above and is skipped here so that it is listed once.
        // It is listed even when its type is direct, block or dns, which are otherwise left out.
        for (const OutboundState& o : m_engine.outbounds()) {
            if (o.tag == def || o.configType == QLatin1String("direct") || o.configType == QLatin1String("block")
                || o.configType == QLatin1String("dns"))
                continue;
            all.push_back(toStd(o.tag));
        }
        // Entries appended in order, a repeated name replacing the earlier entry in its place,
        // without searching the entries so far for every name.
        Json::object_t& entries = proxies.get_ref<Json::object_t&>();
        QHash<QString, std::size_t> positions;
        // The map holds indexes, which stay valid when emplace_back moves the entries to new
        // memory; iterators would not. For GLOBAL, a, b, a the second "a" overwrites index 1 and
        // the order stays GLOBAL, a, b. An outbound tagged GLOBAL likewise takes the place of the
        // synthetic entry.
        auto put = [&](const QString& name, Json info) {
            if (const auto at = positions.constFind(name); at != positions.cend()) {
                (entries.begin() + std::ptrdiff_t(*at))->second = std::move(info);
                return;
            }
            positions.insert(name, entries.size());
            entries.emplace_back(toStd(name), std::move(info));
        };
        put(QStringLiteral("GLOBAL"), Json{{"all", all}, {"history", Json::array()}, {"name", "GLOBAL"},
                                           {"now", toStd(def)}, {"type", "Fallback"}, {"udp", true}});
        for (const OutboundState& o : m_engine.outbounds()) put(o.tag, infoOf(o));
        Answer r = answerTo(request, socket);
        sendSniffed(r, Json{{"proxies", proxies}});
        return true;
    }
    if (path.value(0) == QLatin1String("proxies") && path.size() == 3 && path.at(2) == QLatin1String("delay") && method == M::Get) {
        proxyDelay(path.at(1), request, socket);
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
            // Only a GET of a single known outbound asks for this failure; the full list and PUT
            // do not.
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
            // The body is judged before the type: a urltest group gets "Body invalid" for a broken
            // body and "Must be a Selector" for a good one.
            if (!o->isSelector()) {
                sendMessage(r, "Must be a Selector", Status::BadRequest);
                return true;
            }
            const QString member = QString::fromStdString(body["name"].get<std::string>());
            if (!o->members.contains(member)) {
                sendMessage(r, "Selector update error: not found", Status::BadRequest);
                return true;
            }
            // The member has been checked against the group's list, so "now" cannot name an
            // outsider here. The change is made and the engine told before the answer goes out, so
            // a client that has its 204 reads the new choice back. With a slow answer the choice
            // already holds during the wait.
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
        // The false keeps this answer prompt whatever /fake/slow has set, as for the other /fake
        // calls.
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
        // Holds until the opposite call. While stalled, urlTest sends nothing and a delay test
        // ends by its deadline.
        m_engine.setStalled(path.at(1) == QLatin1String("stall"));
        Answer r = answerTo(request, socket, false);
        r.write(Status::NoContent);
        return true;
    }
    // The engine prints "count" lines of the file "linesFile" ("\n"-separated) as fast as it
    // can, or "linesPerS" a second, and writes its figures to "statsFile" when done.
    if (path == QStringList{QStringLiteral("fake"), QStringLiteral("flood")} && method == M::Post) {
        Answer r = answerTo(request, socket, false);
        Json body; // null, and so refused below, when the body is no JSON
        try {
            body = parseJson(request.body());
        } catch (const std::exception&) {
        }
        const QString linesFile = jsonText(body, "linesFile"), statsFile = jsonText(body, "statsFile");
        const long count = long(jsonInt(body, "count", 0)), linesPerS = long(jsonInt(body, "linesPerS", 0));
        QFile file(linesFile);
        // A rate of 0 is valid and means no limit, but a count of 0 is refused.
        if (statsFile.isEmpty() || count <= 0 || linesPerS < 0 || !file.open(QIODevice::ReadOnly)) {
            sendMessage(r, "Body invalid", Status::BadRequest);
            return true;
        }
        QByteArrayList lines;
        // split removes the line feeds, so each line gets its own back. Blank lines and the empty
        // piece after a final line feed are dropped: "a\n\nb\n" gives "a\n" and "b\n".
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty()) lines << line + '\n';
        if (lines.isEmpty()) {
            sendMessage(r, "Body invalid", Status::BadRequest);
            return true;
        }
        // A refused start answers 409. Otherwise 202 says that the flood was taken on, not that it
        // is finished; the stats file tells that.
        if (!m_engine.startFlood(std::move(lines), count, linesPerS, statsFile)) {
            sendMessage(r, "Flood running", Status::Conflict);
            return true;
        }
        r.write(Status::Accepted);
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
        // Each Answer copies the delay when it is made, so those already waiting keep their old
        // one and only later ones follow the new value.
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

QString ControlApi::testAddress(const QString& requested) const
{
    if (requested.isEmpty() || requested.startsWith(QLatin1String("http://"))) return m_engine.defaultDelayUrl();
    return requested;
}

// A test ends by its deadline, its reply or a refused address, whichever comes first, and done is
// called for that one alone. It is called from the event loop, not before urlTest returns, so a
// caller need not expect it to run in the middle of its own code.
void ControlApi::urlTest(const QString& address, qint64 timeoutMs, std::function<void(std::optional<qint64>, bool)> done)
{
    // Noted before any check, so /fake/delays also lists tests that sent no request, such as those
    // run while stalled.
    m_delayUrls << address;
    // Shared by the callbacks, which outlive this call. The reply is a QPointer because it is
    // deleted after it finishes, while the deadline timer may fire later and must then find null.
    struct Run {
        QElapsedTimer timer;
        QPointer<QNetworkReply> reply;
        bool over = false;
    };
    auto run = std::make_shared<Run>();
    run->timer.start();
    auto finish = [run, done = std::move(done)](std::optional<qint64> delay, bool timedOut) {
        // The deadline timer fires even after a reply has come in; the flag turns that second
        // ending into nothing.
        if (std::exchange(run->over, true)) return;
        done(delay, timedOut);
    };
    // finish has to come before abort. abort makes the reply emit finished, and its handler would
    // otherwise report a plain failure first, so that proxyDelay would answer 503 in place of 504.
    QTimer::singleShot(int(qMax<qint64>(0, timeoutMs)), this, [run, finish]() {
        finish(std::nullopt, true);
        if (run->reply) run->reply->abort();
    });
    // A deadline already passed or a stalled path: only the deadline ends the test.
    if (timeoutMs <= 0 || m_engine.isStalled()) return;
    const QUrl url(address);
    if (!url.isValid() || url.host().isEmpty()
        || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        // Reported as a failure and not as a timeout, so proxyDelay answers 503 without waiting
        // for the deadline.
        QTimer::singleShot(0, this, [finish]() { finish(std::nullopt, false); });
        return;
    }
    QNetworkRequest request(url);
    // Qt 6 follows redirects by default, which would add the further hops to the measured time.
    // Here a 302 is itself the answer.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = m_network.head(request);
    run->reply = reply;
    connect(reply, &QNetworkReply::finished, this, [run, reply, finish]() {
        reply->deleteLater();
        // Any status is an answer; only a connection or TLS failure is none.
        const bool answered = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        // A reply within the first millisecond reads as 0 and is reported as 1, so a measured
        // delay is at least 1.
        finish(answered ? std::optional<qint64>(qMax<qint64>(1, run->timer.elapsed())) : std::nullopt, false);
    });
}

void ControlApi::proxyDelay(const QString& tag, const QHttpServerRequest& request, QTcpSocket* socket)
{
    Answer r = answerTo(request, socket);
    if (!m_engine.findOutbound(tag)) {
        sendMessage(r, "Resource not found", Status::NotFound);
        return;
    }
    // Sixteen bits allow at most 32767 ms, so "40000" is refused here though groupDelay takes it.
    // A negative number parses and then times out at once in urlTest.
    const std::optional<qint64> timeout = goParseInt(goQueryValue(request, "timeout"), 16);
    if (!timeout) {
        sendMessage(r, "Body invalid", Status::BadRequest);
        return;
    }
    // The lambda holds its own copy of the answer, since r goes out of scope while the test is
    // still running; mutable is needed to write through that copy.
    urlTest(testAddress(goQueryValue(request, "url")), *timeout, [this, tag, r](std::optional<qint64> delay, bool timedOut) mutable {
        // The result belongs to the leaf the outbound stands for.
        OutboundState* leaf = m_engine.realOutbound(tag);
        // The request is sent from here and does not pass through the outbound, so even a block
        // outbound would get a delay. Dropping it makes the test fail.
        if (leaf && leaf->configType == QLatin1String("block")) delay.reset();
        // The history holds the latest result alone: one entry after a success, none after a
        // failure.
        if (leaf) leaf->history = delay ? Json::array({Json{{"time", toStd(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs))},
                                                            {"delay", *delay}}})
                                        : Json::array();
        // A timeout carries no delay either, so it has to be tested first to be told apart from
        // other failures.
        if (timedOut) sendMessage(r, "Timeout", Status::GatewayTimeout);
        else if (!delay) sendMessage(r, "An error occurred in the delay test", Status::ServiceUnavailable);
        else sendJson(r, Json{{"delay", *delay}});
    });
}

void ControlApi::groupDelay(const QString& groupTag, const QHttpServerRequest& request, QTcpSocket* socket)
{
    Answer r = answerTo(request, socket);
    OutboundState* group = m_engine.findOutbound(groupTag);
    // A single outbound gets 404 here too, although proxyDelay would test it.
    if (!group || !group->isGroup()) {
        sendMessage(r, "Resource not found", Status::NotFound);
        return;
    }
    const std::optional<qint64> timeout = goParseInt(goQueryValue(request, "timeout"), 32);
    if (!timeout) {
        sendMessage(r, "Body invalid", Status::BadRequest);
        return;
    }
    // A urltest group tests with the address of its own configuration.
    const QString address = group->isSelector()      ? testAddress(goQueryValue(request, "url"))
        : group->testUrl.isEmpty() ? m_engine.defaultDelayUrl()
                                   : group->testUrl;
    // One real request stands for every member: they all leave through the same path here.
    urlTest(address, *timeout, [this, members = group->members, r](std::optional<qint64> delay, bool) mutable {
        std::map<std::string, qint64> reached; // a Go map: the answer's keys come sorted
        QSet<QString> tested;
        for (const QString& tag : members) {
            OutboundState* leaf = m_engine.realOutbound(tag);
            // Leaves are compared by their own tag but reported under the member's. If the members
            // are "auto", standing for "a", then "a" and "b", a delay of 50 gives {"auto": 50,
            // "b": 50}: "a" was already tested through "auto" and gets no key.
            if (!leaf || tested.contains(leaf->tag)) continue; // each leaf once
            tested.insert(leaf->tag);
            if (delay && leaf->configType != QLatin1String("block")) {
                const QString time = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
                leaf->history = Json::array({Json{{"time", toStd(time)}, {"delay", *delay}}});
                reached[toStd(tag)] = *delay;
            } else {
                leaf->history = Json::array();
            }
        }
        Json result = Json::object();
        for (const auto& [tag, ms] : reached) result[tag] = ms;
        // Members without a delay are left out, so a group test in which nothing answered still
        // gets status 200, with an empty object.
        sendJson(r, result);
    });
}
