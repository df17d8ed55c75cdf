/*
 * Holds the state behind the support chat screens: the thread list, the form for a new thread and
 * the open conversation. Work goes to the one SupportFacade, either through a SupportCall, which
 * reports by busyChanged and finished, or as a detached coroutine that reports into the page's
 * error text. Both forms own a composer that uploads files one at a time and hands over their ids
 * when the message is sent; its errors come back through the sink set in each form's constructor.
 * A conversation needs its thread id set before open(), whose success starts polling, and the
 * facade's changed signal then refills the message model. Coroutines that touch their object after
 * a wait check a QPointer first, because the screen may be gone by then.
 */
#include "qml_support_pages.h"

#include <QDir>
#include <QGuiApplication>
#include <QFileInfo>
#include <QSaveFile>
#include <QUrl>
#include <stdexcept>

#include "qml_support.h"
#include "support/support_chat_service.h"
#include "core/async.h"
#include "core/swallowed.h"

namespace {

// Throws std::runtime_error when there is no facade. chatCall catches only SupportChatException,
// so this one passes through it instead of becoming a refusal shown to the user.
SupportFacade& support()
{
    SupportFacade* s = SupportFacade::instance();
    if (!s) throw std::runtime_error("no support facade");
    return *s;
}

QString localPath(const QString& chosen)
{
    const QUrl url(chosen);
    return url.isLocalFile() ? url.toLocalFile() : chosen;
}

// Anything that is neither video nor image gets the "pdf" icon, an empty mime included.
QString iconFor(const QString& mime)
{
    if (mime.startsWith(QStringLiteral("video/"))) return QStringLiteral("film");
    if (mime.startsWith(QStringLiteral("image/"))) return QStringLiteral("image");
    return QStringLiteral("pdf");
}

const QString kUnreadable = QStringLiteral("Не удалось прочитать файл. Выберите другой.");
const QString kOpenFailed = QStringLiteral("Не удалось открыть файл.");

}

// The support chat's calls

namespace {

// One step of the chat as a call's answer: the chat's refusal is a failure with its text.
template <typename Step>
QCoro::Task<CallResult> chatCall(Step step)
{
    // The step is a by-value parameter, so it lives in this coroutine's frame. The lambdas passed
    // in are coroutines that read their captures after waiting, and those captures stay valid only
    // while the step does.
    try {
        co_return co_await step();
    } catch (const SupportChatException& e) {
        // The outcome tells the screen whether a later try may help; the text is passed on
        // unchanged. Other exception types are not turned into a result here and go on to whatever
        // awaits the call.
        co_return CallResult::failure(e.retryable() ? QStringLiteral("network") : QStringLiteral("refused"), e.message());
    }
}

}

bool SupportCall::refreshThreads()
{
    // The returned bool comes from start(); the outcome of the work arrives later through the
    // finished signal. The other calls below work the same way.
    return start(chatCall([]() -> QCoro::Task<CallResult> {
                     co_await support().refreshThreads();
                     co_return CallResult::success();
                 }),
                 QStringLiteral("поддержка: список"));
}

bool SupportCall::createThread(const QString& subject, const QString& text, const QStringList& attachmentIds)
{
    return start(chatCall([subject, text, attachmentIds]() -> QCoro::Task<CallResult> {
                     // The facade takes the attachment ids first, unlike this method, so keep the
                     // order when editing. A missing id becomes an empty threadId in a result that
                     // is still ok.
                     const std::optional<QString> id = co_await support().createThread(attachmentIds, subject, text);
                     co_return CallResult::success({{QStringLiteral("threadId"), id.value_or(QString())}});
                 }),
                 QStringLiteral("поддержка: новое обращение"));
}

bool SupportCall::openThread(const QString& threadId)
{
    return start(chatCall([threadId]() -> QCoro::Task<CallResult> {
                     co_await support().openThread(threadId);
                     // The id goes back with the result so that the finished handler polls the
                     // thread that was really opened, even if the page's own id has changed
                     // meanwhile.
                     co_return CallResult::success({{QStringLiteral("threadId"), threadId}});
                 }),
                 QStringLiteral("поддержка: обращение"));
}

bool SupportCall::loadOlder(const QString& threadId)
{
    return start(chatCall([threadId]() -> QCoro::Task<CallResult> {
                     co_await support().loadOlder(threadId);
                     co_return CallResult::success();
                 }),
                 QStringLiteral("поддержка: раньше"));
}

bool SupportCall::sendSelfCheck(const QString& threadId, bool connectFirst)
{
    return start(chatCall([threadId, connectFirst]() -> QCoro::Task<CallResult> {
                     // A failed connect must not end the call, since a broken connection is what
                     // the check is there to report. This inner catch takes every exception, so
                     // chatCall does not see a refusal from connectVpn.
                     if (connectFirst) {
                         try {
                             co_await support().connectVpn();
                         } catch (...) {
                             // The check goes on: its digest tells how the connect ended.
                             swallowed(QStringLiteral("поддержка: подключение перед проверкой связи"), std::current_exception());
                         }
                     }
                     // The digest is sent as an ordinary reply without attachments. If the scan
                     // throws, no reply is sent and the call ends with that failure.
                     const QString digest = co_await support().runScan(connectFirst);
                     co_await support().reply(threadId, digest, QStringList());
                     co_return CallResult::success();
                 }),
                 QStringLiteral("поддержка: проверка связи"));
}

bool SupportCall::uploadAttachment(const QString& path, CancelToken cancel, ProgressCallback onProgress,
                                   const QList<SupportAttachment>& attached, bool video)
{
    // The list, path and callback are captured by copy because the upload goes on after this
    // method has returned and the caller may change its own list.
    return start(chatCall([path, cancel, onProgress, attached, video]() -> QCoro::Task<CallResult> {
                     const SupportAttachment a =
                         co_await support().uploadAttachment(path, QFileInfo(path).fileName(), cancel, onProgress, attached);
                     // Counted only after the upload has succeeded, so a refused or cancelled
                     // video does not use up the day's limit.
                     if (video) co_await support().noteVideoSent();
                     co_return CallResult::success({{QStringLiteral("attachment"), QVariant::fromValue(a)}});
                 }),
                 video ? QStringLiteral("поддержка: загрузка видео") : QStringLiteral("поддержка: файл"));
}

// The attachment composer

SupportAttachments::SupportAttachments(QObject* parent) : QObject(parent)
{
    // attaching() reads the busy state of m_upload, so a change there has to be announced as a
    // change of the composer too.
    connect(&m_upload, &QmlCall::busyChanged, this, &SupportAttachments::changed);
    connect(&m_upload, &QmlCall::finished, this, &SupportAttachments::uploaded);
}

// Ends each upload, image, PDF or video. A failure leaves the list as it was and goes to the error
// sink; progress and cancel token are dropped either way, so videoProgress returns to -1 and
// cancelVideo does nothing.
void SupportAttachments::uploaded(const CallResult& result)
{
    if (result.ok()) m_list.append(result.data.value(QStringLiteral("attachment")).value<SupportAttachment>());
    else error(result.text);
    m_progress.reset();
    m_cancel.reset();
    emit changed();
}

QVariantList SupportAttachments::items() const
{
    QVariantList out;
    for (const SupportAttachment& a : m_list)
        out.append(QVariantMap{{"id", a.id},
                               {"name", a.name.isEmpty() ? QStringLiteral("файл") : a.name},
                               {"icon", iconFor(a.mime)},
                               {"mime", a.mime}});
    return out;
}

QString SupportAttachments::progressText() const
{
    if (!m_progress) return {};
    // The stored share is 0 to 1, rounded to a whole percent: 0.456 is shown as 46%.
    return QStringLiteral("Видео уходит — %1%").arg(qRound(*m_progress * 100.0));
}

// The warning stays stored when the video is removed, but is given out only while the list holds a
// video. It therefore also stays hidden during the upload of the first one.
QString SupportAttachments::videoNote() const
{
    if (!m_videoNote) return {};
    for (const SupportAttachment& a : m_list)
        if (a.isVideo()) return *m_videoNote;
    return {};
}

QStringList SupportAttachments::ids() const
{
    QStringList out;
    for (const SupportAttachment& a : m_list) out << a.id;
    return out;
}

// Empties only the list. An upload still running is not cancelled, and its file is appended when
// it succeeds.
void SupportAttachments::clear()
{
    m_list.clear();
    emit changed();
}

void SupportAttachments::error(std::optional<QString> text)
{
    if (m_error) m_error(std::move(text));
}

bool SupportAttachments::mayChooseFile()
{
    if (attaching()) return false;
    // Videos count towards this limit as well, since it looks at the whole list.
    if (m_list.size() >= kSupportAttachmentsMax) {
        error(supportText::tooManyFiles);
        return false;
    }
    return true;
}

void SupportAttachments::chooseFile()
{
    if (!mayChooseFile()) return;
    startDetached(_choose(false), QStringLiteral("поддержка: выбор файла"));
}

void SupportAttachments::chooseVideo()
{
    // The file count is not checked here; the limits for videos are applied by checkVideo once a
    // file has been chosen.
    if (attaching()) return;
    startDetached(_choose(true), QStringLiteral("поддержка: выбор видео"));
}

QCoro::Task<> SupportAttachments::_choose(bool video)
{
    QPointer<SupportAttachments> self(this);
    const QString chosen = co_await support().chooseFile(video ? SupportFacade::FileKind::video : SupportFacade::FileKind::document);
    // The form may be destroyed while the chooser is open, so self is tested before any member is
    // used. An empty choice ends quietly, without an error.
    if (!self || chosen.isEmpty()) co_return;
    if (video) attachVideo(chosen);
    else attachFile(chosen);
}

void SupportAttachments::attachFile(const QString& chosen)
{
    // The checks are repeated after the chooser because QML can call this directly and because the
    // list or the upload may have changed while the dialog was open.
    if (attaching() || chosen.isEmpty() || !mayChooseFile()) return;
    const QString path = localPath(chosen);
    const QFileInfo info(path);
    // False for a missing path and for a folder, so both are refused before their size is used.
    if (!info.isFile()) {
        error(kUnreadable);
        return;
    }
    // The weight limit covers images and PDFs together, so attached videos are left out of the
    // sum. With a 3 MB PDF and a 40 MB video attached, only the 3 MB is weighed with the new file.
    QList<qint64> sizes;
    for (const SupportAttachment& a : m_list)
        if (!a.isVideo()) sizes << a.size;
    if (!attachmentFits(sizes, info.size())) {
        error(supportText::filesTooHeavy);
        return;
    }
    error(std::nullopt);
    // The token is not kept and there is no progress callback, so cancelVideo cannot reach this
    // upload and videoProgress stays at -1.
    m_upload.uploadAttachment(path, CancelToken(), ProgressCallback(), m_list, false);
}

void SupportAttachments::attachVideo(const QString& chosen)
{
    if (attaching() || chosen.isEmpty()) return;
    startDetached(_checkVideo(localPath(chosen)), QStringLiteral("поддержка: видео"));
}

// Takes the path by value because the coroutine uses it again after waiting. It uploads nothing:
// it either reports an error or stores the pending video and asks with confirmVideo.
QCoro::Task<> SupportAttachments::_checkVideo(QString path)
{
    QPointer<SupportAttachments> self(this);
    const QFileInfo info(path);
    // An empty sentToday has two causes, a path that is not a file or a count that could not be
    // read, and both end in the same refusal below.
    std::optional<int> sentToday;
    std::optional<qint64> duration;
    if (info.isFile()) {
        duration = support().videoDuration(path);
        try {
            sentToday = co_await support().videosSentToday();
        } catch (...) {
            // Without the day's count the video cannot be checked: refused as unreadable.
            swallowed(QStringLiteral("поддержка: не прочитался счёт видео за сутки"), std::current_exception());
            sentToday.reset();
        }
    }
    if (!self) co_return;
    if (!sentToday) {
        error(kUnreadable);
        co_return;
    }
    // Only videos already in the list are counted here; the day's count is passed to checkVideo
    // separately.
    int videos = 0;
    for (const SupportAttachment& a : m_list)
        if (a.isVideo()) ++videos;
    const VideoCheck check = checkVideo(videos, info.size(), duration, *sentToday);
    if (!check.ok) {
        error(check.message.value_or(kUnreadable));
        co_return;
    }
    // Stored before the signal is emitted, because a handler may call answerVideo or previewVideo
    // at once and both read these fields. A later check that passes replaces them.
    m_pendingVideo = path;
    m_pendingCheck = check;
    QStringList meta;
    if (check.durationMs) meta << formatVideoDuration(*check.durationMs);
    meta << SupportFacade::sizeLabel(info.size());
    emit confirmVideo(QVariantMap{{"name", info.fileName()},
                                  {"meta", meta.join(QStringLiteral(" · "))},
                                  {"warning", check.warning.value_or(QString())},
                                  {"hint", videoSizeHint(info.size()).value_or(QString())}});
}

// Takes the pending video out of its fields whatever the answer is. A refusal thus forgets it, and
// a second answer finds nothing and starts no second upload.
void SupportAttachments::answerVideo(bool attach)
{
    const std::optional<QString> path = std::exchange(m_pendingVideo, std::nullopt);
    const std::optional<VideoCheck> check = std::exchange(m_pendingCheck, std::nullopt);
    if (!attach || !path || !check || attaching()) return;
    QPointer<SupportAttachments> self(this);
    const auto progress = [self](qint64 sent, qint64 total) {
        // Progress may arrive after the form is gone, hence the QPointer. A total of zero or less
        // gives no share and would spoil the division; 5 of 20 bytes gives 0.25, shown as 25%.
        if (!self || total <= 0) return;
        self->m_progress = double(sent) / double(total);
        emit self->changed();
    };
    const CancelToken cancel;
    // Progress and token are set before the upload starts, since uploaded() clears them at the end
    // and must not be overtaken by this setup.
    m_progress = 0.0;
    m_videoNote = check->warning;
    m_cancel = cancel;
    error(std::nullopt);
    m_upload.uploadAttachment(*path, cancel, progress, m_list, true);
}

void SupportAttachments::previewVideo()
{
    // Works only between confirmVideo and the answer, because answerVideo empties the pending
    // path.
    if (m_pendingVideo) support().openExternal(QUrl::fromLocalFile(*m_pendingVideo).toString());
}

void SupportAttachments::cancelVideo()
{
    // Only asks the upload to stop. The fields are cleared in uploaded(), when the call reports
    // its end.
    if (m_cancel) m_cancel->cancel(QStringLiteral("Загрузка отменена."));
}

void SupportAttachments::remove(int index)
{
    // The index comes from QML and may be stale after the list has changed, so one out of range is
    // ignored.
    if (index < 0 || index >= m_list.size()) return;
    m_list.removeAt(index);
    emit changed();
}

// The list

namespace {

// Calls back each time the application returns to the foreground, while owner lives.
void onResumed(QObject* owner, std::function<void()> callback)
{
    // Under an application object that is not a QGuiApplication there is no such state to watch,
    // and nothing is connected.
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    // The owner is the connection's context object, so Qt drops the connection when it is
    // destroyed. That is why the callers may capture a bare this in their callbacks.
    QObject::connect(app, &QGuiApplication::applicationStateChanged, owner, [callback](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) callback();
    });
}

}

SupportListPage::SupportListPage(QObject* parent) : SupportCall(parent)
{
    onResumed(this, [this] { refreshThreads(); });
}

// The new-conversation sheet

NewThreadForm::NewThreadForm(QObject* parent) : QObject(parent)
{
    m_attachments.setErrorSink([this](std::optional<QString> text) {
        m_errorText = text.value_or(QString());
        emit changed();
    });
    connect(&m_attachments, &SupportAttachments::changed, this, &NewThreadForm::changed);
    connect(&m_call, &QmlCall::busyChanged, this, &NewThreadForm::changed);
    connect(&m_call, &QmlCall::finished, this, [this](const CallResult& result) {
        if (result.ok()) {
            // The attachments are not cleared here; reset() does that. After a failure they also
            // stay, so the user can send again without uploading anew.
            emit sent(result.data.value(QStringLiteral("threadId")).toString());
            return;
        }
        m_errorText = result.text;
        emit changed();
    });
}

bool NewThreadForm::canSend(const QString& text) const
{
    // The text is not trimmed, so a single space is enough here, unlike in
    // ConversationPage::canSend. A running upload blocks sending, as its file has no id in the
    // list yet.
    return !sending() && !m_attachments.attaching() && (!text.isEmpty() || m_attachments.count() > 0);
}

void NewThreadForm::reset()
{
    // Cleared before the attachments, because clear() emits the changed signal that this form
    // forwards; QML then reads the empty error at the same time.
    m_errorText.clear();
    m_attachments.clear();
}

void NewThreadForm::send(const QString& subject, const QString& text)
{
    if (sending() || m_attachments.attaching()) return;
    m_errorText.clear();
    emit changed();
    m_call.createThread(subject, text, m_attachments.ids());
}

// The conversation

ConversationPage::ConversationPage(QObject* parent) : QObject(parent)
{
    m_attachments.setErrorSink([this](std::optional<QString> text) { setError(text); });
    connect(&m_attachments, &SupportAttachments::changed, this, &ConversationPage::changed);
    // loading, loadingOlder and scanning have no signals of their own, so the busy changes of
    // these calls are passed on as changed.
    for (SupportCall* call : {&m_opening, &m_older, &m_check}) connect(call, &QmlCall::busyChanged, this, &ConversationPage::changed);
    connect(&m_opening, &QmlCall::finished, this, [this](const CallResult& result) {
        if (result.ok()) {
            support().startActivePolling(result.data.value(QStringLiteral("threadId")).toString());
            // Remembers that this page started polling, so that the destructor stops it only in
            // that case.
            m_polling = true;
        } else {
            m_errorText = result.text;
        }
        // Loading ends on failure too; otherwise the page would go on showing it beside the error.
        m_loading = false;
        emit changed();
        scrollLater();
    });
    connect(&m_older, &QmlCall::finished, this, [this](const CallResult& result) {
        if (!result.ok()) setError(result.text);
    });
    connect(&m_check, &QmlCall::finished, this, [this](const CallResult& result) {
        if (result.ok()) scrollLater();
        else setError(result.text);
    });
    if (SupportFacade* s = SupportFacade::instance())
        connect(s, &SupportFacade::changed, this, [this] {
            // The model is refilled before changed is emitted, so handlers of that signal find the
            // messages already up to date.
            followChat();
            emit changed();
        });
    onResumed(this, [this] { resumed(); });
}

// Rebuilds the model's content from the facade: messages, queued replies, the reason they are held
// and a rejected text, if there is one. Without a facade or a thread id the model is emptied
// instead of keeping the old rows.
void ConversationPage::followChat()
{
    SupportFacade* s = SupportFacade::instance();
    if (!s || m_threadId.isEmpty()) {
        m_messages.clear();
        return;
    }
    const std::optional<QString> rejected = s->hasRejected() ? std::optional<QString>(s->rejectedText()) : std::nullopt;
    m_messages.follow(s->messagesOf(m_threadId), s->pendingFor(m_threadId), s->holdReason(), rejected, QDateTime::currentDateTime());
}

void ConversationPage::scrollLater()
{
    // After the list has taken the new items.
    QMetaObject::invokeMethod(this, &ConversationPage::scrollToEnd, Qt::QueuedConnection);
}

ConversationPage::~ConversationPage()
{
    if (SupportFacade* s = SupportFacade::instance(); s && m_polling) s->stopActivePolling();
}

void ConversationPage::setThreadId(const QString& id)
{
    // Setting the same id again must not empty the visible messages, so it ends here.
    if (id == m_threadId) return;
    m_threadId = id;
    m_messages.clear();
    followChat();
    emit changed();
}

void ConversationPage::setError(std::optional<QString> text)
{
    m_errorText = text.value_or(QString());
    emit changed();
}

QString ConversationPage::title() const
{
    const auto t = support().thread(m_threadId);
    // A thread the facade does not know and one with an empty subject both get the general title.
    return t && !t->subject.isEmpty() ? t->subject : QStringLiteral("Поддержка");
}

bool ConversationPage::resolved() const
{
    const auto t = support().thread(m_threadId);
    return t && t->resolved();
}

bool ConversationPage::hasMoreBefore() const { return support().hasMoreBefore(m_threadId); }

void ConversationPage::open()
{
    // Old temporary files are cleared on each opening. This is housekeeping, so a failure is noted
    // and the thread is opened all the same.
    try {
        sweepTemporaryFiles(QDir::tempPath(), QDateTime::currentDateTimeUtc());
    } catch (...) {
        swallowed(QStringLiteral("поддержка: уборка временных файлов"), std::current_exception());
    }
    m_opening.openThread(m_threadId);
}

// Polls the thread once when the application comes back to the foreground, without waiting for the
// next regular poll. A page with no thread id yet has nothing to fetch.
void ConversationPage::resumed()
{
    if (m_threadId.isEmpty()) return;
    startDetached(support().pollThread(m_threadId), QStringLiteral("поддержка: обновление обращения"));
}

bool ConversationPage::canSend(const QString& text) const
{
    // Here the text is trimmed, so "  " alone cannot be sent, but it can with an attachment.
    return !support().busy() && (!text.trimmed().isEmpty() || m_attachments.count() > 0);
}

void ConversationPage::send(const QString& text)
{
    if (support().busy()) return;
    setError(std::nullopt);
    // The lambda has no captures on purpose: it is a local that dies when send() returns, while
    // the coroutine runs on. Parameters are copied into the coroutine's frame and stay valid.
    auto job = [](QPointer<ConversationPage> self, QString id, QString text, QStringList ids) -> QCoro::Task<> {
        try {
            co_await support().reply(id, text, ids);
            if (!self) co_return;
            // Cleared only after the reply has gone through. A refusal jumps to the catch and
            // leaves the attachments in place for another try.
            self->m_attachments.clear();
            emit self->sent();
            self->scrollLater();
        } catch (const SupportChatException& e) {
            if (self) self->setError(e.message());
        }
    };
    startDetached(job(QPointer<ConversationPage>(this), m_threadId, text, m_attachments.ids()), QStringLiteral("поддержка: ответ"));
}

void ConversationPage::loadOlder() { m_older.loadOlder(m_threadId); }

void ConversationPage::runAction(const QString& actionId)
{
    setError(std::nullopt);
    if (actionId == QStringLiteral("run_scan")) {
        startScan();
        return;
    }
    // The ids come with the chat's messages, so one this build does not handle is answered with a
    // request to update the application. Handle a new action before this check.
    if (actionId != QStringLiteral("resolved") && actionId != QStringLiteral("not_resolved")) {
        setError(QStringLiteral("Эта кнопка требует более новой версии приложения."));
        return;
    }
    auto job = [](QPointer<ConversationPage> self, QString id, bool resolved) -> QCoro::Task<> {
        try {
            co_await support().confirmResolution(id, resolved);
        } catch (const SupportChatException& e) {
            if (self) self->setError(e.message());
        }
    };
    // Only two ids get this far, so the comparison gives true for "resolved" and false for
    // "not_resolved".
    startDetached(job(QPointer<ConversationPage>(this), m_threadId, actionId == QStringLiteral("resolved")),
                  QStringLiteral("поддержка: ответ о решении"));
}

void ConversationPage::startScan()
{
    if (scanning()) return;
    if (support().vpnConnected()) {
        startCheck(false);
        return;
    }
    emit askVpnOff();
}

void ConversationPage::answerVpnOff(const QString& answer)
{
    // Checked again because a scan may have started while the question was open. "network" runs
    // the check without connecting, "connect" connects first, and any other answer does nothing.
    if (scanning()) return;
    if (answer == QStringLiteral("network")) startCheck(false);
    else if (answer == QStringLiteral("connect")) startCheck(true);
}

void ConversationPage::startCheck(bool connectFirst)
{
    m_errorText.clear();
    emit changed();
    m_check.sendSelfCheck(m_threadId, connectFirst);
}

void ConversationPage::openAttachment(const QString& messageId, int attachmentIndex)
{
    for (const SupportMessage& m : support().messagesOf(m_threadId)) {
        if (m.id != messageId) continue;
        // An index out of range ends the call without an error, as does a message id that is not
        // found.
        if (attachmentIndex < 0 || attachmentIndex >= m.attachments.size()) return;
        setError(std::nullopt);
        // The coroutine takes the attachment by value, so it keeps its own copy if the thread's
        // messages change while it waits.
        startDetached(_openAttachment(m.attachments.at(attachmentIndex)), QStringLiteral("поддержка: вложение"));
        return;
    }
}

QString ConversationPage::extensionFor(const SupportAttachment& a)
{
    QString ext;
    if (a.mime == QStringLiteral("application/pdf")) {
        ext = QStringLiteral("pdf");
    } else {
        const qsizetype slash = a.mime.indexOf(QLatin1Char('/'));
        // Takes the part after the first slash up to any further one, in lower case: "image/PNG"
        // gives "png". A mime without a slash gives "bin".
        ext = slash < 0 ? QStringLiteral("bin") : a.mime.mid(slash + 1).section(QLatin1Char('/'), 0, 0).toLower();
    }
    // Only the kinds the chat service saves under their own extension; anything else is "bin".
    SupportAttachment probe = a;
    // The candidate is put into a made-up name and run through the chat service's own naming rule.
    // The result is read from the name that comes back, so the raw mime text does not reach the
    // path.
    probe.name = QStringLiteral("x.") + ext;
    const auto name = SupportChatService::attachmentFileName(probe);
    return name ? name->section(QLatin1Char('.'), -1) : QStringLiteral("bin");
}

void ConversationPage::loadPreview(const QString& messageId, int attachmentIndex)
{
    for (const SupportMessage& m : support().messagesOf(m_threadId)) {
        if (m.id != messageId) continue;
        if (attachmentIndex < 0 || attachmentIndex >= m.attachments.size()) return;
        const SupportAttachment& a = m.attachments.at(attachmentIndex);
        if (!a.mime.startsWith(QStringLiteral("image/")) || m_previewsAsked.contains(a.id)) return;
        // Marked before the download starts, so repeated calls from the same bubble cause one
        // download. The mark is not removed on failure, so a failed picture is not tried again
        // while this page lives.
        m_previewsAsked.insert(a.id);
        startDetached(_loadPreview(a), QStringLiteral("поддержка: картинка вложения"));
        return;
    }
}

// Uses only static members of the page, so it can finish after the page is gone; keep it that way,
// as it has no QPointer check. The path depends on the id and extension alone, so a preview and a
// later opening of the same attachment share one file.
QCoro::Task<QString> ConversationPage::saveAttachment(SupportAttachment a)
{
    // The id must be one the chat service would save a file under.
    if (!SupportChatService::attachmentFileName(a)) throw SupportChatException(kOpenFailed, false);
    const QByteArray bytes = co_await support().downloadAttachment(a);
    const QString path = QDir(QDir::tempPath()).filePath(kTempPrefix + a.id + QLatin1Char('.') + extensionFor(a));
    // QSaveFile writes aside and puts the file in place on commit, so a failed write leaves no
    // half-written file under the final name.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) throw SupportChatException(kOpenFailed, false);
    // Set before the commit, so the file is readable by its owner only from the moment it appears
    // under its final name.
    out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!out.commit()) throw SupportChatException(kOpenFailed, false);
    co_return path;
}

QCoro::Task<> ConversationPage::_loadPreview(SupportAttachment a)
{
    QPointer<ConversationPage> self(this);
    QString url;
    try {
        url = QUrl::fromLocalFile(co_await saveAttachment(a)).toString();
    } catch (const SupportChatException&) {
        // Not shown as an error: the bubble keeps the icon and the name, and a tap still opens.
    } catch (...) {
        swallowed(QStringLiteral("поддержка: картинка вложения"), std::current_exception());
    }
    if (!self) co_return;
    // An entry is stored after a failure too, with an empty URL, which tells QML that the attempt
    // is over.
    m_previews.insert(a.id, url);
    emit previewsChanged();
}

QCoro::Task<> ConversationPage::_openAttachment(SupportAttachment a)
{
    QPointer<ConversationPage> self(this);
    try {
        // A video is opened by its play link and is not downloaded to a temporary file; everything
        // else is saved first and then opened locally.
        if (a.isVideo()) {
            const QString link = co_await support().attachmentPlayLink(a);
            support().openExternal(link);
            co_return;
        }
        const QString path = co_await saveAttachment(a);
        if (!support().openExternal(QUrl::fromLocalFile(path).toString())) throw SupportChatException(kOpenFailed, false);
    } catch (const SupportChatException& e) {
        // The page is needed only to show an error. Without it the attachment may still open, and
        // a failure goes unshown.
        if (self) self->setError(e.message());
    }
}

int ConversationPage::sweepTemporaryFiles(const QString& folder, const QDateTime& nowUtc)
{
    const QDir dir(folder);
    if (!dir.exists()) throw std::runtime_error("no temporary folder");
    int removed = 0;
    // Hidden files are included, symbolic links and subfolders are left out.
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo& f : files) {
        // The prefix may stand anywhere in the name, not just at its start.
        if (!f.fileName().contains(kTempPrefix)) continue;
        // With the limit of 21600 seconds, a file 21599 seconds old stays and one of 21600 goes. A
        // modification time in the future gives a negative age, so that file stays too.
        if (f.lastModified().toUTC().secsTo(nowUtc) < kTempMaxAgeSeconds) continue;
        // A file that cannot be removed is not counted and does not stop the sweep.
        if (QFile::remove(f.absoluteFilePath())) ++removed;
    }
    return removed;
}
