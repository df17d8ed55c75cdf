#pragma once
// What the support screens see of the support chat: the threads, the queued messages and
// whether support can be reached, as display values, and the calls the screens' view
// models make (they throw SupportChatException with the user's text). The live subclass
// follows the chat service and the connection; the gallery and the tests provide a fake.
#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <optional>

#include "net/cancel_token.h"
#include "net/http_message.h"
#include "qml_support_models.h"
#include "support/support_outbox.h"
#include "support/support_chat_service.h"
#include "support/support_records.h"

class QQmlEngine;
class QJSEngine;

class SupportFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Support)
    QML_SINGLETON
    Q_PROPERTY(SupportThreadsModel* threads READ threadsModel CONSTANT)
    Q_PROPERTY(bool threadsLoaded READ threadsLoaded NOTIFY changed)
    Q_PROPERTY(bool unreachable READ unreachable NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(SupportPendingThreadsModel* pendingNewThreads READ pendingNewThreadsModel CONSTANT)
    Q_PROPERTY(bool outboxEmpty READ outboxEmpty NOTIFY changed)
    // The message the backend refused from the outbox: the reason and the refused text.
    Q_PROPERTY(bool hasRejected READ hasRejected NOTIFY changed)
    Q_PROPERTY(QString rejectedReason READ rejectedReason NOTIFY changed)
    Q_PROPERTY(QString rejectedText READ rejectedText NOTIFY changed)
    Q_PROPERTY(QString telegramUrl READ telegramUrl CONSTANT)
public:
    static SupportFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(SupportFacade* instance);
    static SupportFacade* instance();

    SupportThreadsModel* threadsModel() { return &m_threadsModel; }
    SupportPendingThreadsModel* pendingNewThreadsModel() { return &m_pendingModel; }
    bool threadsLoaded() const { return m_threadsLoaded; }
    bool unreachable() const { return m_unreachable; }
    bool busy() const { return m_busy; }
    bool outboxEmpty() const { return m_outbox.isEmpty(); }
    bool hasRejected() const { return m_lastRejected.has_value(); }
    QString rejectedReason() const { return m_lastRejected ? m_lastRejected->reason : QString(); }
    QString rejectedText() const { return m_lastRejected ? m_lastRejected->text : QString(); }
    QString telegramUrl() const { return QStringLiteral("https://t.me/trevalune_support"); }

    const QList<SupportThread>& threadList() const { return m_threads; }
    const QList<SupportOutboxItem>& outbox() const { return m_outbox; }
    const std::optional<QString>& holdReason() const { return m_holdReason; }
    std::optional<SupportThread> thread(const QString& threadId) const;

    // Calls of the list and the sheet.
    virtual QCoro::Task<> refreshThreads() = 0;
    virtual QCoro::Task<std::optional<QString>> createThread(QStringList attachmentIds, QString subject, QString text) = 0;
    // attached: what the message carries already; the upload applies the limits to it.
    virtual QCoro::Task<SupportAttachment> uploadAttachment(QString path, QString fileName, CancelToken cancel,
                                                            ProgressCallback onProgress,
                                                            QList<SupportAttachment> attached) = 0;
    virtual QCoro::Task<int> videosSentToday() = 0;
    virtual QCoro::Task<> noteVideoSent() = 0;
    virtual std::optional<qint64> videoDuration(const QString& path);
    enum class FileKind { document, video };
    // The native open-file dialog for one type group; empty when nothing was chosen.
    virtual QCoro::Task<QString> chooseFile(FileKind kind) = 0;
    static QString fileFilter(FileKind kind);

    // Calls of the conversation.
    virtual QCoro::Task<> openThread(QString threadId) = 0;
    virtual QCoro::Task<> pollThread(QString threadId) = 0;
    virtual QCoro::Task<> loadOlder(QString threadId) = 0;
    virtual QCoro::Task<> reply(QString threadId, QString text, QStringList attachmentIds) = 0;
    virtual QCoro::Task<> confirmResolution(QString threadId, bool resolved) = 0;
    virtual void startActivePolling(const QString& threadId) = 0;
    virtual void stopActivePolling() = 0;
    virtual QList<SupportMessage> messagesOf(const QString& threadId) const = 0;
    virtual QList<SupportOutboxItem> pendingFor(const QString& threadId) const = 0;
    virtual bool hasMoreBefore(const QString& threadId) const = 0;
    virtual QCoro::Task<QByteArray> downloadAttachment(SupportAttachment attachment) = 0;
    virtual QCoro::Task<QString> attachmentPlayLink(SupportAttachment attachment) = 0;

    // The self-check and the connection it reads.
    virtual bool vpnConnected() const = 0;
    virtual QCoro::Task<> connectVpn() = 0;
    virtual QCoro::Task<QString> runScan(bool connectedForCheck) = 0;

    Q_INVOKABLE virtual void reportBannerShown() = 0;
    Q_INVOKABLE virtual void reportTelegramOpened() = 0;
    // Hands an address or a local file to the outside application; false when refused.
    Q_INVOKABLE virtual bool openExternal(const QString& url);
    Q_INVOKABLE void openTelegram();

    // "09:05" today, else "04.03 09:05"; the year is never shown.
    static QString formatSupportTime(const QDateTime& local, const QDateTime& nowLocal);
    static QString pendingCaption(const std::optional<QString>& holdReason);
    Q_INVOKABLE static QString sizeLabel(qint64 bytes);

signals:
    void changed();

protected:
    explicit SupportFacade(QObject* parent = nullptr) : QObject(parent) {}
    // The state as the service holds it: the lists follow it, then changed is emitted.
    struct State {
        QList<SupportThread> threads;
        bool threadsLoaded = false;
        bool unreachable = false;
        bool busy = false;
        QList<SupportOutboxItem> outbox; // the signed-in user's
        std::optional<QString> holdReason;
        std::optional<SupportRejected> lastRejected;
    };
    void setState(const State& state);
    virtual QDateTime nowLocal() const { return QDateTime::currentDateTime(); }

private:
    QList<SupportThread> m_threads;
    bool m_threadsLoaded = false;
    bool m_unreachable = false;
    bool m_busy = false;
    QList<SupportOutboxItem> m_outbox;
    std::optional<QString> m_holdReason;
    std::optional<SupportRejected> m_lastRejected;
    SupportThreadsModel m_threadsModel{this};
    SupportPendingThreadsModel m_pendingModel{this};
};
