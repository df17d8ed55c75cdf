#pragma once
// The client of the in-app support chat: the signed-in person's threads and their
// messages, paging and polling, whether the backend can be reached (with the recovery
// events of the fallback path), the persistent outbox of messages that could not be sent,
// and attachments with the video rules.
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "account/auth_service.h"
#include "backend/backend_call.h"
#include "net/http_client.h"
#include "privacy/recovery_tracker.h"
#include "storage/storage_service.h"
#include "support/support_outbox.h"
#include "support/support_records.h"
#include "support/support_video.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"

struct SupportRejected {
    QString reason; // the user's text
    QString text;   // the message that was refused
};

struct SupportChatOptions {
    QList<QSslCertificate> extraCaCertificates; // trusted in place of the system roots (see TrustStore)
    QString downloadDir;                        // where opened attachments go; the temporary folder when empty
    // Keeps the last thread list for a start without a connection; none: it is not kept.
    SupportThreadsStore* threadsStore = nullptr;
};

class SupportChatService : public Observable {
    Q_OBJECT
public:
    using ContextProvider = std::function<Json()>;
    using RecoverySink = std::function<void(const Json& props)>;

    static constexpr qint64 kThreadListPollMs = 180000;
    static constexpr qint64 kActivePollMs = 25000;
    static constexpr qint64 kOutboxRetryMs = 30000;
    static constexpr int kMaxTextChars = 4000;

    SupportChatService(BackendHost& host, AuthService& auth, ContextProvider contextProvider, RecoverySink onRecoveryEvent,
                       SupportOutboxStore& outboxStore, std::function<bool()> tunnelUp, SupportVideoDayStore& videoDayStore,
                       Clock& clock = Clock::system(), SupportChatOptions options = {}, QObject* parent = nullptr);
    ~SupportChatService() override;

    // State read by screens.
    const QList<SupportThread>& threads() const { return m_threads; }
    bool threadsLoaded() const { return m_threadsLoaded; }
    bool busy() const { return m_busy; }
    bool unreachable() const { return m_unreachable; }
    const std::optional<QDateTime>& unreachableSince() const { return m_unreachableSince; }
    qint64 unreadTotal() const { return sumUnread(m_threads); }
    QList<SupportMessage> messagesOf(const QString& threadId) const { return m_messages.value(threadId); }
    bool hasMoreBefore(const QString& threadId) const { return m_hasMore.value(threadId, false); }
    std::optional<QString> activeThreadId() const { return m_activeThreadId; }
    HttpClient& client() { return *m_client; }

    // Threads and messages.
    QCoro::Task<> refreshThreads(bool quiet = false);
    QCoro::Task<> openThread(QString threadId);
    QCoro::Task<> pollThread(QString threadId);
    QCoro::Task<> loadOlder(QString threadId);
    QCoro::Task<> confirmResolution(QString threadId, bool resolved);
    void startBackgroundPolling();
    void startActivePolling(const QString& threadId);
    void stopActivePolling();

    // Reachability and the fallback path's events.
    void reportBannerShown();
    void reportTelegramOpened();

    // Sending and the outbox.
    QCoro::Task<std::optional<QString>> createThread(QStringList attachmentIds, QString subject, QString text);
    QCoro::Task<> reply(QString threadId, QString text, QStringList attachmentIds = {});
    QList<SupportOutboxItem> outbox() const;
    QList<SupportOutboxItem> pendingFor(const QString& threadId) const;
    QList<SupportOutboxItem> pendingNewThreads() const;
    std::optional<QString> outboxHoldReason() const;
    const std::optional<SupportRejected>& lastRejected() const { return m_lastRejected; }
    bool outboxSaveFailed() const { return m_outboxSaveFailed; }
    std::optional<qint64> outboxOwner() const { return m_outboxOwner; }
    bool outboxTimerActive() const { return m_outboxTimer && m_outboxTimer->isActive(); }
    // Loads what the store keeps: the last thread list (shown until the backend answers),
    // then the queue, which it claims and sends when it can.
    QCoro::Task<> loadOutbox();
    QCoro::Task<> flushOutbox();
    // Follows the account service; registered as its listener.
    void followAuth();
    void onAuthChanged(std::optional<SessionEndReason> reason, bool signedOut, std::optional<QString> token,
                       std::optional<qint64> userId);
    void forgetUser();

    // Attachments. The upload applies the composer's limits to the file and to the message's
    // attachments uploaded so far, then streams the file.
    QCoro::Task<SupportAttachment> uploadAttachment(QString path, QString fileName, CancelToken cancelToken = {},
                                                    ProgressCallback onProgress = {},
                                                    QList<SupportAttachment> messageAttachments = {});
    QCoro::Task<QByteArray> downloadAttachment(SupportAttachment attachment);
    // Downloads into the download folder under a name made from the id and an allowed
    // extension; gives the file's path.
    QCoro::Task<QString> saveAttachment(SupportAttachment attachment);
    QCoro::Task<QString> attachmentPlayLink(SupportAttachment attachment);
    QString attachmentUrl(const SupportAttachment& attachment) const;
    // The bearer header for an address: only https on a host of the backend ring gets it.
    HttpHeaders authHeadersFor(const QString& url) const;
    bool isOwnHost(const QString& url) const;

    // The video log.
    QCoro::Task<int> videosSentToday();
    QCoro::Task<> noteVideoSent();

    // The file name an attachment is saved under, or none when its id is unsafe.
    static std::optional<QString> attachmentFileName(const SupportAttachment& attachment);

private:
    struct Call {
        QByteArray method = "GET";
        QString path;
        QList<QPair<QString, QString>> query;
        std::optional<Json> body;
        // Refused at once (undelivered) while the host ring pauses after a failed round or
        // the system reports no network; otherwise the ring tries its hosts.
        bool holdWhileOffline = true;
    };
    QCoro::Task<HttpResponse> _send(Call call);
    QCoro::Task<HttpResponse> _get(QString path, QList<QPair<QString, QString>> query, bool holdWhileOffline = true);
    QCoro::Task<HttpResponse> _post(QString path, Json body, bool holdWhileOffline);
    [[noreturn]] static void _fail(const HttpResponse& response);
    void _answered();
    void _markReachable();
    void _markUnreachable();
    void _emit(RecoveryOutcome outcome, std::optional<QDateTime> startedAt, std::optional<qint64> waitMs);
    void _takeBackwardMeta(const QString& threadId, const Json& body, const QList<SupportMessage>& page);
    void _markReadLocally(const QString& threadId);
    Json _context() const;
    void _setBusy(bool busy);
    std::optional<QString> _token() const;
    std::optional<qint64> _userId() const;

    QString _checkLimits(const QString& text, const QStringList& attachmentIds) const;
    QCoro::Task<> _enqueue(SupportOutboxItem item);
    bool _outboxMine() const;
    QCoro::Task<> _saveOutbox();
    void _saveOutboxDetached();
    void _armOutboxTimer();
    void _startFlush();
    QCoro::Task<> _flushItems();
    bool _claimOutbox(bool flush);
    void _parkOutboxFor(std::optional<qint64> userId);
    void _forgetAllButQueue();
    void _dropQueue();
    QList<SupportOutboxItem> _mineOnly(const std::function<bool(const SupportOutboxItem&)>& keep) const;

    QCoro::Task<> _loadVideoDay();
    QCoro::Task<> _checkUploadLimits(QString path, QString fileName, qint64 size, QList<SupportAttachment> attached);

    QCoro::Task<> _loadStoredThreads();
    void _showStoredThreads();
    void _keepThreads();

    BackendHost& m_host;
    AuthService& m_auth;
    ContextProvider m_contextProvider;
    RecoverySink m_onRecoveryEvent;
    SupportOutboxStore& m_outboxStore;
    std::function<bool()> m_tunnelUp;
    SupportVideoDayStore& m_videoDayStore;
    Clock& m_clock;
    SupportChatOptions m_options;
    std::shared_ptr<HttpClient> m_client;     // identity headers, session guard
    std::shared_ptr<HttpClient> m_bareClient; // other hosts: no identity, no credentials
    std::unique_ptr<BackendCalls> m_calls;    // over m_client with the session's token

    QList<SupportThread> m_threads;
    bool m_threadsLoaded = false;
    bool m_busy = false;
    bool m_unreachable = false;
    std::optional<QDateTime> m_unreachableSince;
    bool m_bannerReported = false;
    QHash<QString, QList<SupportMessage>> m_messages;
    QHash<QString, QString> m_afterCursor;
    QHash<QString, QString> m_beforeCursor;
    QHash<QString, bool> m_hasMore;
    std::optional<QString> m_activeThreadId;
    std::unique_ptr<ClockTimer> m_threadListTimer;
    std::unique_ptr<ClockTimer> m_activeThreadTimer;
    quint64 m_personEpoch = 0; // a change of person makes answers of earlier requests stale

    QList<SupportOutboxItem> m_outboxItems;
    std::optional<qint64> m_outboxOwner;
    bool m_flushing = false;
    std::unique_ptr<ClockTimer> m_outboxTimer;
    std::optional<QString> m_holdReason;
    bool m_outboxSaveFailed = false;
    std::optional<SupportRejected> m_lastRejected;
    std::optional<QString> m_followedToken;
    std::optional<qint64> m_followedUserId;
    bool m_authSeen = false;
    bool m_startedSignedOut = false;
    bool m_mayAdoptOwnerless = false;

    std::optional<QString> m_videoLog;
    bool m_videoLogLoaded = false;

    std::optional<SupportThreadCache> m_threadCache; // the list last read from or written to the store
};
