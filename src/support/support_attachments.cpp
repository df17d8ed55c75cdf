// Attachments: upload, download, the play link, and the video log.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QSaveFile>
#include <QUrl>

#include "support/support_chat_service.h"
#include "core/async.h"
#include "core/json_text.h"
#include "core/swallowed.h"

namespace {

const QString kAttachmentsPath = QStringLiteral("/api/support/attachments");
// 96 MiB, or 100663296 bytes; the product still fits an int. It bounds an answer that
// downloadAttachment() holds in memory whole.
constexpr qint64 kDownloadMaxBytes = 96 * 1024 * 1024;

const QString kFileWentNoAnswer = QStringLiteral(
    "Файл ушёл, но ответа мы не дождались. Подождите минуту и посмотрите переписку: если файл не появился, приложите его "
    "ещё раз — так он не уйдёт несколько раз подряд.");
const QString kPlayFailed = QStringLiteral("Не удалось открыть видео. Попробуйте ещё раз.");
const QString kOpenFailed = QStringLiteral("Не удалось открыть файл.");
const QString kFileDidNotOpen = QStringLiteral("Файл не открылся. Выберите его ещё раз.");

// A video by the name it goes under or by its content: the video rules apply to it.
bool isVideoFile(const QString& path, const QString& fileName)
{
    // The shown name is checked first because the file on disk may be called something else. The
    // content check then finds a video under a name such as notes.txt.
    const QMimeDatabase db;
    if (db.mimeTypeForFile(fileName, QMimeDatabase::MatchExtension).name().startsWith(QLatin1String("video/"))) return true;
    return db.mimeTypeForFile(path, QMimeDatabase::MatchContent).name().startsWith(QLatin1String("video/"));
}

// The body's wait takes precedence over the header, and a number or numeric text is accepted, with
// the fraction dropped: "12.9" gives 12. A Retry-After header in its date form does not parse as a
// number and gives no wait.
std::optional<qint64> retrySecondsOf(const Json& body, const HttpHeaders& headers)
{
    if (body.is_object()) {
        if (auto it = body.find("retry_after"); it != body.end()) {
            double v = 0;
            if (it->is_number()) v = it->get<double>();
            else if (it->is_string()) v = QString::fromStdString(it->get<std::string>()).trimmed().toDouble();
            if (v > 0) return qint64(v);
        }
    }
    bool ok = false;
    const qint64 header = headers.value("retry-after").trimmed().toLongLong(&ok);
    if (ok && header >= 1) return header;
    return std::nullopt;
}

// The failure of one upload call as the user reads it.
SupportChatException uploadFailure(const HttpError& e)
{
    // Cancelling and an unreadable local file come first, since neither says anything about the
    // server and both would otherwise end in the lost-connection text.
    if (e.kind() == HttpError::Kind::cancel) return {QStringLiteral("Загрузка отменена."), false};
    if (e.innerAs<FileSystemError>()) return {kFileDidNotOpen, false};
    const Json body = e.response() ? supportBodyOf(*e.response()) : Json();
    const QString error = jsonMemberText(body, "error").value_or(QString());
    const int status = e.status();
    // Only a 503 with no error code or with "busy" means an overloaded server. A 503 that carries
    // "storage_full" or "storage_failed" falls through to the branches below.
    if (status == 503 && (error.isEmpty() || error == QLatin1String("busy"))) {
        const QString detail = capitalizedFirst(jsonMemberText(body, "detail").value_or(QString()));
        // The server's own words win, then a wait computed from its answer, then the fixed "in a
        // minute".
        if (!detail.isEmpty()) return {detail, true};
        if (auto seconds = retrySecondsOf(body, e.response()->headers))
            return {QStringLiteral("Сейчас много видео — попробуйте через ") + supportWaitText(*seconds) + QStringLiteral("."), true};
        return {QStringLiteral("Сейчас много видео — попробуйте через минуту."), true};
    }
    if (error == QLatin1String("storage_full") || status == 507)
        return {QStringLiteral("Сейчас негде хранить файл. Опишите словами — мы разберёмся и без вложения."), false};
    if (error == QLatin1String("storage_failed") || status == 500)
        return {QStringLiteral("Файл не сохранился. Попробуйте ещё раз."), true};
    // Whatever was not recognised ends here, with or without an answer from the server.
    return {QStringLiteral("Нет связи с сервером. Файл не загружен — попробуйте ещё раз."), true};
}

// One attempt against one base. A transfer that ends without an answer after the whole
// file went out is not a connection-level failure: the ring must not send it again.
// The client is used before the first suspension only.
QCoro::Task<HttpResponse> uploadOnce(HttpClient& client, HttpRequest request, ProgressCallback onProgress)
{
    // The flag is shared because the progress callback moves away with the request, while this
    // coroutine still has to read it after the transfer fails.
    auto wholeSent = std::make_shared<bool>(false);
    request.onSendProgress = [wholeSent, onProgress](qint64 sent, qint64 total) {
        // A total of 0 or less never counts as sent, so such a failure keeps its connection-level
        // meaning.
        if (total > 0 && sent >= total) *wholeSent = true;
        if (onProgress) onProgress(sent, total);
    };
    try {
        co_return co_await client.send(std::move(request));
    } catch (const HttpError& e) {
        // The error passes unchanged if the server answered, the user cancelled or part of the
        // file was still unsent. Only a full transfer with no answer goes on to the throw below.
        if (e.response() || e.kind() == HttpError::Kind::cancel || !*wholeSent) throw;
    }
    // This type differs from HttpError on purpose: uploadAttachment() catches it separately and
    // keeps its text as it is.
    throw SupportChatException(kFileWentNoAnswer, true);
}

// Serves both the answers and the HTTP errors of attachmentPlayLink(). For 401 and 404 the fixed
// text is used even if the server sent a detail; for 503 and the rest the detail wins.
SupportChatException playLinkError(int status, const Json& body)
{
    const QString detail = capitalizedFirst(jsonMemberText(body, "detail").value_or(QString()));
    switch (status) {
    case 401: return {QStringLiteral("Войдите в аккаунт заново — тогда видео откроется."), false};
    case 503:
        return {detail.isEmpty() ? QStringLiteral("Просмотр видео сейчас недоступен. Попробуйте позже.") : detail, true};
    case 404: return {QStringLiteral("Ссылка на видео устарела. Откройте его ещё раз."), true};
    default: return {detail.isEmpty() ? kPlayFailed : detail, false};
    }
}

// Fills in the scheme's port when the address names none, so that an https host without a port
// equals the same host with 443.
int defaultPort(const QUrl& url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); }

} // namespace

// --- upload ---

// The limits of the composer, applied to the file itself: the message's attachments so far
// decide how many files and how much together; a video passes the video rules instead.
QCoro::Task<> SupportChatService::_checkUploadLimits(QString path, QString fileName, qint64 size,
                                                     QList<SupportAttachment> attached)
{
    if (!isVideoFile(path, fileName)) {
        co_await nextTurn();
        // The number of files includes videos already attached, while the total size below leaves
        // them out.
        if (attached.size() >= kSupportAttachmentsMax) throw SupportChatException(supportText::tooManyFiles, false);
        QList<qint64> sizes;
        for (const SupportAttachment& a : attached)
            if (!a.isVideo()) sizes << a.size;
        if (!attachmentFits(sizes, size)) throw SupportChatException(supportText::filesTooHeavy, false);
        co_return;
    }
    int videos = 0;
    for (const SupportAttachment& a : attached)
        if (a.isVideo()) ++videos;
    // Two counts go into the video check: the videos in this message and those noted in the log
    // within the time window.
    const int sentToday = co_await videosSentToday();
    const VideoCheck check = checkVideo(videos, size, videoDurationMs(path), sentToday);
    if (!check.ok) throw SupportChatException(check.message.value_or(kFileDidNotOpen), false);
}

QCoro::Task<SupportAttachment> SupportChatService::uploadAttachment(QString path, QString fileName, CancelToken cancelToken,
                                                                    ProgressCallback onProgress,
                                                                    QList<SupportAttachment> messageAttachments)
{
    const auto token = _token();
    if (!token) {
        // A failure found before any other wait is preceded by this one; the other public
        // coroutines that throw early follow the same pattern.
        co_await nextTurn();
        throw SupportChatException(supportText::signIn, false);
    }
    // -1 stands for a file that is missing, not a regular file or not readable. An empty file has
    // size 0 and passes this step.
    qint64 size = -1;
    {
        // The inner block closes the file again before the upload opens it by path.
        QFile file(path);
        if (QFileInfo(path).isFile() && file.open(QIODevice::ReadOnly)) size = file.size();
    }
    if (size < 0) {
        co_await nextTurn();
        throw SupportChatException(kFileDidNotOpen, false);
    }
    QPointer<SupportChatService> self(this);
    co_await _checkUploadLimits(path, fileName, size, messageAttachments);
    // The service may be destroyed during the limits check. No member may be used after that, so
    // the upload ends as cancelled.
    if (!self) throw SupportChatException(QStringLiteral("Загрузка отменена."), false);

    // Set only after the last early exit, so a refused file never leaves the service busy.
    _setBusy(true);
    // With the token of the start: the limits check above may take a while.
    BackendCall call = BackendCall::post(kAttachmentsPath).withToken(*token);
    // Streamed from the file: a large video never sits in memory whole.
    call.request.body = MultipartBody().fileFrom(QStringLiteral("file"), fileName, path);
    // Statuses below 500 come back as answers and are judged after the transfer; from 500 on they
    // arrive as HttpError and go through uploadFailure().
    call.acceptingStatus(statusBelow(500)).withTimeouts(600000, 180000);
    call.request.cancelToken = cancelToken;
    call.sentBy([onProgress](HttpClient& client, HttpRequest r) { return uploadOnce(client, std::move(r), onProgress); });
    std::optional<HttpResponse> answer;
    // Failures are kept, not thrown at once, so that the busy state is cleared on every path
    // first.
    std::optional<SupportChatException> failure;
    try {
        answer = co_await m_calls->send(std::move(call));
    } catch (const SupportChatException& e) {
        // Already worded for the user, for example by uploadOnce(), so it is not translated again.
        failure = e;
    } catch (const HttpError& e) {
        failure = uploadFailure(e);
    } catch (...) {
        // Anything else is told as a lost connection; the cause goes to the log.
        swallowed(QStringLiteral("поддержка: загрузка файла прервалась"), std::current_exception());
        failure = SupportChatException(QStringLiteral("Нет связи с сервером. Файл не загружен — попробуйте ещё раз."), true);
    }
    // The service may have gone during the transfer; the result is still handed to the caller if
    // it can be.
    if (self) self->_setBusy(false);
    if (failure) throw *failure;
    if (answer->status != 200) _fail(*answer);
    const auto attachment = SupportAttachment::fromJson(supportBodyOf(*answer));
    // Even a 200 counts as a refusal when its body does not describe an attachment.
    if (!attachment) throw SupportChatException(QStringLiteral("Сервер не принял файл. Попробуйте ещё раз."), false);
    co_return *attachment;
}

// --- addresses and credentials ---

QString SupportChatService::attachmentUrl(const SupportAttachment& attachment) const
{
    // The server may give a full address or only a path; a path is joined to the host in use at
    // the moment of the call.
    if (attachment.url.startsWith(QLatin1String("http"))) return attachment.url;
    return m_host.current() + attachment.url;
}

bool SupportChatService::isOwnHost(const QString& url) const
{
    // Decides whether an address may receive the token. It must be https, have a host and carry no
    // user name or password; a plain http address is refused even on a known host.
    const QUrl target(url);
    if (!target.isValid() || target.scheme() != QLatin1String("https") || target.host().isEmpty()) return false;
    if (!target.userInfo().isEmpty()) return false;
    // All active hosts are compared, not just the current one, because a stored address may name
    // another member of the ring.
    for (const QString& base : m_host.activeHosts()) {
        const QUrl own(base);
        // Host names compare without regard to case, and ports after defaults are filled in: 443
        // matches a host given without a port, 8443 does not.
        if (own.scheme() == QLatin1String("https") && own.host().compare(target.host(), Qt::CaseInsensitive) == 0
            && defaultPort(own) == defaultPort(target))
            return true;
    }
    return false;
}

// For a foreign address the result is empty, so a caller can add these headers to a request
// without checking the host itself.
HttpHeaders SupportChatService::authHeadersFor(const QString& url) const
{
    HttpHeaders headers;
    if (isOwnHost(url)) {
        if (const auto authorization = bearerAuthorization(_token())) headers.set("Authorization", *authorization);
    }
    return headers;
}

// --- download ---

QCoro::Task<QByteArray> SupportChatService::downloadAttachment(SupportAttachment attachment)
{
    if (!_token()) {
        co_await nextTurn();
        throw SupportChatException(supportText::signIn, false);
    }
    const QString url = attachmentUrl(attachment);
    const QUrl parsed(url);
    // Plain http is accepted here, but isOwnHost() refuses it, so such a download goes out through
    // the bare client without credentials.
    if (!parsed.isValid() || (parsed.scheme() != QLatin1String("https") && parsed.scheme() != QLatin1String("http"))) {
        co_await nextTurn();
        throw SupportChatException(kOpenFailed, false);
    }
    // Addresses outside the backend ring get neither the token nor the identity headers.
    const bool own = isOwnHost(url);
    BackendCall call = BackendCall::at("GET", url);
    if (own) call.whenSignedIn();
    call.acceptingStatus(statusSuccessOnly()).withResponseType(ResponseType::bytes);
    call.request.maxBodyBytes = kDownloadMaxBytes;
    std::optional<HttpResponse> answer;
    std::optional<SupportChatException> failure;
    try {
        // The ring sends the whole call with its sign-in data. The bare client gets only the
        // request inside it.
        if (own) answer = co_await m_calls->send(std::move(call));
        else answer = co_await m_bareClient->send(std::move(call.request));
    } catch (const HttpError& e) {
        // An answer with a bad status means the file cannot be opened; no answer at all is told as
        // a lost connection.
        failure = e.response() ? SupportChatException(kOpenFailed, false)
                               : SupportChatException(QStringLiteral("Нет связи с сервером. Попробуйте ещё раз."), false);
    }
    if (failure) throw *failure;
    // An empty body is a failure too, and so is a success status other than 200, such as 204.
    if (answer->status != 200 || answer->body.isEmpty()) throw SupportChatException(kOpenFailed, false);
    co_return answer->body;
}

// The name is built from the id and a known extension; the rest of the sender's file name is
// dropped. An id with a slash, a dot or more than 64 characters gives no name.
std::optional<QString> SupportChatService::attachmentFileName(const SupportAttachment& attachment)
{
    static const QRegularExpression safeId(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    if (!safeId.match(attachment.id).hasMatch()) return std::nullopt;
    static const QStringList allowed = {
        QStringLiteral("png"), QStringLiteral("jpg"), QStringLiteral("jpeg"), QStringLiteral("gif"), QStringLiteral("webp"),
        QStringLiteral("bmp"), QStringLiteral("heic"), QStringLiteral("pdf"), QStringLiteral("txt"), QStringLiteral("log"),
        QStringLiteral("csv"), QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"), QStringLiteral("xlsx"),
        QStringLiteral("odt"), QStringLiteral("ods"), QStringLiteral("rtf")};
    // Only the part after the last dot counts, in lower case: "scan.old.PDF" gives pdf. An
    // unlisted extension, or none, becomes bin.
    const int dot = attachment.name.lastIndexOf(QLatin1Char('.'));
    QString extension = dot >= 0 ? attachment.name.mid(dot + 1).toLower() : QString();
    if (!allowed.contains(extension)) extension = QStringLiteral("bin");
    return QStringLiteral("support-") + attachment.id + QLatin1Char('.') + extension;
}

QCoro::Task<QString> SupportChatService::saveAttachment(SupportAttachment attachment)
{
    const auto name = attachmentFileName(attachment);
    if (!name) {
        co_await nextTurn();
        throw SupportChatException(kOpenFailed, false);
    }
    const QString folder = m_options.downloadDir.isEmpty() ? QDir::tempPath() : m_options.downloadDir;
    // The canonical path resolves symbolic links and is empty if the folder does not exist. The
    // folder is not created here, so a missing one ends in the check below.
    const QString root = QFileInfo(folder).canonicalFilePath();
    const QString target = QDir::cleanPath(QDir(root).absoluteFilePath(*name));
    // The target must lie directly in the folder. This runs before the download, so a bad path
    // costs no traffic.
    if (root.isEmpty() || QFileInfo(target).absolutePath() != root || !target.startsWith(root + QLatin1Char('/'))) {
        co_await nextTurn();
        throw SupportChatException(kOpenFailed, false);
    }
    const QByteArray bytes = co_await downloadAttachment(attachment);
    // Data goes to a temporary file that takes the final name only on commit(). A failed write
    // therefore leaves an earlier copy intact, and saving the same attachment again replaces it.
    QSaveFile out(target);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) throw SupportChatException(kOpenFailed, false);
    // Limited to the owner before the commit, so that the file gets its final name with these
    // rights, and applied once more to the finished file.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!out.commit()) throw SupportChatException(kOpenFailed, false);
    QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    co_return target;
}

// --- the play link ---

QCoro::Task<QString> SupportChatService::attachmentPlayLink(SupportAttachment attachment)
{
    // The token is only tested for presence here; the call takes its sign-in data itself when it
    // is sent.
    const auto token = _token();
    if (!token) {
        co_await nextTurn();
        throw SupportChatException(supportText::signIn, false);
    }
    const auto linkPath = supportAttachmentPath(attachment.id, QStringLiteral("link"));
    if (!linkPath) {
        co_await nextTurn();
        throw SupportChatException(kPlayFailed, false);
    }
    // As with uploads, statuses below 500 return as answers and higher ones as HttpError. Both end
    // in playLinkError(), so the wording does not depend on the way they came.
    BackendCall call = BackendCall::get(*linkPath).whenSignedIn().acceptingStatus(statusBelow(500));
    std::optional<HttpResponse> answer;
    std::optional<SupportChatException> failure;
    try {
        answer = co_await m_calls->send(std::move(call));
    } catch (const HttpError& e) {
        failure = e.response() ? playLinkError(e.status(), supportBodyOf(*e.response()))
                               : SupportChatException(QStringLiteral("Нет связи с сервером. Не удалось открыть видео."), true);
    }
    if (failure) throw *failure;
    const Json body = supportBodyOf(*answer);
    if (answer->status != 200) throw playLinkError(answer->status, body);
    const QString url = jsonMemberText(body, "url").value_or(QString());
    if (url.isEmpty()) throw SupportChatException(kPlayFailed, false);
    // A full address is returned as it is; a path is joined to the current host, as in
    // attachmentUrl().
    co_return url.startsWith(QLatin1String("http")) ? url : m_host.current() + url;
}

// --- the video log ---

QCoro::Task<> SupportChatService::_loadVideoDay()
{
    // The log is read from the store once and then kept in memory. A failed read also counts as
    // loaded and is not repeated.
    if (m_videoLogLoaded) co_return;
    QPointer<SupportChatService> self(this);
    std::optional<QString> text;
    try {
        text = co_await m_videoDayStore.read();
    } catch (...) {
        // Read as an empty log: no video counted today.
        swallowed(QStringLiteral("поддержка: журнал видео за сутки не прочитался"), std::current_exception());
        text.reset();
    }
    // The result is dropped if the service was destroyed during the read; the callers make the
    // same check on their own pointer.
    if (!self) co_return;
    m_videoLog = text;
    m_videoLogLoaded = true;
}

QCoro::Task<int> SupportChatService::videosSentToday()
{
    QPointer<SupportChatService> self(this);
    co_await _loadVideoDay();
    if (!self) co_return 0;
    // The window slides back from the present moment and is not a calendar day. A video exactly as
    // old as the window no longer counts.
    const qint64 since = m_clock.nowUtc().toSecsSinceEpoch() - kSupportVideoWindowSeconds;
    int count = 0;
    for (qint64 t : parseVideoLog(m_videoLog))
        if (t > since) ++count;
    co_return count;
}

// Uploading does not add to the log; this method has to be called for a video to count towards the
// limit.
QCoro::Task<> SupportChatService::noteVideoSent()
{
    QPointer<SupportChatService> self(this);
    co_await _loadVideoDay();
    if (!self) co_return;
    const qint64 now = m_clock.nowUtc().toSecsSinceEpoch();
    QList<qint64> kept;
    // Old entries are dropped on each write, so the log does not grow without end. Two videos in
    // the same second add two equal times, and both are kept in the list.
    for (qint64 t : parseVideoLog(m_videoLog))
        if (t > now - kSupportVideoWindowSeconds) kept.append(t);
    kept.append(now);
    const QString text = formatVideoLog(kept);
    // Memory is updated before the write is awaited, so a count taken meanwhile already includes
    // this video.
    m_videoLog = text;
    try {
        co_await m_videoDayStore.write(text);
    } catch (...) {
        // The count stays in memory for this run.
        swallowed(QStringLiteral("поддержка: журнал видео за сутки не записался"), std::current_exception());
    }
}
