#pragma once
// Fake of the Support singleton: threads and messages set as the backend sends them (read
// by the real parsers), queued items, calls counted by name, failures with their texts and
// holds chosen per test.
#include <QHash>
#include <QStringList>
#include <QVariantMap>

#include "qml_support.h"

class FakeSupport : public SupportFacade {
    Q_OBJECT
    Q_PROPERTY(QVariantMap calls MEMBER m_calls NOTIFY callsChanged)
    Q_PROPERTY(QVariantMap lastArgs MEMBER m_lastArgs NOTIFY callsChanged)
    // Call name -> the SupportChatException text it throws.
    Q_PROPERTY(QVariantMap failing MEMBER m_failing)
    // Calls wait for release() while this holds.
    Q_PROPERTY(bool hold MEMBER m_hold)
    // What createThread gives; empty: none (queued).
    Q_PROPERTY(QString createdId MEMBER m_createdId)
    Q_PROPERTY(bool vpnUp MEMBER m_vpnUp)
    Q_PROPERTY(QString digest MEMBER m_digest)
    // The video length videoDuration reads; -1: unknown.
    Q_PROPERTY(qint64 durationMs MEMBER m_durationMs)
    Q_PROPERTY(int videosToday MEMBER m_videosToday)
    // What the file dialog answers; empty: nothing chosen.
    Q_PROPERTY(QString chosenFile MEMBER m_chosenFile)
    // Addresses handed to the outside application, in order.
    Q_PROPERTY(QStringList opened MEMBER m_opened NOTIFY callsChanged)
public:
    FakeSupport() = default;
    void reset();
    Q_INVOKABLE int count(const QString& name) const { return m_calls.value(name).toInt(); }
    Q_INVOKABLE void release();
    // The list as JSON text of the backend's thread list; marks it loaded.
    Q_INVOKABLE void setThreadsJson(const QString& json);
    Q_INVOKABLE void setMessagesJson(const QString& threadId, const QString& json, bool hasMore = false);
    // The page loadOlder brings: merged into the thread's messages, which then have no more before.
    Q_INVOKABLE void setOlderJson(const QString& threadId, const QString& json);
    // A queued message; an empty thread id opens a new thread.
    Q_INVOKABLE void queue(const QString& threadId, const QString& subject, const QString& text);
    // The queued message at index leaves the queue, as when it was sent or refused.
    Q_INVOKABLE void unqueue(int index);
    Q_INVOKABLE void setFlags(bool loaded, bool unreachable, bool busy);
    Q_INVOKABLE void setHoldReason(const QString& reason);
    Q_INVOKABLE void setRejected(const QString& reason, const QString& text);
    // Answers with times relative to now, for the gallery.
    Q_INVOKABLE static QString sampleThreads();
    Q_INVOKABLE static QString sampleMessages();
    // A long conversation: count messages, the person's and the agent's in turn, a minute apart.
    Q_INVOKABLE static QString sampleManyMessages(int count);

    QCoro::Task<> refreshThreads() override;
    QCoro::Task<std::optional<QString>> createThread(QStringList attachmentIds, QString subject, QString text) override;
    QCoro::Task<SupportAttachment> uploadAttachment(QString path, QString fileName, CancelToken cancel,
                                                    ProgressCallback onProgress, QList<SupportAttachment> attached) override;
    QCoro::Task<int> videosSentToday() override;
    QCoro::Task<> noteVideoSent() override;
    std::optional<qint64> videoDuration(const QString& path) override;
    QCoro::Task<QString> chooseFile(FileKind kind) override;
    QCoro::Task<> openThread(QString threadId) override;
    QCoro::Task<> pollThread(QString threadId) override;
    QCoro::Task<> loadOlder(QString threadId) override;
    QCoro::Task<> reply(QString threadId, QString text, QStringList attachmentIds) override;
    QCoro::Task<> confirmResolution(QString threadId, bool resolved) override;
    void startActivePolling(const QString& threadId) override { note(QStringLiteral("startActivePolling"), threadId); }
    void stopActivePolling() override { note(QStringLiteral("stopActivePolling")); }
    QList<SupportMessage> messagesOf(const QString& threadId) const override { return m_messages.value(threadId); }
    QList<SupportOutboxItem> pendingFor(const QString& threadId) const override;
    bool hasMoreBefore(const QString& threadId) const override { return m_hasMore.value(threadId, false); }
    QCoro::Task<QByteArray> downloadAttachment(SupportAttachment attachment) override;
    QCoro::Task<QString> attachmentPlayLink(SupportAttachment attachment) override;
    bool vpnConnected() const override { return m_vpnUp; }
    QCoro::Task<> connectVpn() override;
    QCoro::Task<QString> runScan(bool connectedForCheck) override;
    void reportBannerShown() override { note(QStringLiteral("reportBannerShown")); }
    void reportTelegramOpened() override { note(QStringLiteral("reportTelegramOpened")); }
    bool openExternal(const QString& url) override;

signals:
    void callsChanged();
    void released();

private:
    void note(const QString& name, const QVariant& arg = {});
    // Counts the call, waits while held, throws the failing text.
    QCoro::Task<> enter(QString name, QVariant arg = {});
    void publish();

    State m_state;
    QHash<QString, QList<SupportMessage>> m_messages;
    QHash<QString, bool> m_hasMore;
    QHash<QString, QList<SupportMessage>> m_older;
    QVariantMap m_calls;
    QVariantMap m_lastArgs;
    QVariantMap m_failing;
    bool m_hold = false;
    int m_generation = 0;
    QString m_createdId;
    bool m_vpnUp = false;
    QString m_digest;
    qint64 m_durationMs = 30000;
    int m_videosToday = 0;
    QStringList m_opened;
    QString m_chosenFile;
    int m_uploads = 0;
};
