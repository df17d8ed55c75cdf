#pragma once
// One queued support message and the stored form of the queue:
// {"owner": user id or null, "items": [item, ...]}, oldest first.
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

struct SupportOutboxItem {
    QString clientMessageId;         // UUID v4, the same on every attempt
    std::optional<QString> threadId; // none: the message opens a new thread
    std::optional<QString> subject;
    QString text;
    QStringList attachmentIds;
    QDateTime queuedAt;
    std::optional<Json> context;

    bool isNewThread() const { return !threadId.has_value(); }

    Json toJson() const;
    static std::optional<SupportOutboxItem> fromJson(const Json& json);

    // The queue of a stored text; an absent, empty or unreadable text gives an empty queue
    // (unreadable text is reported through swallowed).
    static QList<SupportOutboxItem> decodeAll(const std::optional<QString>& text);
    // The owner of a stored text, none unless "owner" is a number.
    static std::optional<qint64> ownerOf(const std::optional<QString>& text);
    // The stored form; the owner is written as null for an empty queue.
    static QString encodeAll(const QList<SupportOutboxItem>& items, std::optional<qint64> owner);
};

// The JSON body of a new thread or of a reply.
Json supportNewThreadBody(const QString& subject, const QString& text, const QString& clientMessageId,
                          const QStringList& attachmentIds, const Json& context);
Json supportReplyBody(const QString& text, const QString& clientMessageId, const QStringList& attachmentIds);

// Why the queue waits, with the warning about a queue that could not be stored.
std::optional<QString> supportHoldReasonText(const std::optional<QString>& holdReason, bool saveFailed, bool queueEmpty);
