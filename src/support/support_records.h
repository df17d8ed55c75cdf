#pragma once
// The records of the support chat (threads, messages, attachments, actions) as the backend
// sends them, the merge of message pages, the chat's one error and its texts, and the rule
// that tells a request that never reached the backend.
#include <QDateTime>
#include <QList>
#include <QString>
#include <exception>
#include <optional>

#include "net/http_error.h"
#include "core/json.h"

struct SupportAction {
    QString id;
    QString title;
    static std::optional<SupportAction> fromJson(const Json& json);
    bool operator==(const SupportAction&) const = default;
};

struct SupportAttachment {
    QString id;
    QString mime;
    qint64 size = 0;
    QString name;
    QString url; // absolute, or relative to the backend base
    bool isVideo() const { return mime.startsWith(QLatin1String("video/")); }
    static std::optional<SupportAttachment> fromJson(const Json& json);
    bool operator==(const SupportAttachment&) const = default;
};

struct SupportMessage {
    QString id;
    QString author = QStringLiteral("user");
    QString text;
    std::optional<QDateTime> createdAt; // local time
    QList<SupportAction> actions;
    QList<SupportAttachment> attachments;
    bool fromAgent() const { return author == QLatin1String("agent"); }
    static std::optional<SupportMessage> fromJson(const Json& json);
    bool operator==(const SupportMessage&) const = default;
};

struct SupportThread {
    QString threadId;
    QString subject;
    std::optional<QDateTime> lastMessageAt; // local time
    qint64 unread = 0;
    QString status = QStringLiteral("open");
    bool resolved() const { return status == QLatin1String("resolved"); }
    static std::optional<SupportThread> fromJson(const Json& json);
    // The backend's form, read back by fromJson.
    Json toJson() const;
};

// The last thread list the backend gave one person, kept for a start without a connection:
// {"owner": user id, "threads": [thread, ...]}.
struct SupportThreadCache {
    qint64 owner = 0;
    QList<SupportThread> threads;
    // None for an absent, empty or unreadable text (unreadable text is reported through swallowed).
    static std::optional<SupportThreadCache> decode(const std::optional<QString>& text);
    QString encode() const;
};

// The items of a JSON list that parse; anything but a list gives none.
QList<SupportThread> supportThreadsOf(const Json& list);
QList<SupportMessage> supportMessagesOf(const Json& list);

// The path below the backend base of a thread's resource, "/api/support/threads/<id>/<tail>",
// and of an attachment's, "/api/support/attachments/<id>/<tail>": the id is one escaped path
// segment. None for an id that cannot be one ("", "." or "..").
std::optional<QString> supportThreadPath(const QString& threadId, const QString& tail);
std::optional<QString> supportAttachmentPath(const QString& attachmentId, const QString& tail);

// Ids compare as integers when both are decimal integers, else as texts.
bool supportIdLess(const QString& a, const QString& b);
// The union by id (a fresh message replaces a cached one), ascending by id.
QList<SupportMessage> mergeMessages(QList<SupportMessage> existing, const QList<SupportMessage>& fresh);
qint64 sumUnread(const QList<SupportThread>& threads);

// An integer as is, another number truncated, else the text as a decimal integer, else 0.
qint64 supportToInt(const Json& value);
// The first letter upper-cased.
QString capitalizedFirst(const QString& text);
// "N с" up to 59 s, else the minutes rounded to the nearest whole + " мин".
QString supportWaitText(qint64 seconds);

// The one error of the support chat: a text for the user and whether trying again can help.
class SupportChatException : public std::exception {
public:
    SupportChatException(QString message, bool retryable);
    const QString& message() const { return m_message; }
    bool retryable() const { return m_retryable; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    bool m_retryable;
    QByteArray m_what;
};

// The user's text for a refused answer (status and body).
QString humanErrorFor(int status, const Json& body);
// The answer's body: its decoded JSON, else its bytes read as JSON, else null.
Json supportBodyOf(const HttpResponse& response);

// Whether a failed request never reached the backend (and may be sent again later).
bool supportUndelivered(const HttpError& error);
bool supportUndelivered(const std::exception_ptr& error);

namespace supportText {
inline const QString signIn = QStringLiteral("Войдите в аккаунт.");
inline const QString noConnectionMinute = QStringLiteral("Нет связи с сервером. Попробуйте ещё раз через минуту.");
inline const QString notSentMinute =
    QStringLiteral("Нет связи с сервером. Сообщение не отправлено — попробуйте ещё раз через минуту.");
inline const QString emptyMessage = QStringLiteral("Напишите текст сообщения.");
inline const QString tooManyFiles = QStringLiteral("Не больше 5 файлов в одном сообщении.");
inline const QString filesTooHeavy = QStringLiteral("Вместе файлы весят больше 25 МБ. Отправьте часть отдельным сообщением.");
}
