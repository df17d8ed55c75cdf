/*
 * Reads support threads, messages, attachments and actions from the backend's JSON, merges pages
 * of messages, and turns refused or failed requests into user texts and a decision about sending
 * again. Each fromJson gives none when a required member is missing, and listOf drops such
 * entries, so one bad entry does not cost the rest of its list. Merging relies on the ascending id
 * order that the previous merge left behind. supportBodyOf gives null for a body that is not JSON,
 * and humanErrorFor accepts that null and answers with its built-in texts.
 */
#include "support/support_records.h"

#include <QUrl>
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "backend/backend_host.h"
#include "core/json_text.h"
#include "core/server_time.h"
#include "core/swallowed.h"

namespace {

// An empty text counts as missing, so callers need a single test for both.
std::optional<QString> requiredText(const Json& json, const char* key)
{
    auto text = jsonMemberText(json, key);
    if (!text || text->isEmpty()) return std::nullopt;
    return text;
}

QString supportTextOr(const Json& json, const char* key, const QString& fallback = {})
{
    return jsonMemberText(json, key).value_or(fallback);
}

// A missing, non-text, empty or unreadable time ends in none rather than in an invalid QDateTime,
// and the record that holds it is still kept.
std::optional<QDateTime> timeOf(const Json& json, const char* key)
{
    if (!json.is_object()) return std::nullopt;
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    const QString text = QString::fromStdString(it->get<std::string>());
    if (text.isEmpty()) return std::nullopt;
    auto time = parseServerTime(text);
    if (!time) return std::nullopt;
    return time->toLocalTime();
}

// T needs a static fromJson that returns an optional. The order of the list is kept and entries
// that give none are left out.
template<typename T>
QList<T> listOf(const Json& list)
{
    QList<T> out;
    if (!list.is_array()) return out;
    for (const Json& item : list)
        if (auto parsed = T::fromJson(item)) out.append(std::move(*parsed));
    return out;
}

// Returns a reference, either into json or to one shared null value. The json passed in must
// therefore outlive the result, so do not keep the result of a call on a temporary.
const Json& member(const Json& json, const char* key)
{
    static const Json null;
    if (!json.is_object()) return null;
    auto it = json.find(key);
    return it == json.end() ? null : *it;
}

std::optional<qint64> decimal(const QString& text)
{
    // The whole trimmed text has to be a number that fits: " 42 " gives 42, while "42 MB" and a
    // number beyond 64 bits give none.
    bool ok = false;
    const qint64 v = text.trimmed().toLongLong(&ok);
    if (!ok) return std::nullopt;
    return v;
}

} // namespace

std::optional<SupportAction> SupportAction::fromJson(const Json& json)
{
    if (!json.is_object()) return std::nullopt;
    auto id = requiredText(json, "id");
    auto title = requiredText(json, "title");
    if (!id || !title) return std::nullopt;
    return SupportAction{*id, *title};
}

std::optional<SupportAttachment> SupportAttachment::fromJson(const Json& json)
{
    if (!json.is_object()) return std::nullopt;
    auto id = requiredText(json, "id");
    auto url = requiredText(json, "url");
    // Only the id and url decide whether the attachment is kept. A missing mime becomes an empty
    // text, for which isVideo is false, and a missing size becomes 0.
    if (!id || !url) return std::nullopt;
    SupportAttachment a;
    a.id = *id;
    a.mime = supportTextOr(json, "mime");
    a.size = supportToInt(member(json, "size"));
    a.name = supportTextOr(json, "name");
    a.url = *url;
    return a;
}

std::optional<SupportMessage> SupportMessage::fromJson(const Json& json)
{
    if (!json.is_object()) return std::nullopt;
    auto id = requiredText(json, "message_id");
    if (!id) return std::nullopt;
    SupportMessage m;
    m.id = *id;
    // A message without an author counts as the user's own, so fromAgent is false for it.
    m.author = supportTextOr(json, "author", QStringLiteral("user"));
    m.text = supportTextOr(json, "text");
    m.createdAt = timeOf(json, "created_at");
    // A missing list arrives as the null from member, which listOf turns into an empty list.
    m.actions = listOf<SupportAction>(member(json, "actions"));
    m.attachments = listOf<SupportAttachment>(member(json, "attachments"));
    return m;
}

std::optional<SupportThread> SupportThread::fromJson(const Json& json)
{
    if (!json.is_object()) return std::nullopt;
    auto id = requiredText(json, "thread_id");
    if (!id) return std::nullopt;
    SupportThread t;
    t.threadId = *id;
    t.subject = supportTextOr(json, "subject").trimmed();
    t.lastMessageAt = timeOf(json, "last_message_at");
    t.unread = supportToInt(member(json, "unread"));
    // "status" wins over "state"; with neither, the default "open" of the struct stays. toJson
    // writes only "status", so a cached thread comes back through the first branch.
    if (auto status = jsonMemberText(json, "status")) t.status = *status;
    else if (auto state = jsonMemberText(json, "state")) t.status = *state;
    return t;
}

Json SupportThread::toJson() const
{
    Json j = Json::object();
    j["thread_id"] = toStd(threadId);
    j["subject"] = toStd(subject);
    if (lastMessageAt) j["last_message_at"] = toStd(utcTimeText(*lastMessageAt));
    j["unread"] = unread;
    j["status"] = toStd(status);
    return j;
}

std::optional<SupportThreadCache> SupportThreadCache::decode(const std::optional<QString>& text)
{
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        const Json doc = parseJson(*text);
        const Json& owner = member(doc, "owner");
        // Throwing sends a missing or non-integer owner down the same path as broken JSON, so both
        // are reported once below. A document that is not an object also ends here, because member
        // gives null for it.
        if (!owner.is_number_integer()) throw std::runtime_error("no owner");
        SupportThreadCache cache;
        cache.owner = owner.get<qint64>();
        // A document with an owner but no thread list is still a valid cache with an empty list,
        // which differs from the none of an unreadable text.
        cache.threads = listOf<SupportThread>(member(doc, "threads"));
        return cache;
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("поддержка: сохранённый список обращений не прочитался"), e);
        return std::nullopt;
    }
}

QString SupportThreadCache::encode() const
{
    Json list = Json::array();
    for (const SupportThread& t : threads) list.push_back(t.toJson());
    Json doc = Json::object();
    doc["owner"] = owner;
    doc["threads"] = list;
    return jsonText(doc);
}

QList<SupportThread> supportThreadsOf(const Json& list) { return listOf<SupportThread>(list); }

namespace {

std::optional<QString> resourcePath(const QString& collection, const QString& id, const QString& tail)
{
    // Escaping cannot keep a dot segment from walking the path: the address normalises it back.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String("..")) return std::nullopt;
    // Escaping turns a slash inside the id into %2F, so "a/b" stays one segment as "a%2Fb". The
    // tail is appended as it is and must already be valid path text.
    return collection + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(id)) + QLatin1Char('/') + tail;
}

} // namespace

std::optional<QString> supportThreadPath(const QString& threadId, const QString& tail)
{
    return resourcePath(QStringLiteral("/api/support/threads"), threadId, tail);
}

std::optional<QString> supportAttachmentPath(const QString& attachmentId, const QString& tail)
{
    return resourcePath(QStringLiteral("/api/support/attachments"), attachmentId, tail);
}
QList<SupportMessage> supportMessagesOf(const Json& list) { return listOf<SupportMessage>(list); }

bool supportIdLess(const QString& a, const QString& b)
{
    bool okA = false, okB = false;
    const qint64 x = a.toLongLong(&okA);
    const qint64 y = b.toLongLong(&okB);
    // Compared as numbers 9 comes before 10; compared as texts "10" would come before "9". Ids
    // such as "7" and "07" are neither less than the other, so only a stable sort gives them a
    // defined order.
    if (okA && okB) return x < y;
    return a < b;
}

namespace {

// The general merge: any ids, any order of the cached list.
QList<SupportMessage> mergeAny(const QList<SupportMessage>& existing, const QList<SupportMessage>& fresh)
{
    QList<SupportMessage> out = existing;
    for (const SupportMessage& m : fresh) {
        // The search covers messages appended earlier in this loop as well, so when a page repeats
        // an id its last copy wins and takes the first copy's place.
        auto it = std::find_if(out.begin(), out.end(), [&](const SupportMessage& c) { return c.id == m.id; });
        if (it != out.end()) *it = m;
        else out.append(m);
    }
    // Stability keeps ids of equal value, such as "7" and "07", in the order cached first, then
    // fresh. mergeMessages has to reproduce exactly this.
    std::stable_sort(out.begin(), out.end(),
                     [](const SupportMessage& a, const SupportMessage& b) { return supportIdLess(a.id, b.id); });
    return out;
}

// The ids as integers; none when one of them is not a decimal integer.
std::optional<std::vector<qint64>> numericIds(const QList<SupportMessage>& messages)
{
    // The id at position k belongs to the message at position k, and mergeMessages uses these
    // positions as indexes into its lists. An empty list gives an empty vector, not none.
    std::vector<qint64> ids;
    ids.reserve(size_t(messages.size()));
    for (const SupportMessage& m : messages) {
        bool ok = false;
        ids.push_back(m.id.toLongLong(&ok));
        if (!ok) return std::nullopt;
    }
    return ids;
}

} // namespace

// A page is merged into a long cached list without a search or a sort of the whole list:
// when every id is a decimal integer and the cached list ascends (as every merge leaves
// it), the fresh messages are matched by binary search and the new ones merged in, giving
// what the general merge gives.
QList<SupportMessage> mergeMessages(QList<SupportMessage> existing, const QList<SupportMessage>& fresh)
{
    const auto cachedIds = numericIds(existing);
    const auto freshIds = numericIds(fresh);
    // The fresh page need not be sorted, since its new messages are sorted below. The cached list
    // must be: both the binary search and the final merge would go wrong on an unsorted one.
    if (!cachedIds || !freshIds || !std::is_sorted(cachedIds->begin(), cachedIds->end())) return mergeAny(existing, fresh);
    // In the loop messages in out are only replaced, never inserted, so its positions keep
    // matching cachedIds. New messages are collected in added, with their numbers at the same
    // positions in addedIds.
    QList<SupportMessage> out = std::move(existing);
    QList<SupportMessage> added;
    std::vector<qint64> addedIds;
    for (qsizetype i = 0; i < fresh.size(); ++i) {
        const SupportMessage& m = fresh.at(i);
        const qint64 id = freshIds->at(size_t(i));
        // The cached list comes first, as in the general merge: a cached message of the same
        // id is replaced, else an added one.
        const auto [lo, hi] = std::equal_range(cachedIds->begin(), cachedIds->end(), id);
        qsizetype at = -1;
        // The range holds ids of equal number, but a message is identified by its text: a fresh
        // "07" does not replace a cached "7".
        for (auto it = lo; it != hi && at < 0; ++it)
            if (out.at(it - cachedIds->begin()).id == m.id) at = it - cachedIds->begin();
        if (at >= 0) {
            out[at] = m;
            continue;
        }
        // A page may repeat a new id; the later copy then replaces the earlier one where it
        // stands.
        for (qsizetype k = 0; k < added.size() && at < 0; ++k)
            if (added.at(k).id == m.id) at = k;
        if (at >= 0) {
            added[at] = m;
            continue;
        }
        added.append(m);
        addedIds.push_back(id);
    }
    // With replacements alone no id has changed, so the list is still in order.
    if (added.isEmpty()) return out;
    // The added ones in order (stably), then both runs merged, the cached first among equals;
    // a cached list held only here is moved, not copied.
    std::vector<qsizetype> order(size_t(added.size()));
    for (size_t k = 0; k < order.size(); ++k) order[k] = qsizetype(k);
    // Sorts positions rather than messages, so that addedIds and added stay aligned.
    std::stable_sort(order.begin(), order.end(), [&](qsizetype a, qsizetype b) { return addedIds[size_t(a)] < addedIds[size_t(b)]; });
    QList<SupportMessage> merged;
    merged.reserve(out.size() + added.size());
    size_t c = 0, a = 0;
    while (c < cachedIds->size() || a < order.size()) {
        // With cached "3", "7" and added "07", "5", order visits 5 and then 07, and the result is
        // "3", "5", "7", "07". The <= puts the cached message first among equals. Each position is
        // taken once, which is why moving out of both lists is possible.
        if (a == order.size() || (c < cachedIds->size() && cachedIds->at(c) <= addedIds[size_t(order[a])]))
            merged.append(std::move(out[qsizetype(c++)]));
        else
            merged.append(std::move(added[order[a++]]));
    }
    return merged;
}

qint64 sumUnread(const QList<SupportThread>& threads)
{
    qint64 sum = 0;
    for (const auto& t : threads) sum += t.unread;
    return sum;
}

qint64 supportToInt(const Json& value)
{
    if (value.is_number_integer()) return value.get<qint64>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (!std::isfinite(d)) return 0;
        return qint64(std::trunc(d));
    }
    if (value.is_null()) return 0;
    // A number sent as text works too: "12" gives 12. The text "2.5" gives 0, as it is not a
    // decimal integer, although the bare number 2.5 gives 2.
    return decimal(jsonTextForm(value)).value_or(0);
}

QString capitalizedFirst(const QString& text)
{
    if (text.isEmpty()) return text;
    return text.left(1).toUpper() + text.mid(1);
}

QString supportWaitText(qint64 seconds)
{
    if (seconds <= 59) return QString::number(seconds) + QStringLiteral(" с");
    // 60 and 89 seconds give "1 мин", and 90 gives "2 мин", as llround rounds a half up here.
    return QString::number(std::llround(double(seconds) / 60.0)) + QStringLiteral(" мин");
}

// m_what is made from the stored m_message, because the parameter has already been moved from;
// this relies on m_message being declared first. Holding the UTF-8 bytes as a member keeps the
// pointer from what() valid as long as the exception lives.
SupportChatException::SupportChatException(QString message, bool retryable)
    : m_message(std::move(message)), m_retryable(retryable), m_what(m_message.toUtf8())
{
}

namespace {

QString tooLargeText(const Json& body)
{
    const qint64 max = supportToInt(member(body, "max"));
    // A missing or unreadable max arrives as 0 and selects the text without a number. A max of
    // 10485760 reads as 10 МБ.
    if (max >= 1)
        return QStringLiteral("Файл больше ") + QString::number(max / 1048576) + QStringLiteral(" МБ — приложите поменьше.");
    return QStringLiteral("Файл слишком большой — приложите поменьше.");
}

} // namespace

QString humanErrorFor(int status, const Json& body)
{
    QString detail;
    QString error;
    if (body.is_object()) {
        detail = capitalizedFirst(jsonMemberText(body, "detail").value_or(QString()));
        error = jsonMemberText(body, "error").value_or(QString());
    }
    // Prefers the server's own words to the built-in text. Cases that return without it, such as
    // empty_file, 401 and 413, keep their wording even when a detail was sent.
    auto detailOr = [&](const QString& fallback) { return detail.isEmpty() ? fallback : detail; };
    switch (status) {
    case 400:
        if (error == QLatin1String("unsupported_type")) return detailOr(QStringLiteral("Можно приложить изображение, PDF или видео."));
        if (error == QLatin1String("too_large")) return detailOr(tooLargeText(body));
        if (error == QLatin1String("empty_file")) return QStringLiteral("Файл пустой. Выберите другой.");
        if (error == QLatin1String("video_disabled"))
            return detailOr(QStringLiteral("Приём видео сейчас выключен. Опишите словами или приложите снимок экрана — этого обычно хватает."));
        if (error == QLatin1String("too_many_attachments")) return detailOr(QStringLiteral("Слишком много файлов в одном сообщении."));
        if (error == QLatin1String("text_too_long")) {
            // Without a usable max the text names 4000 characters.
            const qint64 max = supportToInt(member(body, "max"));
            return QStringLiteral("Сообщение слишком длинное — не больше ") + QString::number(max >= 1 ? max : 4000)
                   + QStringLiteral(" символов.");
        }
        if (error == QLatin1String("empty_message")) return supportText::emptyMessage;
        // An unknown or missing error code ends here.
        return detailOr(QStringLiteral("Сервер не принял сообщение. Попробуйте ещё раз."));
    case 401: return QStringLiteral("Войдите в аккаунт заново — тогда сообщение отправится.");
    case 404: return QStringLiteral("Это обращение больше недоступно. Создайте новое.");
    case 413: return tooLargeText(body);
    case 429: {
        // The server's detail wins over retry_after, which is read only when there is no detail.
        if (!detail.isEmpty()) return detail;
        const qint64 retry = supportToInt(member(body, "retry_after"));
        if (retry >= 1) return QStringLiteral("Слишком часто — попробуйте через ") + supportWaitText(retry) + QStringLiteral(".");
        return QStringLiteral("Слишком много сообщений подряд — подождите минуту.");
    }
    default: return supportText::notSentMinute;
    }
}

Json supportBodyOf(const HttpResponse& response)
{
    // JSON that is already decoded is used first; the bytes are parsed only without it. Bytes that
    // are not JSON, an HTML error page for example, give null.
    if (response.json) return *response.json;
    if (response.body.isEmpty()) return Json();
    try {
        return parseJson(response.body);
    } catch (const std::exception&) {
        return Json();
    }
}

bool supportUndelivered(const HttpError& error)
{
    using Kind = HttpError::Kind;
    switch (error.kind()) {
    case Kind::connectTimeout:
    case Kind::sendTimeout:
    // A receive timeout leaves open whether the backend got the message. A queued message keeps
    // its client_message_id on each attempt, so a repeat carries the same id.
    case Kind::receiveTimeout: return true;
    case Kind::badCertificate: return false;
    // An answer of 500 or above counts as undelivered although a server replied; a 4xx is a
    // refusal and gives false.
    case Kind::badResponse: return error.status() >= 500;
    case Kind::cancel: return false;
    case Kind::connectionError: return true;
    // Only the unknown kind goes on to the checks below, which look at the inner error.
    case Kind::unknown: break;
    }
    if (error.innerAs<BackendRequestSkipped>()) return true;
    const QString cause = error.inner() ? error.innerText() : error.message();
    // The last resort is a search in the error's text, in any letter case, so "SocketException"
    // matches.
    return cause.toLower().contains(QLatin1String("socket"));
}

bool supportUndelivered(const std::exception_ptr& error)
{
    // Rethrowing a null exception_ptr is undefined, so it is answered first.
    if (!error) return false;
    try {
        // Rethrowing is the way to learn the type behind an exception_ptr; both catch clauses end
        // here, so nothing escapes.
        std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return supportUndelivered(e);
    } catch (...) {
        // Not a transport error: it reached the code that threw it. The caller keeps and reports it.
        return false;
    }
}
