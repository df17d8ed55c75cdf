/*
 * Fetches the current announcement, remembers which ones were dismissed and reports shown, click
 * and dismiss events to the backend. bootstrap loads the dismissed ids and the unsent events from
 * storage, and refresh, flushQueue, dismiss and _report await it first, so that nothing is written
 * over state not yet read. An event that fails to send joins m_queue, which is saved and retried
 * by flushQueue after the next successful refresh. The object may be destroyed during an await, so
 * the coroutines hold a QPointer and test it before they touch members again.
 */
#include "announcements/announcement_service.h"

#include <QCoroSignal>
#include <QPointer>
#include <QRegularExpression>

#include "backend/device_headers.h"
#include "core/async.h"
#include "core/json_text.h"
#include "core/swallowed.h"

namespace {

// An action that names a screen outside this list is dropped as a whole.
const QStringList kScreens = {QStringLiteral("settings"), QStringLiteral("support"), QStringLiteral("devices"),
                              QStringLiteral("family"), QStringLiteral("notifications")};

// A missing member and a blank one both come out empty, so callers need a single isEmpty test.
QString trimmedText(const Json& obj, const char* key) { return jsonMemberText(obj, key).value_or(QString()).trimmed(); }

// A 64-bit integer: an optional sign, then decimal digits or 0x and hexadecimal digits.
std::optional<qint64> integerOf(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^([+-]?)(?:0[xX]([0-9a-fA-F]+)|([0-9]+))$"));
    const QRegularExpressionMatch m = form.match(text);
    if (!m.hasMatch()) return std::nullopt;
    const bool hex = m.capturedLength(2) > 0;
    bool ok = false;
    // The sign is joined to the digits without the 0x, since the base is passed apart: "-0x1F"
    // becomes "-1F" in base 16, which is -31. Base 10 is explicit too, so "010" is 10 and not
    // octal.
    const QString digits = m.captured(1) + (hex ? m.captured(2) : m.captured(3));
    const qint64 value = digits.toLongLong(&ok, hex ? 16 : 10);
    // The form allows digits without limit; a value beyond 64 bits, such as 9223372036854775808,
    // fails here.
    if (!ok) return std::nullopt;
    return value;
}

QList<Json> validActions(const Json& value, int limit)
{
    QList<Json> out;
    if (!value.is_object()) return out;
    const auto it = value.find("actions");
    if (it == value.end() || !it->is_array()) return out;
    for (const Json& a : *it) {
        // The limit counts actions that parse, so invalid ones take no place: with limit 3, one
        // bad entry followed by three good ones still gives three.
        if (out.size() >= limit) break;
        if (AnnouncementAction::parse(a)) out.append(a);
    }
    return out;
}

Json eventBody(const Announcement& a, const QString& event, const std::optional<QString>& actionId)
{
    Json body = Json::object();
    body["id"] = a.idForEvent;
    body["event"] = toStd(event);
    // The key is left out, not sent as null, when the event has no action id.
    if (actionId) body["action_id"] = toStd(*actionId);
    return body;
}

}

AnnouncementStyle parseAnnouncementStyle(const Json& value)
{
    // The type test must come first, as get_ref throws on a value that is not a string. Anything
    // but exactly "dialog" is a banner.
    return value.is_string() && value.get_ref<const std::string&>() == "dialog" ? AnnouncementStyle::dialog
                                                                                 : AnnouncementStyle::banner;
}

std::optional<AnnouncementAction> AnnouncementAction::parse(const Json& value)
{
    if (!value.is_object()) return std::nullopt;
    AnnouncementAction a;
    const QString kind = trimmedText(value, "kind");
    if (kind == QLatin1String("url")) a.kind = AnnouncementActionKind::url;
    else if (kind == QLatin1String("store_review")) a.kind = AnnouncementActionKind::storeReview;
    else if (kind == QLatin1String("screen")) a.kind = AnnouncementActionKind::screen;
    else if (kind == QLatin1String("update")) a.kind = AnnouncementActionKind::update;
    else return std::nullopt;
    a.label = trimmedText(value, "label");
    if (a.label.isEmpty()) return std::nullopt;
    const QString id = trimmedText(value, "id");
    if (!id.isEmpty()) a.id = id;
    if (a.kind == AnnouncementActionKind::url || a.kind == AnnouncementActionKind::storeReview) {
        const QString url = trimmedText(value, "url");
        // The prefix test is case-sensitive and admits no other scheme; a failure drops the
        // action, not just its link.
        if (!url.startsWith(QLatin1String("https://"))) return std::nullopt;
        a.url = url;
    }
    if (a.kind == AnnouncementActionKind::screen) {
        const QString screen = trimmedText(value, "screen");
        if (!kScreens.contains(screen)) return std::nullopt;
        a.screen = screen;
    }
    return a;
}

std::optional<Announcement> Announcement::parse(const Json& value)
{
    if (!value.is_object()) return std::nullopt;
    Announcement a;
    a.id = trimmedText(value, "id");
    // The id is kept in two forms: the text is compared and stored for dismissals, the number goes
    // into events. An id of "0x10" stays "0x10" in the first and is 16 in the second.
    const std::optional<qint64> number = integerOf(a.id);
    if (a.id.isEmpty() || !number) return std::nullopt;
    a.idForEvent = *number;
    a.title = trimmedText(value, "title");
    if (a.title.isEmpty()) return std::nullopt;
    a.body = trimmedText(value, "body");
    if (a.body.isEmpty()) a.body = trimmedText(value, "message");
    if (a.body.isEmpty()) return std::nullopt;
    // The dereference cannot hit none, because validActions returns only entries that this same
    // parse accepted.
    for (const Json& j : validActions(value, 3)) a.actions.append(*AnnouncementAction::parse(j));
    return a;
}

// Looks for a fourth valid action, one more than parse keeps. Five entries of which two are
// invalid give 3, so nothing was trimmed.
bool Announcement::actionsWereTrimmed(const Json& value) { return validActions(value, 4).size() > 3; }

bool shouldShowAnnouncement(const std::optional<Announcement>& announcement, const QStringList& dismissedIds)
{
    return announcement && !dismissedIds.contains(announcement->id);
}

AnnouncementService::AnnouncementService(BackendHost& host, StorageService& storage, Clock& clock,
                                         HttpClientOptions clientOptions, QObject* parent)
    : Observable(parent), m_storage(storage),
      m_calls(std::shared_ptr<HttpClient>(makeBackendClient(std::move(clientOptions), clock)), host)
{
}

AnnouncementService::~AnnouncementService() = default;

HttpClientOptions AnnouncementService::defaultClientOptions()
{
    // Statuses below 600 are accepted as responses, which is why refresh and _send test for 200
    // themselves.
    return backendClientOptions(ResponseType::json, 8000, 8000, statusBelow(600));
}

QStringList AnnouncementService::parseDismissed(const std::optional<QString>& text)
{
    QStringList ids;
    if (!text) return ids;
    try {
        const Json j = parseJson(*text);
        if (!j.is_array()) return ids;
        for (const Json& e : j) {
            // Elements are taken in text form because announcement ids are compared as text; empty
            // and repeated ones are skipped.
            const QString id = jsonTextForm(e);
            if (!id.isEmpty() && !ids.contains(id)) ids.append(id);
        }
    } catch (const Json::exception& e) {
        swallowed(QStringLiteral("announcement: гашение не читается"), e);
        // A text that cannot be read counts as nothing dismissed, not as part of a list.
        ids.clear();
    }
    return ids;
}

QList<Json> AnnouncementService::parseEventQueue(const std::optional<QString>& text)
{
    QList<Json> queue;
    if (!text) return queue;
    try {
        const Json j = parseJson(*text);
        if (!j.is_array()) return queue;
        for (const Json& e : j) {
            if (!e.is_object()) continue;
            const auto id = e.find("id");
            const auto event = e.find("event");
            // Checks the two fields eventBody always writes. _send reads "event" as a string, and
            // value() would throw on another type.
            if (id == e.end() || !id->is_number_integer() || event == e.end() || !event->is_string()) continue;
            queue.append(e);
        }
    } catch (const Json::exception& e) {
        swallowed(QStringLiteral("announcement: очередь событий не читается"), e);
        queue.clear();
    }
    return queue;
}

QList<Json> AnnouncementService::addQueuedEvent(QList<Json> queue, Json event)
{
    // The new event goes in first and the oldest go out, so a full queue loses its front entry and
    // keeps the latest.
    queue.append(std::move(event));
    while (queue.size() > kMaxQueuedEvents) queue.removeFirst();
    return queue;
}

QCoro::Task<> AnnouncementService::bootstrap()
{
    // Two flags split the load: m_stateLoaded means that reading has begun, m_stateReady that it
    // has ended. A caller arriving between the two waits for the signal instead of reading again.
    if (m_stateReady) co_return;
    QPointer<AnnouncementService> self(this);
    if (m_stateLoaded) {
        // Another call is reading the state: wait for it, so nothing is written over it.
        co_await qCoro(this, &AnnouncementService::_stateReady);
        co_return;
    }
    m_stateLoaded = true;
    try {
        const std::optional<QString> text = co_await m_storage.readAnnouncementDismissed();
        if (!self) co_return;
        for (const QString& id : parseDismissed(text))
            if (!m_dismissed.contains(id)) m_dismissed.append(id);
    } catch (...) {
        swallowed(QStringLiteral("announcement: не прочиталось гашение"), std::current_exception());
    }
    if (!self) co_return;
    try {
        const std::optional<QString> text = co_await m_storage.readAnnouncementEventQueue();
        if (!self) co_return;
        // Stored events are older, so they go in front to keep the order of sending.
        m_queue = parseEventQueue(text) + m_queue;
    } catch (...) {
        swallowed(QStringLiteral("announcement: не прочиталась очередь событий"), std::current_exception());
    }
    if (!self) co_return;
    // Set even when a read failed, or waiting callers would never go on. It precedes the signal so
    // that those resumed by it find the state ready.
    m_stateReady = true;
    emit _stateReady();
}

QCoro::Task<> AnnouncementService::refresh()
{
    QPointer<AnnouncementService> self(this);
    co_await bootstrap();
    if (!self) co_return;
    try {
        const HttpResponse r = co_await m_calls.send(BackendCall::get(QStringLiteral("/api/announcement")).inBackground(true));
        if (!self) co_return;
        // Any other answer leaves the held announcement alone and skips the flush.
        if (r.status != 200 || r.body.isEmpty()) co_return;
        const Json doc = r.json ? *r.json : parseJson(r.body);
        // The announcement may be wrapped or be the document itself. With {"announcement": null}
        // the outer object is parsed, has no id and gives none, which clears the one held.
        const Json value = doc.is_object() && doc.contains("announcement") && !doc.at("announcement").is_null()
                               ? doc.at("announcement")
                               : doc;
        if (Announcement::actionsWereTrimmed(value))
            swallowed(QStringLiteral("announcement: кнопок больше 3, лишние не показаны"), QStringLiteral("actions trimmed"));
        std::optional<Announcement> fresh = Announcement::parse(value);
        const std::optional<QString> freshId = fresh ? std::optional<QString>(fresh->id) : std::nullopt;
        const std::optional<QString> heldId = m_announcement ? std::optional<QString>(m_announcement->id) : std::nullopt;
        // Only ids are compared, with none as a value of its own, so fetching the same
        // announcement again does not wake the listeners.
        if (freshId != heldId) {
            m_announcement = std::move(fresh);
            notifyListeners();
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        // A request that the backend layer skipped is not a failure and is not logged.
        if (!isBackendRequestSkipped(error)) swallowed(QStringLiteral("announcement: не загрузилось"), error);
        co_return;
    }
    if (!self) co_return;
    co_await flushQueue();
}

QCoro::Task<> AnnouncementService::flushQueue()
{
    QPointer<AnnouncementService> self(this);
    co_await bootstrap();
    // Tested after the await, since another flush may have started meanwhile; two at once would
    // send the same front event twice.
    if (!self || m_flushing) co_return;
    m_flushing = true;
    int delivered = 0;
    while (!m_queue.isEmpty()) {
        // A copy, because the queue can change while the send is awaited.
        const Json event = m_queue.first();
        const bool sent = co_await _send(event);
        if (!self) co_return;
        // Stops at the first failure, so later events do not overtake the one that waits.
        if (!sent) break;
        m_queue.removeFirst();
        ++delivered;
    }
    m_flushing = false;
    // One write covers the whole flush, and none is made when nothing was delivered.
    if (delivered > 0) co_await _persistQueue();
}

// The event is taken by value, so it lives in the coroutine's frame across the await. The result
// tells the caller whether to drop the event or keep it.
QCoro::Task<bool> AnnouncementService::_send(Json event)
{
    try {
        const HttpResponse r =
            co_await m_calls.send(BackendCall::post(QStringLiteral("/api/announcement/event")).withJson(event).inBackground(true));
        if (r.status != 200) co_return false;
        if (r.isJsonObject()) {
            const auto ok = r.json->find("ok");
            // A 200 with ok:false is logged but counts as delivered, so the event is not sent
            // again.
            if (ok != r.json->end() && ok->is_boolean() && !ok->get<bool>())
                swallowed(QStringLiteral("announcement: сервер не записал событие ")
                              + toQString(event.value("event", std::string())),
                          QStringLiteral("ok:false"));
        }
        co_return true;
    } catch (...) {
        // The event waits in the queue for the next flush.
        const std::exception_ptr error = std::current_exception();
        if (!isBackendRequestSkipped(error)) swallowed(QStringLiteral("announcement: событие не отправлено"), error);
        co_return false;
    }
}

QCoro::Task<> AnnouncementService::_persistQueue()
{
    // Writes the whole queue, replacing the stored one. No member is used after the await, so no
    // QPointer is needed here.
    Json list = Json::array();
    for (const Json& e : m_queue) list.push_back(e);
    try {
        co_await m_storage.writeAnnouncementEventQueue(jsonText(list));
    } catch (...) {
        swallowed(QStringLiteral("announcement: не записалась очередь событий"), std::current_exception());
    }
}

QCoro::Task<> AnnouncementService::_report(Announcement announcement, QString event, std::optional<QString> actionId,
                                           std::optional<QString> dedupKey)
{
    // Sends directly and queues only on failure. The key set lives in memory, so deduplication
    // lasts as long as this object.
    QPointer<AnnouncementService> self(this);
    co_await bootstrap();
    if (!self) co_return;
    if (dedupKey) {
        if (m_reportedKeys.contains(*dedupKey)) co_return;
        m_reportedKeys.insert(*dedupKey); // before the send: a failed send is not reported twice
    }
    Json body = eventBody(announcement, event, actionId);
    const bool delivered = co_await _send(body);
    if (!self || delivered) co_return;
    m_queue = addQueuedEvent(std::move(m_queue), std::move(body));
    co_await _persistQueue();
}

QCoro::Task<> AnnouncementService::reportShown(Announcement announcement)
{
    // Built before the call, which moves the announcement away. For id 12 the key is "shown:12".
    const QString key = QStringLiteral("shown:") + announcement.id;
    co_await _report(std::move(announcement), QStringLiteral("shown"), std::nullopt, key);
}

QCoro::Task<> AnnouncementService::reportClick(Announcement announcement, AnnouncementAction action)
{
    // Without a key, repeated clicks are reported one by one.
    co_await _report(std::move(announcement), QStringLiteral("click"), action.id, std::nullopt);
}

QCoro::Task<> AnnouncementService::dismiss(Announcement announcement)
{
    QPointer<AnnouncementService> self(this);
    co_await bootstrap();
    if (!self) co_return;
    if (!m_dismissed.contains(announcement.id)) {
        // The id is recorded in memory before the write, so a failed write still hides the
        // announcement until the service goes away.
        m_dismissed.append(announcement.id);
        Json list = Json::array();
        for (const QString& id : m_dismissed) list.push_back(toStd(id));
        try {
            co_await m_storage.writeAnnouncementDismissed(jsonText(list));
        } catch (...) {
            swallowed(QStringLiteral("announcement: не записалось гашение"), std::current_exception());
        }
        if (!self) co_return;
    }
    // A refresh may have brought another announcement during the awaits; that one must stay. The
    // parameter is a copy, so it outlives the reset and can still be reported below.
    if (m_announcement && m_announcement->id == announcement.id) {
        m_announcement.reset();
        notifyListeners();
    }
    const QString key = QStringLiteral("dismiss:") + announcement.id;
    co_await _report(std::move(announcement), QStringLiteral("dismiss"), std::nullopt, key);
}
