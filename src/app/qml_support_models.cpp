#include "qml_support_models.h"

#include <QSet>

#include "qml_support.h"

// Keyed rows

SupportRowsModel::SupportRowsModel(QList<QByteArray> roles, QObject* parent) : ListModel(parent), m_roles(std::move(roles)) {}

int SupportRowsModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(m_rows.size()); }

QVariant SupportRowsModel::data(const QModelIndex& index, int role) const
{
    const int column = role - Qt::UserRole;
    if (!index.isValid() || index.row() >= m_rows.size() || column < 0 || column >= m_roles.size()) return {};
    return m_rows.at(index.row()).values.value(QString::fromLatin1(m_roles.at(column)));
}

QHash<int, QByteArray> SupportRowsModel::roleNames() const
{
    QHash<int, QByteArray> names;
    for (int i = 0; i < m_roles.size(); ++i) names.insert(Qt::UserRole + i, m_roles.at(i));
    return names;
}

QVariant SupportRowsModel::value(int row, const QByteArray& role) const
{
    if (row < 0 || row >= m_rows.size()) return {};
    return m_rows.at(row).values.value(QString::fromLatin1(role));
}

void SupportRowsModel::sync(const QList<Row>& given)
{
    // A key the list repeats names the repeat as a row of its own.
    QList<Row> fresh = given;
    QHash<QString, int> seen;
    for (Row& r : fresh) {
        const int n = seen[r.key]++;
        if (n > 0) r.key += QStringLiteral("\x1f%1").arg(n);
    }
    QSet<QString> freshKeys;
    for (const Row& r : fresh) freshKeys.insert(r.key);

    // Rows that are gone, a run at a time from the end.
    for (int i = int(m_rows.size()) - 1; i >= 0;) {
        if (freshKeys.contains(m_rows.at(i).key)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !freshKeys.contains(m_rows.at(first - 1).key)) --first;
        beginRemoveRows({}, first, i);
        m_rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }

    QSet<QString> present;
    for (const Row& r : m_rows) present.insert(r.key);
    const auto update = [this](int i, const Row& want) {
        if (m_rows.at(i).values == want.values) return;
        m_rows[i].values = want.values;
        emit dataChanged(index(i), index(i));
    };
    for (int i = 0; i < fresh.size(); ++i) {
        const Row& want = fresh.at(i);
        if (i < m_rows.size() && m_rows.at(i).key == want.key) {
            update(i, want);
            continue;
        }
        if (!present.contains(want.key)) {
            int last = i;
            while (last + 1 < fresh.size() && !present.contains(fresh.at(last + 1).key)) ++last;
            beginInsertRows({}, i, last);
            for (int k = i; k <= last; ++k) {
                m_rows.insert(k, fresh.at(k));
                present.insert(fresh.at(k).key);
            }
            endInsertRows();
            i = last;
            continue;
        }
        // The row is further down: it moves up to here.
        int from = i + 1;
        while (m_rows.at(from).key != want.key) ++from;
        beginMoveRows({}, from, from, {}, i);
        m_rows.move(from, i);
        endMoveRows();
        update(i, want);
    }
}

// The conversations

SupportThreadsModel::SupportThreadsModel(QObject* parent)
    : SupportRowsModel({"threadId", "title", "subtitle", "resolved", "unread", "badge"}, parent)
{
}

void SupportThreadsModel::follow(const QList<SupportThread>& threads, const QDateTime& nowLocal)
{
    QList<Row> fresh;
    for (const SupportThread& t : threads) {
        QStringList parts;
        if (t.resolved()) parts << QStringLiteral("Закрыто");
        if (t.lastMessageAt) parts << SupportFacade::formatSupportTime(t.lastMessageAt->toLocalTime(), nowLocal);
        QString badge;
        if (t.unread >= 10) badge = QStringLiteral("9+");
        else if (t.unread >= 1) badge = QString::number(t.unread);
        fresh.append(Row{t.threadId,
                         {{"threadId", t.threadId},
                          {"title", t.subject.isEmpty() ? QStringLiteral("Обращение") : t.subject},
                          {"subtitle", parts.join(QStringLiteral(" · "))},
                          {"resolved", t.resolved()},
                          {"unread", t.unread},
                          {"badge", badge}}});
    }
    sync(fresh);
}

SupportPendingThreadsModel::SupportPendingThreadsModel(QObject* parent) : SupportRowsModel({"title", "caption"}, parent) {}

void SupportPendingThreadsModel::follow(const QList<SupportOutboxItem>& outbox, const std::optional<QString>& holdReason)
{
    QList<Row> fresh;
    for (const SupportOutboxItem& item : outbox) {
        if (!item.isNewThread()) continue;
        const QString subject = item.subject.value_or(QString());
        fresh.append(Row{item.clientMessageId,
                         {{"title", subject.isEmpty() ? item.text : subject}, {"caption", SupportFacade::pendingCaption(holdReason)}}});
    }
    sync(fresh);
}

// One conversation

namespace {

const QString kMessageKey = QStringLiteral("m:");
const QString kPendingKey = QStringLiteral("p:");

QVariantMap messageValues(const SupportMessage& m, const QDateTime& now)
{
    QVariantList actions;
    for (const SupportAction& a : m.actions) actions.append(QVariantMap{{"id", a.id}, {"title", a.title}});
    QVariantList attachments;
    int index = 0;
    for (const SupportAttachment& a : m.attachments) {
        QString kind = QStringLiteral("file");
        QString name = a.name;
        QString label;
        if (a.mime.startsWith(QStringLiteral("image/"))) {
            kind = QStringLiteral("image");
            if (name.isEmpty()) name = QStringLiteral("изображение");
        } else if (a.isVideo()) {
            kind = QStringLiteral("video");
            label = QStringLiteral("Смотреть · ") + SupportFacade::sizeLabel(a.size);
        } else {
            label = (name.isEmpty() ? QStringLiteral("документ") : name) + QStringLiteral(" · ") + SupportFacade::sizeLabel(a.size);
        }
        attachments.append(QVariantMap{{"index", index++}, {"id", a.id}, {"kind", kind}, {"name", name}, {"label", label}});
    }
    return {{"kind", QStringLiteral("message")},
            {"messageId", m.id},
            {"agent", m.fromAgent()},
            {"text", m.text},
            {"time", m.createdAt ? SupportFacade::formatSupportTime(m.createdAt->toLocalTime(), now) : QString()},
            {"actions", actions},
            {"attachments", attachments},
            {"caption", QString()}};
}

// A queued reply; once sent and until its message comes, the same text as the person's message.
QVariantMap pendingValues(const QString& text, const std::optional<QString>& caption)
{
    return {{"kind", caption ? QStringLiteral("pending") : QStringLiteral("message")},
            {"messageId", QString()},
            {"agent", false},
            {"text", text},
            {"time", QString()},
            {"actions", QVariantList()},
            {"attachments", QVariantList()},
            {"caption", caption.value_or(QString())}};
}

}

SupportMessagesModel::SupportMessagesModel(QObject* parent)
    : SupportRowsModel({"kind", "messageId", "agent", "text", "time", "actions", "attachments", "caption"}, parent)
{
}

void SupportMessagesModel::clear()
{
    m_seenMessages.clear();
    m_aliases.clear();
    m_queuedAfter.clear();
    sync({});
}

void SupportMessagesModel::follow(const QList<SupportMessage>& messages, const QList<SupportOutboxItem>& pending,
                                  const std::optional<QString>& holdReason, const std::optional<QString>& rejectedText,
                                  const QDateTime& nowLocal)
{
    QList<Row> fresh;
    QList<QString> keys;
    QHash<QString, QString> aliases; // of the messages still there
    for (const SupportMessage& m : messages) {
        const QString key = kMessageKey + m.id;
        keys.append(key);
        const QString rowKey = m_aliases.value(key, key);
        if (rowKey != key) aliases.insert(key, rowKey);
        fresh.append(Row{rowKey, messageValues(m, nowLocal)});
    }
    m_aliases = aliases;
    QSet<QString> aliased;
    for (const QString& rowKey : std::as_const(m_aliases)) aliased.insert(rowKey);
    // The messages that came after the last one seen before: where a sent reply shows up.
    const QSet<QString> seen(m_seenMessages.cbegin(), m_seenMessages.cend());
    int newerFrom = 0;
    for (int i = 0; i < keys.size(); ++i)
        if (seen.contains(keys.at(i))) newerFrom = i + 1;
    QSet<QString> queued;
    for (const SupportOutboxItem& item : pending) queued.insert(kPendingKey + item.clientMessageId);

    // The rows of queued replies that left the queue: refused ones go; a sent one becomes
    // the message that came for it (in place when it comes now), or waits for it as long
    // as no newer message came without it.
    QSet<QString> shown;
    for (const Row& r : rows()) shown.insert(r.key);
    QList<Row> waiting;
    QSet<int> claimed;
    for (const Row& old : rows()) {
        if (!old.key.startsWith(kPendingKey) || queued.contains(old.key) || aliased.contains(old.key)) continue;
        const QString text = old.values.value(QStringLiteral("text")).toString();
        const bool refused = rejectedText && *rejectedText == text && old.values.value(QStringLiteral("kind")) == QLatin1String("pending");
        if (refused || messages.isEmpty()) continue;
        const qsizetype after = keys.indexOf(m_queuedAfter.value(old.key));
        int match = -1;
        for (int i = int(after) + 1; i < messages.size() && match < 0; ++i)
            if (!claimed.contains(i) && !aliases.contains(keys.at(i)) && !messages.at(i).fromAgent() && messages.at(i).text == text)
                match = i;
        if (match >= 0) {
            claimed.insert(match);
            if (shown.contains(keys.at(match))) continue; // its message has a row already
            fresh[match].key = old.key;
            m_aliases.insert(keys.at(match), old.key);
        } else if (newerFrom >= messages.size()) {
            waiting.append(Row{old.key, pendingValues(text, std::nullopt)});
        }
    }
    fresh += waiting;
    for (const SupportOutboxItem& item : pending)
        fresh.append(Row{kPendingKey + item.clientMessageId, pendingValues(item.text, SupportFacade::pendingCaption(holdReason))});
    // Where each queued reply's message will come: after the messages shown when it was queued.
    QHash<QString, QString> queuedAfter;
    for (const Row& r : fresh) {
        if (!r.key.startsWith(kPendingKey) || m_aliases.key(r.key).size() > 0) continue;
        queuedAfter.insert(r.key, m_queuedAfter.value(r.key, keys.isEmpty() ? QString() : keys.last()));
    }
    m_queuedAfter = queuedAfter;
    m_seenMessages = keys;
    sync(fresh);
}
