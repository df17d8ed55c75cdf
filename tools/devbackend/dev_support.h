#pragma once
// State of the support routes that tests read and steer: threads with their messages,
// uploaded attachments, and scripted answers. Reach it with DevSupport::of(backend).
//
// Message ids are decimal texts from one counter, ascending in every thread. A message or
// thread sent again with a client_message_id already seen from that account is not
// stored twice; the first answer is repeated.
#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <optional>

#include "dev_backend.h"
#include "core/json.h"

class DevSupport : public QObject {
    Q_OBJECT
public:
    struct Message {
        qint64 id = 0;
        QString author = QStringLiteral("user");
        QString text;
        QString clientMessageId;
        QStringList attachmentIds;
        // When the backend took the message in, in UTC.
        QDateTime createdAt = QDateTime::currentDateTimeUtc();
    };
    struct Thread {
        QString id;
        qint64 owner = 0; // account id
        QString subject;
        QString status = QStringLiteral("open");
        qint64 unread = 0;
        Json context;
        QList<Message> messages;
    };
    struct Attachment {
        QString id;
        qint64 owner = 0;
        QString name;
        QString mime;
        QByteArray data;
    };
    // An answer given instead of the route's own, `times` times, to requests whose method
    // matches and whose path begins with pathPrefix.
    struct Script {
        QByteArray method;
        QString pathPrefix;
        int status = 503;
        Json body;
        HttpHeaders headers;
        int times = 1;
    };

    static DevSupport& of(DevBackend& backend);

    QList<Thread> threads;
    QMap<QString, Attachment> attachments;
    QList<Script> scripts;
    // The next n new threads or messages are stored, then answered 503 (a lost answer).
    int loseAnswers = 0;
    // An address served as the attachment "url" instead of the backend's own file path.
    std::optional<QString> attachmentUrlOverride;

    // Answers the next matching request with this status and body instead of the route.
    void refuseNext(const QByteArray& method, const QString& pathPrefix, int status, const Json& body = Json::object(),
                    const HttpHeaders& headers = {});
    Thread* thread(const QString& id);
    // A message from support staff in the thread; the thread counts it unread.
    qint64 addAgentMessage(const QString& threadId, const QString& text);
    // A thread with n user messages "m1".."mn" for the account.
    QString seedThread(qint64 owner, int messages, const QString& subject = QStringLiteral("seeded"));
    int messagesWithClientId(const QString& clientMessageId) const;
    void reset();

    qint64 nextMessageId() { return ++m_lastMessageId; }
    QString nextThreadId() { return QStringLiteral("t") + QString::number(++m_lastThreadId); }
    QString nextAttachmentId() { return QStringLiteral("a") + QString::number(++m_lastAttachmentId); }

private:
    explicit DevSupport(DevBackend& backend);
    qint64 m_lastMessageId = 0;
    qint64 m_lastThreadId = 0;
    qint64 m_lastAttachmentId = 0;
};
