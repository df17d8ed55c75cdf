#include "fake_support.h"

#include <QBuffer>
#include <QColor>
#include <QCoroSignal>
#include <QImage>
#include <QFileInfo>
#include <QMimeDatabase>

#include "core/async.h"
#include "core/json.h"

namespace {

Json parsedList(const QString& text) { return text.isEmpty() ? Json::array() : Json::parse(text.toStdString()); }

std::string isoAgo(qint64 seconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate).toStdString();
}

}

QString FakeSupport::sampleThreads()
{
    const Json list = Json::array({
        Json{{"thread_id", "t1"}, {"subject", "Не подключается на работе"}, {"last_message_at", isoAgo(600)}, {"unread", 2}, {"status", "open"}},
        Json{{"thread_id", "t2"}, {"subject", ""}, {"last_message_at", isoAgo(3 * 86400)}, {"unread", 0}, {"status", "open"}},
        Json{{"thread_id", "t3"}, {"subject", "Оплата картой"}, {"unread", 12}, {"status", "resolved"}},
        Json{{"thread_id", "t4"}, {"subject", "Медленно открываются сайты по вечерам, особенно видео"}, {"last_message_at", isoAgo(40 * 86400)}, {"unread", 0}, {"status", "resolved"}},
    });
    return QString::fromStdString(list.dump());
}

QString FakeSupport::sampleMessages()
{
    const Json list = Json::array({
        Json{{"message_id", "1"}, {"author", "user"}, {"text", "Добрый день! С утра не подключается, пишет «Сервер не ответил вовремя»."}, {"created_at", isoAgo(5400)},
             {"attachments", Json::array({Json{{"id", "a1"}, {"mime", "application/pdf"}, {"size", 48213}, {"name", "журнал.pdf"}, {"url", "/api/support/attachments/a1"}},
                                          Json{{"id", "i1"}, {"mime", "image/png"}, {"size", 20480}, {"name", "снимок.png"}, {"url", "/api/support/attachments/i1"}}})}},
        Json{{"message_id", "2"}, {"author", "agent"}, {"text", "Здравствуйте! Давайте проверим связь — нажмите кнопку ниже, приложение само пришлёт итог."},
             {"created_at", isoAgo(4800)},
             {"actions", Json::array({Json{{"id", "run_scan"}, {"title", "Проверить связь"}}, Json{{"id", "resolved"}, {"title", "Всё заработало"}},
                                      Json{{"id", "not_resolved"}, {"title", "Не помогло"}}})},
             {"attachments", Json::array({Json{{"id", "v1"}, {"mime", "video/mp4"}, {"size", 7340032}, {"name", "инструкция.mp4"}, {"url", "/api/support/attachments/v1"}}})}},
        Json{{"message_id", "3"}, {"author", "user"}, {"text", "Спасибо, сейчас попробую."}, {"created_at", isoAgo(4700)}},
    });
    return QString::fromStdString(list.dump());
}

QString FakeSupport::sampleManyMessages(int count)
{
    Json list = Json::array();
    for (int i = 1; i <= count; ++i) {
        const bool agent = i % 2 == 0;
        const std::string text = agent ? "Ответ поддержки номер " + std::to_string(i) + "." : "Вопрос номер " + std::to_string(i) + ": всё ещё медленно.";
        list.push_back(Json{{"message_id", std::to_string(i)}, {"author", agent ? "agent" : "user"}, {"text", text},
                            {"created_at", isoAgo(qint64(count - i + 1) * 60)}});
    }
    return QString::fromStdString(list.dump());
}

void FakeSupport::reset()
{
    ++m_generation;
    release();
    m_state = State();
    m_messages.clear();
    m_hasMore.clear();
    m_older.clear();
    m_calls.clear();
    m_lastArgs.clear();
    m_failing.clear();
    m_hold = false;
    m_createdId.clear();
    m_vpnUp = false;
    m_digest = QStringLiteral("Проверка связи, выполнена приложением:");
    m_durationMs = 30000;
    m_videosToday = 0;
    m_opened.clear();
    m_chosenFile.clear();
    m_uploads = 0;
    publish();
    emit callsChanged();
}

void FakeSupport::publish() { setState(m_state); }

void FakeSupport::release() { emit released(); }

void FakeSupport::note(const QString& name, const QVariant& arg)
{
    m_calls[name] = m_calls.value(name).toInt() + 1;
    m_lastArgs[name] = arg;
    emit callsChanged();
}

QCoro::Task<> FakeSupport::enter(QString name, QVariant arg)
{
    note(name, arg);
    const int generation = m_generation;
    if (m_hold) co_await qCoro(this, &FakeSupport::released);
    else co_await nextTurn();
    if (generation != m_generation) throw SupportChatException(QStringLiteral("сброшено"), false);
    if (m_failing.contains(name)) throw SupportChatException(m_failing.value(name).toString(), false);
}

void FakeSupport::setThreadsJson(const QString& json)
{
    m_state.threads = supportThreadsOf(parsedList(json));
    m_state.threadsLoaded = true;
    publish();
}

void FakeSupport::setMessagesJson(const QString& threadId, const QString& json, bool hasMore)
{
    m_messages[threadId] = supportMessagesOf(parsedList(json));
    m_hasMore[threadId] = hasMore;
    publish();
}

void FakeSupport::setOlderJson(const QString& threadId, const QString& json)
{
    m_older[threadId] = supportMessagesOf(parsedList(json));
}

void FakeSupport::unqueue(int index)
{
    if (index < 0 || index >= m_state.outbox.size()) return;
    m_state.outbox.removeAt(index);
    publish();
}

void FakeSupport::queue(const QString& threadId, const QString& subject, const QString& text)
{
    SupportOutboxItem item;
    item.clientMessageId = QStringLiteral("c%1").arg(m_state.outbox.size() + 1);
    if (!threadId.isEmpty()) item.threadId = threadId;
    if (!subject.isEmpty()) item.subject = subject;
    item.text = text;
    item.queuedAt = QDateTime::currentDateTimeUtc();
    m_state.outbox.append(item);
    publish();
}

void FakeSupport::setFlags(bool loaded, bool unreachable, bool busy)
{
    m_state.threadsLoaded = loaded;
    m_state.unreachable = unreachable;
    m_state.busy = busy;
    publish();
}

void FakeSupport::setHoldReason(const QString& reason)
{
    m_state.holdReason = reason.isEmpty() ? std::nullopt : std::optional<QString>(reason);
    publish();
}

void FakeSupport::setRejected(const QString& reason, const QString& text)
{
    m_state.lastRejected = SupportRejected{reason, text};
    publish();
}

QList<SupportOutboxItem> FakeSupport::pendingFor(const QString& threadId) const
{
    QList<SupportOutboxItem> out;
    for (const SupportOutboxItem& item : m_state.outbox)
        if (item.threadId == threadId) out << item;
    return out;
}

QCoro::Task<> FakeSupport::refreshThreads()
{
    co_await enter(QStringLiteral("refreshThreads"));
    m_state.threadsLoaded = true;
    publish();
}

QCoro::Task<std::optional<QString>> FakeSupport::createThread(QStringList ids, QString subject, QString text)
{
    QVariantMap args;
    args.insert(QStringLiteral("ids"), ids);
    args.insert(QStringLiteral("subject"), subject);
    args.insert(QStringLiteral("text"), text);
    co_await enter(QStringLiteral("createThread"), args);
    if (text.trimmed().isEmpty() && ids.isEmpty()) throw SupportChatException(supportText::emptyMessage, false);
    if (m_createdId.isEmpty()) {
        queue({}, subject.trimmed(), text.trimmed());
        co_return std::nullopt;
    }
    const QString id = m_createdId;
    co_return id;
}

QCoro::Task<SupportAttachment> FakeSupport::uploadAttachment(QString path, QString fileName, CancelToken cancel,
                                                             ProgressCallback onProgress, QList<SupportAttachment> attached)
{
    QStringList attachedIds;
    for (const SupportAttachment& a : attached) attachedIds << a.id;
    QVariantMap args;
    args.insert(QStringLiteral("path"), path);
    args.insert(QStringLiteral("attached"), attachedIds);
    co_await enter(QStringLiteral("uploadAttachment"), args);
    if (cancel.isCancelled()) throw SupportChatException(QStringLiteral("Загрузка отменена."), false);
    if (onProgress) onProgress(1, 2);
    SupportAttachment a;
    a.id = QStringLiteral("up%1").arg(++m_uploads);
    a.name = fileName;
    a.size = QFileInfo(path).size();
    a.mime = QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name();
    co_return a;
}

QCoro::Task<int> FakeSupport::videosSentToday()
{
    co_await enter(QStringLiteral("videosSentToday"));
    const int today = m_videosToday;
    co_return today;
}

QCoro::Task<> FakeSupport::noteVideoSent() { co_await enter(QStringLiteral("noteVideoSent")); }

std::optional<qint64> FakeSupport::videoDuration(const QString&)
{
    return m_durationMs < 0 ? std::nullopt : std::optional<qint64>(m_durationMs);
}

QCoro::Task<QString> FakeSupport::chooseFile(FileKind kind)
{
    co_await enter(kind == FileKind::video ? QStringLiteral("chooseVideo") : QStringLiteral("chooseFile"));
    const QString chosen = m_chosenFile; // co_return would move a member out
    co_return chosen;
}

QCoro::Task<> FakeSupport::openThread(QString id) { co_await enter(QStringLiteral("openThread"), id); }
QCoro::Task<> FakeSupport::pollThread(QString id) { co_await enter(QStringLiteral("pollThread"), id); }
QCoro::Task<> FakeSupport::loadOlder(QString id)
{
    co_await enter(QStringLiteral("loadOlder"), id);
    if (!m_older.contains(id)) co_return;
    m_messages[id] = mergeMessages(m_messages.value(id), m_older.take(id));
    m_hasMore[id] = false;
    publish();
}

QCoro::Task<> FakeSupport::reply(QString id, QString text, QStringList ids)
{
    QVariantMap args;
    args.insert(QStringLiteral("threadId"), id);
    args.insert(QStringLiteral("text"), text);
    args.insert(QStringLiteral("ids"), ids);
    co_await enter(QStringLiteral("reply"), args);
    if (text.trimmed().isEmpty() && ids.isEmpty()) throw SupportChatException(supportText::emptyMessage, false);
}

QCoro::Task<> FakeSupport::confirmResolution(QString id, bool resolved)
{
    co_await enter(QStringLiteral("confirmResolution"), resolved);
}

QCoro::Task<QByteArray> FakeSupport::downloadAttachment(SupportAttachment a)
{
    co_await enter(QStringLiteral("downloadAttachment"), a.id);
    if (!a.mime.startsWith(QStringLiteral("image/"))) co_return QByteArrayLiteral("bytes of ") + a.id.toUtf8();
    // A picture to show: a window-like screenshot in two colours.
    QImage picture(320, 200, QImage::Format_RGB32);
    picture.fill(QColor(0x2E, 0x5C, 0x8A));
    for (int y = 0; y < 36; ++y)
        for (int x = 0; x < picture.width(); ++x) picture.setPixelColor(x, y, QColor(0xF0, 0xC0, 0x60));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    co_return png;
}

QCoro::Task<QString> FakeSupport::attachmentPlayLink(SupportAttachment a)
{
    co_await enter(QStringLiteral("attachmentPlayLink"), a.id);
    co_return QStringLiteral("https://api.trevalune.app/play/") + a.id;
}

QCoro::Task<> FakeSupport::connectVpn() { co_await enter(QStringLiteral("connectVpn")); }

QCoro::Task<QString> FakeSupport::runScan(bool connectedForCheck)
{
    co_await enter(QStringLiteral("runScan"), connectedForCheck);
    const QString digest = m_digest;
    co_return digest;
}

bool FakeSupport::openExternal(const QString& url)
{
    m_opened << url;
    note(QStringLiteral("openExternal"), url);
    return true;
}
