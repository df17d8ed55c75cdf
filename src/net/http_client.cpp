#include "net/http_client.h"

#include <QCoroNetworkReply>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHash>
#include <QFile>
#include <QHttpMultiPart>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QPointer>
#include <QSaveFile>
#include <QSslConfiguration>
#include <QSslError>
#include <QUrlQuery>

#include "net/trust_store.h"
#include "core/async.h"

struct HttpClient::Core {
    HttpClientOptions options;
    Clock* clock = nullptr;
    std::vector<std::shared_ptr<HttpInterceptor>> interceptors;
    // Shared with every client of the same route and trust (see sharedManager).
    QNetworkAccessManager* manager = nullptr;
    QSslConfiguration ssl;
    QString proxyProblem;
};

namespace {

using Kind = HttpError::Kind;

// Marks a Qt request whose body must reach Qt as a ReadOnceBody.
constexpr auto kSendOnceAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

// A request body Qt can read once and never rewind. When a connection closes before any
// answer byte, Qt sends the request again if it can rewind the body; with this one that
// fails (ContentReSendError) and the request is not repeated.
class ReadOnceBody final : public QIODevice {
public:
    explicit ReadOnceBody(QIODevice* source) : m_source(source)
    {
        QObject::connect(source, &QIODevice::readyRead, this, &QIODevice::readyRead);
        open(QIODevice::ReadOnly);
    }
    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override
    {
        return QIODevice::bytesAvailable() + (m_source ? m_source->bytesAvailable() : 0);
    }

protected:
    qint64 readData(char* data, qint64 maxSize) override { return m_source ? m_source->read(data, maxSize) : -1; }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QPointer<QIODevice> m_source;
};

// Hands the body of a marked request to Qt as a ReadOnceBody, with its length given and
// Qt's own buffering (which could rewind it) switched off.
class SendOnceManager final : public QNetworkAccessManager {
protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request, QIODevice* body) override
    {
        if (!body || !request.attribute(kSendOnceAttribute).toBool())
            return QNetworkAccessManager::createRequest(op, request, body);
        QNetworkRequest q(request);
        if (!q.header(QNetworkRequest::ContentLengthHeader).isValid())
            q.setHeader(QNetworkRequest::ContentLengthHeader, std::max<qint64>(0, body->size() - body->pos()));
        q.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto* once = new ReadOnceBody(body);
        QNetworkReply* reply = QNetworkAccessManager::createRequest(op, q, once);
        once->setParent(reply);
        return reply;
    }
};

// One manager for each route (direct, or a proxy port) and set of trusted CAs, for the life of
// the process. Clients that share one share its thread and its connections: a request may go
// out on a connection another client left open. Qt picks a cached connection by host, port
// and proxy only, so clients that trust different CAs (TrustStore::explicitCas) never share one.
QNetworkAccessManager* sharedManager(const QNetworkProxy& proxy, const QList<QSslCertificate>& trusted)
{
    QStringList digests;
    for (const QSslCertificate& ca : trusted) digests << QString::fromLatin1(ca.digest(QCryptographicHash::Sha256).toHex());
    digests.sort();
    const QString key = QString::number(int(proxy.type())) + QLatin1Char(' ') + proxy.hostName() + QLatin1Char(':')
                        + QString::number(proxy.port()) + QLatin1Char(' ') + digests.join(QLatin1Char(','));
    static QHash<QString, QPointer<QNetworkAccessManager>> managers;
    QPointer<QNetworkAccessManager>& shared = managers[key];
    if (!shared) {
        // Ends with the application object; replies still in flight then go with it.
        shared = new SendOnceManager();
        if (QCoreApplication* app = QCoreApplication::instance()) shared->setParent(app);
        shared->setAutoDeleteReplies(false);
        shared->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        shared->setCookieJar(nullptr);
        shared->setProxy(proxy);
    }
    return shared;
}

QUrl resolveUrl(const QString& base, const QString& path, const QList<QPair<QString, QString>>& query)
{
    QString text = path.trimmed();
    const bool absolute = text.startsWith(QLatin1String("http://"), Qt::CaseInsensitive)
                          || text.startsWith(QLatin1String("https://"), Qt::CaseInsensitive);
    if (!absolute) {
        QString b = base.trimmed();
        while (b.endsWith(QLatin1Char('/'))) b.chop(1);
        if (!text.isEmpty() && !text.startsWith(QLatin1Char('/')) && !text.startsWith(QLatin1Char('?')))
            text.prepend(QLatin1Char('/'));
        text = b + text;
    }
    QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) return {};
    const QString scheme = url.scheme().toLower();
    if ((scheme != QLatin1String("http") && scheme != QLatin1String("https")) || url.host().isEmpty()) return {};
    if (!query.isEmpty()) {
        QUrlQuery q(url);
        for (const auto& [k, v] : query) q.addQueryItem(QString::fromUtf8(QUrl::toPercentEncoding(k)),
                                                        QString::fromUtf8(QUrl::toPercentEncoding(v)));
        url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    }
    return url;
}

bool isJsonContentType(const QString& contentType)
{
    const QString mime = contentType.section(QLatin1Char(';'), 0, 0).trimmed().toLower();
    return mime == QLatin1String("application/json") || mime == QLatin1String("text/json")
           || mime.endsWith(QLatin1String("+json"));
}

// Status-class errors of QNetworkReply: the server answered, the status tells the rest.
bool isStatusError(QNetworkReply::NetworkError e)
{
    const int code = int(e);
    return e == QNetworkReply::NoError || (code >= 201 && code <= 299) || (code >= 401 && code <= 499)
           || e == QNetworkReply::ProtocolInvalidOperationError;
}

QByteArray dispositionValue(QString s)
{
    s.replace(QLatin1Char('"'), QLatin1String("%22"));
    s.remove(QLatin1Char('\r'));
    s.remove(QLatin1Char('\n'));
    return s.toUtf8();
}

// The files of a request's streamed parts, opened before the transfer starts, in part order.
using UploadSources = std::vector<std::unique_ptr<QFile>>;

std::optional<HttpError> openUploadSources(const HttpRequest& request, UploadSources& sources)
{
    const auto* body = std::get_if<MultipartBody>(&request.body);
    if (!body) return std::nullopt;
    for (const auto& p : body->parts) {
        if (p.sourcePath.isEmpty()) continue;
        auto file = std::make_unique<QFile>(p.sourcePath);
        if (!file->open(QIODevice::ReadOnly)) {
            const QString why = file->errorString();
            return HttpError(Kind::unknown, QStringLiteral("cannot open the upload file: ") + why, request, std::nullopt,
                             std::make_exception_ptr(FileSystemError(p.sourcePath, why)));
        }
        sources.push_back(std::move(file));
    }
    return std::nullopt;
}

// Streamed parts read from their opened files, which the form then owns.
QHttpMultiPart* buildMultipart(const MultipartBody& body, UploadSources& sources)
{
    auto* multi = new QHttpMultiPart(QHttpMultiPart::FormDataType);
    auto source = sources.begin();
    for (const auto& p : body.parts) {
        QHttpPart part;
        QByteArray disposition = "form-data; name=\"" + dispositionValue(p.name) + "\"";
        if (!p.fileName.isNull()) {
            disposition += "; filename=\"" + dispositionValue(p.fileName) + "\"";
            part.setRawHeader("Content-Type", p.contentType.isEmpty() ? QByteArray("application/octet-stream")
                                                                       : p.contentType);
        }
        part.setRawHeader("Content-Disposition", disposition);
        if (!p.sourcePath.isEmpty() && source != sources.end()) {
            QFile* file = source->release();
            ++source;
            file->setParent(multi);
            part.setBodyDevice(file);
        } else {
            part.setBody(p.data);
        }
        multi->append(part);
    }
    return multi;
}

HttpError wrapError(std::exception_ptr e, const HttpRequest& request)
{
    try {
        std::rethrow_exception(e);
    } catch (const HttpError& err) {
        return err;
    } catch (const std::exception& err) {
        return HttpError(Kind::unknown, QString::fromUtf8(err.what()), request, std::nullopt, e);
    } catch (...) {
        return HttpError(Kind::unknown, QStringLiteral("unknown error"), request, std::nullopt, e);
    }
}

QCoro::Task<HttpError> runErrorInterceptors(std::vector<std::shared_ptr<HttpInterceptor>> interceptors,
                                            HttpError error)
{
    for (const auto& ic : interceptors) {
        try {
            co_await ic->onError(error);
        } catch (...) {
            error = wrapError(std::current_exception(), error.request());
        }
    }
    co_return error;
}

// The life of one reply: its phase, its watchdog timer and what ended it.
struct Transfer {
    enum class Phase { connecting, sending, receiving };

    HttpRequest* request = nullptr;
    QNetworkReply* reply = nullptr;
    std::unique_ptr<ClockTimer> watchdog;
    Phase phase = Phase::connecting;
    bool hasBody = false;
    bool uploadDone = false;
    // The body length when Qt's progress cannot tell it (a ReadOnceBody: Qt reports the bytes
    // read so far as the total); 0 otherwise.
    qint64 uploadTotal = 0;
    int connectMs = 0, sendMs = 0, receiveMs = 0;
    std::optional<Kind> abortKind;
    QString abortMessage;
    QList<QSslError> sslErrors;

    // Downloads: the target and whether the status was accepted.
    QSaveFile* file = nullptr;
    StatusValidator validator;
    std::optional<bool> accepted;
    QByteArray refusedBody;
    QString fileError;
    qint64 received = 0;
    qint64 reported = -1;
    qint64 maxBodyBytes = 0;

    // Progress from what actually arrived; Qt's own progress signal is throttled.
    void reportReceived()
    {
        if (!request->onReceiveProgress || received == reported) return;
        reported = received;
        qint64 total = 0;
        if (reply->rawHeader("Content-Encoding").isEmpty())
            total = std::max<qint64>(0, reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
        request->onReceiveProgress(received, total);
    }

    void onReadyRead()
    {
        onDownloadActivity();
        if (file) drainToFile();
        else received = reply->bytesAvailable();
        if (abortKind || (!file && tooLarge(received))) return;
        reportReceived();
    }

    // An answer that is, or says it will be, over the limit ends here.
    bool tooLarge(qint64 size)
    {
        if (maxBodyBytes <= 0 || size <= maxBodyBytes) return false;
        abort(Kind::badResponse, QStringLiteral("answer larger than %1 bytes refused").arg(maxBodyBytes));
        return true;
    }

    void onMetaData()
    {
        onDownloadActivity();
        if (reply->rawHeader("Content-Encoding").isEmpty())
            tooLarge(reply->header(QNetworkRequest::ContentLengthHeader).toLongLong());
    }

    void arm(int ms)
    {
        if (ms > 0) watchdog->start(ms);
        else watchdog->stop();
    }

    void enter(Phase p)
    {
        phase = p;
        arm(p == Phase::connecting ? connectMs : p == Phase::sending ? sendMs : receiveMs);
    }

    void connectionUp()
    {
        if (phase != Phase::connecting) return;
        enter(hasBody && !uploadDone ? Phase::sending : Phase::receiving);
    }

    void onUpload(qint64 sent, qint64 total)
    {
        if (total > 0 && uploadTotal > 0) total = uploadTotal;
        if (sent > 0) connectionUp();
        if (total > 0 && sent >= total) uploadDone = true;
        if (phase == Phase::sending) {
            if (uploadDone) enter(Phase::receiving);
            else arm(sendMs);
        }
        if (request->onSendProgress && total > 0) request->onSendProgress(sent, total);
    }

    void onDownloadActivity()
    {
        if (phase != Phase::receiving) {
            uploadDone = true;
            enter(Phase::receiving);
        } else {
            arm(receiveMs);
        }
    }

    void abort(Kind kind, const QString& message)
    {
        if (abortKind) return;
        abortKind = kind;
        abortMessage = message;
        watchdog->stop();
        if (reply) reply->abort();
    }

    void timedOut()
    {
        switch (phase) {
        case Phase::connecting:
            abort(Kind::connectTimeout, QStringLiteral("connection not established within %1 ms").arg(connectMs));
            break;
        case Phase::sending:
            abort(Kind::sendTimeout, QStringLiteral("request body made no progress for %1 ms").arg(sendMs));
            break;
        case Phase::receiving:
            abort(Kind::receiveTimeout, QStringLiteral("answer made no progress for %1 ms").arg(receiveMs));
            break;
        }
    }

    // Downloads: write what arrived once the status is known to be accepted.
    void drainToFile()
    {
        if (!file || abortKind) return;
        if (!accepted) {
            const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (!status.isValid()) return;
            accepted = validator(status.toInt());
        }
        const QByteArray chunk = reply->readAll();
        // Nothing past the limit reaches the disk.
        if (tooLarge(received + chunk.size())) return;
        received += chunk.size();
        if (!*accepted) {
            refusedBody += chunk;
            return;
        }
        if (!chunk.isEmpty() && file->write(chunk) != chunk.size()) {
            fileError = file->errorString();
            abort(Kind::unknown, QStringLiteral("writing the download failed"));
        }
    }
};

QNetworkRequest buildQtRequest(const HttpClient::Core& core, const HttpRequest& r)
{
    QNetworkRequest q(r.url);
    // Qt keeps one value per name: repeated headers travel joined, as HTTP allows.
    QList<QByteArray> names;
    QHash<QByteArray, QByteArray> values;
    for (const auto& [name, value] : r.headers.entries()) {
        const QByteArray key = name.toLower();
        if (!values.contains(key)) {
            names << name;
            values.insert(key, value);
        } else {
            values[key] += ", " + value;
        }
    }
    for (const QByteArray& name : names) q.setRawHeader(name, values.value(name.toLower()));
    if (std::holds_alternative<Json>(r.body) && !r.headers.contains("Content-Type"))
        q.setRawHeader("Content-Type", "application/json");
    q.setSslConfiguration(core.ssl);
    q.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    q.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    q.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    q.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    q.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (r.followRedirects) {
        q.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        q.setMaximumRedirectsAllowed(std::max(0, r.maxRedirects));
    } else {
        q.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    }
    q.setTransferTimeout(0);
    if (r.isSentOnce()) q.setAttribute(kSendOnceAttribute, true);
    return q;
}

QNetworkReply* startReply(QNetworkAccessManager* m, const QNetworkRequest& q, const HttpRequest& r, UploadSources& sources)
{
    const QByteArray method = r.method.toUpper();
    if (std::holds_alternative<std::monostate>(r.body)) {
        // An empty body still goes through the manager, so that it can make it read-once.
        if (r.isSentOnce()) return m->sendCustomRequest(q, method, QByteArray());
        if (method == "GET") return m->get(q);
        if (method == "HEAD") return m->head(q);
        if (method == "DELETE") return m->deleteResource(q);
        return m->sendCustomRequest(q, method, QByteArray());
    }
    if (const auto* mp = std::get_if<MultipartBody>(&r.body)) {
        QHttpMultiPart* multi = buildMultipart(*mp, sources);
        QNetworkReply* reply = method == "POST" ? m->post(q, multi)
                               : method == "PUT" ? m->put(q, multi)
                                                 : m->sendCustomRequest(q, method, multi);
        multi->setParent(reply);
        return reply;
    }
    const QByteArray data = std::holds_alternative<Json>(r.body) ? jsonBytes(std::get<Json>(r.body))
                                                                 : std::get<QByteArray>(r.body);
    if (method == "POST") return m->post(q, data);
    if (method == "PUT") return m->put(q, data);
    return m->sendCustomRequest(q, method, data);
}

bool bodyIsEmpty(const HttpRequest& r)
{
    if (std::holds_alternative<std::monostate>(r.body)) return true;
    if (const auto* b = std::get_if<QByteArray>(&r.body)) return b->isEmpty();
    return false;
}

HttpResponse readResponse(QNetworkReply* reply, const HttpRequest& request, ResponseType type, bool keepBody,
                          const QByteArray& extraBody)
{
    HttpResponse resp;
    resp.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    resp.reasonPhrase = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
    for (const auto& [name, value] : reply->rawHeaderPairs()) resp.headers.add(name, value);
    resp.body = keepBody ? reply->readAll() : extraBody;
    resp.url = reply->url();
    resp.request = request;
    if (type == ResponseType::json && !resp.body.isEmpty() && isJsonContentType(resp.headers.value("Content-Type"))) {
        try {
            resp.json = parseJson(resp.body);
        } catch (const std::exception&) {
            // Not JSON after all: the bytes stay for the caller to judge.
        }
    }
    return resp;
}

HttpError transportError(const Transfer& t, QNetworkReply* reply, const HttpRequest& request)
{
    auto code = reply->error();
    const QString qtText = reply->errorString();
    HttpError::Kind kind = Kind::unknown;
    QString message = qtText;
    if (!t.sslErrors.isEmpty()) {
        kind = Kind::badCertificate;
        QStringList texts;
        for (const auto& e : t.sslErrors) texts << e.errorString();
        message = QStringLiteral("certificate not trusted: ") + texts.join(QStringLiteral("; "));
    } else {
        const bool connecting = t.phase == Transfer::Phase::connecting;
        switch (code) {
        case QNetworkReply::ConnectionRefusedError:
        case QNetworkReply::HostNotFoundError:
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::ProxyConnectionRefusedError:
        case QNetworkReply::ProxyNotFoundError:
            kind = Kind::connectionError;
            break;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::ProxyConnectionClosedError:
            // Closed before the request went out: nothing was delivered.
            if (connecting) kind = Kind::connectionError;
            else message = QStringLiteral("connection closed before the answer was complete (") + qtText + ")";
            break;
        case QNetworkReply::ContentReSendError:
            // Qt wanted to send a read-once request again: the connection closed after (a
            // part of) it went out, so it may have arrived.
            message = QStringLiteral("connection closed before the answer came; the request is not sent again");
            code = QNetworkReply::RemoteHostClosedError;
            break;
        case QNetworkReply::UnknownNetworkError:
            if (connecting) kind = Kind::connectionError;
            else message = QStringLiteral("socket error: ") + qtText;
            break;
        case QNetworkReply::SslHandshakeFailedError:
            message = QStringLiteral("TLS handshake failed: ") + qtText;
            break;
        default:
            break;
        }
    }
    HttpError err(kind, message, request);
    err.setNetworkError(code);
    return err;
}

QCoro::Task<HttpResponse> perform(std::shared_ptr<HttpClient::Core> core, HttpRequest request, QString filePath)
{
    co_await nextTurn();
    std::optional<HttpError> failure;

    request.url = resolveUrl(core->options.baseUrl, request.path, request.query);
    if (!request.url.isValid())
        failure = HttpError(Kind::unknown, QStringLiteral("invalid request address: ") + request.path, request);
    else if (!core->proxyProblem.isEmpty())
        failure = HttpError(Kind::unknown, core->proxyProblem, request);

    // Interceptors added while this request runs apply to later requests only.
    const auto interceptors = core->interceptors;
    if (!failure) {
        for (const auto& ic : interceptors) {
            try {
                co_await ic->onRequest(request);
            } catch (...) {
                failure = wrapError(std::current_exception(), request);
                break;
            }
        }
    }
    if (!failure && request.cancelToken.isCancelled())
        failure = HttpError(Kind::cancel, request.cancelToken.reason().isEmpty() ? QStringLiteral("request cancelled")
                                                                                  : request.cancelToken.reason(),
                            request);

    const ResponseType responseType = request.responseType.value_or(core->options.responseType);
    const StatusValidator validator = request.validateStatus.value_or(core->options.validateStatus);

    std::unique_ptr<QSaveFile> file;
    if (!failure && !filePath.isEmpty()) {
        file = std::make_unique<QSaveFile>(filePath);
        if (!file->open(QIODevice::WriteOnly)) {
            const QString why = file->errorString();
            failure = HttpError(Kind::unknown, QStringLiteral("cannot open the download file: ") + why, request,
                                std::nullopt, std::make_exception_ptr(FileSystemError(filePath, why)));
        }
    }

    UploadSources uploadSources;
    if (!failure) failure = openUploadSources(request, uploadSources);

    if (failure) {
        // Named first: g++ 12 frees a co_await result that is thrown directly.
        HttpError finalError = co_await runErrorInterceptors(interceptors, *failure);
        throw finalError;
    }

    // The time-outs race the peer: a test clock must not run ahead of the transfer.
    const RealWork inFlight = core->clock->beginRealWork();
    Transfer t;
    t.request = &request;
    t.hasBody = !bodyIsEmpty(request);
    t.connectMs = request.connectTimeoutMs.value_or(core->options.connectTimeoutMs);
    t.sendMs = request.sendTimeoutMs.value_or(core->options.sendTimeoutMs);
    t.receiveMs = request.receiveTimeoutMs.value_or(core->options.receiveTimeoutMs);
    t.watchdog = core->clock->createTimer([&t]() { t.timedOut(); }, true);
    t.file = file.get();
    t.validator = validator;
    // The client's limit is for answers kept in memory; a file takes only the request's own.
    t.maxBodyBytes = request.maxBodyBytes.value_or(filePath.isEmpty() ? core->options.maxBodyBytes : 0);

    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(
        startReply(core->manager, buildQtRequest(*core, request), request, uploadSources),
        [](QNetworkReply* r) { r->deleteLater(); });
    t.reply = reply.get();
    QNetworkReply* r = reply.get();
    if (r->request().attribute(kSendOnceAttribute).toBool())
        t.uploadTotal = r->request().header(QNetworkRequest::ContentLengthHeader).toLongLong();

    QObject::connect(r, &QNetworkReply::sslErrors, r, [&t](const QList<QSslError>& errors) { t.sslErrors += errors; });
    QObject::connect(r, &QNetworkReply::encrypted, r, [&t]() { t.connectionUp(); });
    QObject::connect(r, &QNetworkReply::requestSent, r, [&t]() { t.connectionUp(); });
    QObject::connect(r, &QNetworkReply::uploadProgress, r, [&t](qint64 s, qint64 total) { t.onUpload(s, total); });
    QObject::connect(r, &QNetworkReply::metaDataChanged, r, [&t]() { t.onMetaData(); });
    QObject::connect(r, &QNetworkReply::downloadProgress, r, [&t]() { t.onDownloadActivity(); });
    QObject::connect(r, &QNetworkReply::readyRead, r, [&t]() { t.onReadyRead(); });

    const auto subscription = request.cancelToken.subscribe([&t, &request]() {
        const QString reason = request.cancelToken.reason();
        t.abort(Kind::cancel, reason.isEmpty() ? QStringLiteral("request cancelled") : reason);
    });
    t.enter(Transfer::Phase::connecting);

    if (!r->isFinished()) co_await r;
    // The reply may have finished inside abort(), on the stack of a timer or a cancel
    // listener: leave that stack before the transfer state goes away.
    co_await nextTurn();

    request.cancelToken.unsubscribe(subscription);
    t.watchdog->stop();
    QObject::disconnect(r, nullptr, nullptr, nullptr);
    if (t.file) t.drainToFile();
    if (!t.abortKind) {
        if (!t.file) t.received = r->bytesAvailable();
        if (t.file || !t.tooLarge(t.received)) t.reportReceived();
    }

    if (t.abortKind) {
        std::exception_ptr inner;
        if (!t.fileError.isEmpty()) inner = std::make_exception_ptr(FileSystemError(filePath, t.fileError));
        failure = HttpError(*t.abortKind, t.abortMessage, request, std::nullopt, inner);
    } else if (t.sslErrors.isEmpty() && r->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
               && isStatusError(r->error())) {
        HttpResponse resp = readResponse(r, request, responseType, !t.file, t.refusedBody);
        if (!validator(resp.status)) {
            const int status = resp.status;
            failure = HttpError(Kind::badResponse, QStringLiteral("status %1 refused").arg(status), request,
                                std::move(resp));
        } else {
            if (file && !file->commit()) {
                const QString why = file->errorString();
                failure = HttpError(Kind::unknown, QStringLiteral("cannot store the download: ") + why, request,
                                    std::nullopt, std::make_exception_ptr(FileSystemError(filePath, why)));
            } else {
                for (const auto& ic : interceptors) {
                    try {
                        co_await ic->onResponse(resp);
                    } catch (...) {
                        failure = wrapError(std::current_exception(), request);
                        break;
                    }
                }
                if (!failure) co_return resp;
            }
        }
    } else {
        failure = transportError(t, r, request);
    }
    if (file) file->cancelWriting();
    HttpError finalError = co_await runErrorInterceptors(interceptors, *failure);
    throw finalError;
}

} // namespace

HttpClient::HttpClient(HttpClientOptions options, Clock& clock) : m_core(std::make_shared<Core>())
{
    m_core->options = std::move(options);
    m_core->clock = &clock;
    QNetworkProxy proxy(QNetworkProxy::NoProxy);
    const HttpProxyRule& rule = m_core->options.proxy;
    if (!rule.isDirect() && (!rule.host.isLoopback() || rule.port == 0)) {
        m_core->proxyProblem = QStringLiteral("proxy must be on the loopback address with a port: ")
                               + rule.host.toString() + QLatin1Char(':') + QString::number(rule.port);
    } else if (!rule.isDirect()) {
        proxy = QNetworkProxy(QNetworkProxy::HttpProxy, rule.host.toString(), rule.port);
    }
    m_core->manager = sharedManager(proxy, TrustStore::explicitCas(m_core->options.extraCaCertificates));

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    TrustStore::apply(ssl, m_core->options.extraCaCertificates);
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    m_core->ssl = ssl;
}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return m_core->options; }

void HttpClient::addInterceptor(std::shared_ptr<HttpInterceptor> interceptor)
{
    if (interceptor) m_core->interceptors.push_back(std::move(interceptor));
}

QCoro::Task<HttpResponse> HttpClient::send(HttpRequest request) { return perform(m_core, std::move(request), {}); }

QCoro::Task<HttpResponse> HttpClient::get(const QString& path, HttpHeaders headers)
{
    HttpRequest r;
    r.path = path;
    r.headers = std::move(headers);
    return send(std::move(r));
}

QCoro::Task<HttpResponse> HttpClient::postJson(const QString& path, Json body, HttpHeaders headers)
{
    HttpRequest r;
    r.method = "POST";
    r.path = path;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return send(std::move(r));
}

QCoro::Task<HttpResponse> HttpClient::download(HttpRequest request, QString filePath)
{
    if (!request.responseType) request.responseType = ResponseType::bytes;
    return perform(m_core, std::move(request), std::move(filePath));
}
