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

bool SupportRowsModel::syncRun(const QList<Row>& fresh)
{
    const qsizetype had = m_rows.size(), want = fresh.size();
    if (want < had) return false;
    qsizetype before = 0;
    while (before < had && m_rows.at(before).key == fresh.at(before).key) ++before;
    qsizetype after = 0;
    while (after < had - before && m_rows.at(had - 1 - after).key == fresh.at(want - 1 - after).key) ++after;
    if (before + after != had) return false;
    // The run's keys are new ones, each once: no row of the list is renamed, moved or removed.
    const qsizetype end = want - after;
    QSet<QString> run;
    for (qsizetype i = before; i < end; ++i) {
        const QString& key = fresh.at(i).key;
        if (m_keys.contains(key) || run.contains(key)) return false;
        run.insert(key);
    }
    const auto update = [this, &fresh](qsizetype from, qsizetype to) {
        for (qsizetype i = from; i < to; ++i) {
            if (m_rows.at(i).values == fresh.at(i).values) continue;
            m_rows[i].values = fresh.at(i).values;
            emit dataChanged(index(int(i)), index(int(i)));
        }
    };
    update(0, before);
    if (end > before) {
        beginInsertRows({}, int(before), int(end - 1));
        m_rows.insert(before, end - before, Row{});
        for (qsizetype i = before; i < end; ++i) m_rows[i] = fresh.at(i);
        m_keys.unite(run);
        endInsertRows();
    }
    update(end, want);
    return true;
}

void SupportRowsModel::sync(const QList<Row>& given)
{
    if (syncRun(given)) return;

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
    m_keys.clear();
    for (const Row& r : m_rows) m_keys.insert(r.key);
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
    m_made.clear();
    m_seenMessages.clear();
    m_aliases.clear();
    m_queuedAfter.clear();
    sync({});
}

void SupportMessagesModel::follow(const QList<SupportMessage>& messages, const QList<SupportOutboxItem>& pending,
                                  const std::optional<QString>& holdReason, const std::optional<QString>& rejectedText,
                                  const QDateTime& nowLocal)
{
    // The time shown depends on the day and the time zone: another day, or another offset
    // from UTC, makes every row again.
    const int offset = nowLocal.offsetFromUtc();
    if (nowLocal.date() != m_madeOn || offset != m_madeAtOffset) {
        m_made.clear();
        m_madeOn = nowLocal.date();
        m_madeAtOffset = offset;
    }
    QList<Row> fresh;
    fresh.reserve(messages.size() + pending.size());
    QList<QString> keys;
    keys.reserve(messages.size());
    QHash<QString, QString> aliases; // of the messages still there
    for (const SupportMessage& m : messages) {
        auto made = m_made.find(m.id);
        if (made == m_made.end() || !(made->message == m))
            made = m_made.insert(m.id, Made{m, kMessageKey + m.id, messageValues(m, nowLocal)});
        const QString& key = made->key;
        keys.append(key);
        const QString rowKey = m_aliases.value(key, key);
        if (rowKey != key) aliases.insert(key, rowKey);
        fresh.append(Row{rowKey, made->values});
    }
    if (m_made.size() > messages.size()) {
        // Some messages are gone: their rows are not kept.
        QHash<QString, Made> kept;
        for (const SupportMessage& m : messages)
            if (const auto made = m_made.constFind(m.id); made != m_made.cend()) kept.insert(m.id, *made);
        m_made = kept;
    }
    m_aliases = aliases;
    QSet<QString> aliased;
    for (const QString& rowKey : std::as_const(m_aliases)) aliased.insert(rowKey);
    // The messages that came after the last one seen before: where a sent reply shows up.
    // Worked out only for a queued reply that left the queue.
    std::optional<int> newerFromKnown;
    const auto newerFrom = [&] {
        if (!newerFromKnown) {
            const QSet<QString> seen(m_seenMessages.cbegin(), m_seenMessages.cend());
            newerFromKnown = 0;
            for (int i = 0; i < keys.size(); ++i)
                if (seen.contains(keys.at(i))) newerFromKnown = i + 1;
        }
        return *newerFromKnown;
    };
    QSet<QString> queued;
    for (const SupportOutboxItem& item : pending) queued.insert(kPendingKey + item.clientMessageId);

    // The rows of queued replies that left the queue: refused ones go; a sent one becomes
    // the message that came for it (in place when it comes now), or waits for it as long
    // as no newer message came without it.
    std::optional<QSet<QString>> shown;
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
            if (!shown) {
                shown.emplace();
                for (const Row& r : rows()) shown->insert(r.key);
            }
            if (shown->contains(keys.at(match))) continue; // its message has a row already
            fresh[match].key = old.key;
            m_aliases.insert(keys.at(match), old.key);
        } else if (newerFrom() >= messages.size()) {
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
