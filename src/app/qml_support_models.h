#pragma once
// The support chat's lists as the screens show them: the conversations, the queued new
// conversations, and one conversation's messages with its queued replies. Each list follows
// the Support singleton's state and changes only the rows that changed (inserted, removed,
// moved or updated in place, never reset), so a list view keeps its delegates and its place.
#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QVariantMap>
#include <optional>

#include "list_model.h"
#include "support/support_outbox.h"
#include "support/support_records.h"

// A list of keyed rows: a row keeps its key while it shows the same thing; its values are
// read by role name.
class SupportRowsModel : public ListModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    struct Row {
        QString key;
        QVariantMap values;
        bool operator==(const Row&) const = default;
    };

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;
    const QList<Row>& rows() const { return m_rows; }
    // The row's value of one role; null outside the list.
    QVariant value(int row, const QByteArray& role) const;

protected:
    explicit SupportRowsModel(QList<QByteArray> roles, QObject* parent = nullptr);
    // Makes the rows the fresh ones: rows whose key is gone are removed, new keys are
    // inserted (a run of them at once), rows that moved are moved and changed rows updated.
    void sync(const QList<Row>& fresh);

private:
    // The usual change, a run of new rows (or none) between rows that stay, made without
    // hashing every key; false when the change is another one.
    bool syncRun(const QList<Row>& fresh);

    QList<QByteArray> m_roles;
    QList<Row> m_rows;
    QSet<QString> m_keys; // of m_rows
};

// Roles: threadId, title, subtitle, resolved, unread, badge ("" for none).
class SupportThreadsModel : public SupportRowsModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    explicit SupportThreadsModel(QObject* parent = nullptr);
    void follow(const QList<SupportThread>& threads, const QDateTime& nowLocal);
};

// The queued new conversations, oldest first. Roles: title, caption.
class SupportPendingThreadsModel : public SupportRowsModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    explicit SupportPendingThreadsModel(QObject* parent = nullptr);
    void follow(const QList<SupportOutboxItem>& outbox, const std::optional<QString>& holdReason);
};

// One conversation: its messages, oldest first, then its queued replies. Roles: kind
// ("message" or "pending"), messageId, agent, text, time, actions ([{id, title}]),
// attachments ([{index, id, kind "image"/"video"/"file", name, label}]), caption (a queued
// reply's). A queued reply that was sent stays in its row as a message until the
// conversation's next messages bring it, and then that row is updated in place.
class SupportMessagesModel : public SupportRowsModel {
    Q_OBJECT
    QML_ANONYMOUS
public:
    explicit SupportMessagesModel(QObject* parent = nullptr);
    // rejectedText: the text of the message the backend last refused from the queue.
    void follow(const QList<SupportMessage>& messages, const QList<SupportOutboxItem>& pending,
                const std::optional<QString>& holdReason, const std::optional<QString>& rejectedText,
                const QDateTime& nowLocal);
    void clear();

private:
    // The keys of the messages the last follow saw, to tell when new messages came.
    QList<QString> m_seenMessages;
    // A sent reply's message keeps the row its queued form had: message key -> row key.
    QHash<QString, QString> m_aliases;
    // A queued reply's row key -> the key of the last message shown when it was queued.
    QHash<QString, QString> m_queuedAfter;
    // The rows made for the messages, by message id, kept while the message, the day and
    // the local time's offset stay the same: a page of older messages makes only its own rows.
    struct Made {
        SupportMessage message;
        QString key;
        QVariantMap values;
    };
    QHash<QString, Made> m_made;
    QDate m_madeOn;
    int m_madeAtOffset = 0; // seconds from UTC
};
