// Construction, the request plumbing with reachability, threads, messages and polling.
#include "support/support_chat_service.h"


#include "backend/device_headers.h"
#include "backend/device_id.h"
#include "core/async.h"
#include "core/json_text.h"
#include "core/swallowed.h"

namespace {

// Both HTTP clients are built from these options. Since statuses below 500 pass validation, a 404
// or 429 comes back as a response whose body can still be turned into the user's text by _fail.
HttpClientOptions chatClientOptions(const SupportChatOptions& options)
{
    HttpClientOptions o;
    o.connectTimeoutMs = 15000;
    o.sendTimeoutMs = 25000;
    o.receiveTimeoutMs = 25000;
    o.validateStatus = statusBelow(500);
    o.extraCaCertificates = options.extraCaCertificates;
    return o;
}

const QString kThreadsPath = QStringLiteral("/api/support/threads");

// The messages of a thread; an id that names no path fails as a thread that is gone.
QCoro::Task<QString> messagesPathOrFail(QString threadId)
{
    const auto path = supportThreadPath(threadId, QStringLiteral("messages"));
    if (path) co_return *path;
    // Suspending first makes the failure arrive on a later turn, as one from the network would,
    // instead of while the caller is still starting the task.
    co_await nextTurn();
    throw SupportChatException(humanErrorFor(404, Json()), false);
}

} // namespace

// The host, account service, both stores and the clock are kept as references, so they must
// outlive the service. The body reads m_options and m_auth, which the initializer list has already
// set.
SupportChatService::SupportChatService(BackendHost& host, AuthService& auth, ContextProvider contextProvider,
                                       RecoverySink onRecoveryEvent, SupportOutboxStore& outboxStore,
                                       std::function<bool()> tunnelUp, SupportVideoDayStore& videoDayStore, Clock& clock,
                                       SupportChatOptions options, QObject* parent)
    : Observable(parent),
      m_host(host),
      m_auth(auth),
      m_contextProvider(std::move(contextProvider)),
      m_onRecoveryEvent(std::move(onRecoveryEvent)),
      m_outboxStore(outboxStore),
      m_tunnelUp(std::move(tunnelUp)),
      m_videoDayStore(videoDayStore),
      m_clock(clock),
      m_options(std::move(options))
{
    m_client = std::make_shared<HttpClient>(chatClientOptions(m_options), m_clock);
    m_client->addInterceptor(std::make_shared<DeviceIdInterceptor>());
    m_client->addInterceptor(std::make_shared<DeviceHeadersInterceptor>());
    m_client->addInterceptor(m_auth.sessionGuard());
    // Same timeouts and certificates, but no interceptors are added, so requests made through this
    // client carry neither the device headers nor the session guard.
    m_bareClient = std::make_shared<HttpClient>(chatClientOptions(m_options), m_clock);
    // The token is handed over as a function, not a value, so a later sign-in or sign-out is seen
    // without rebuilding m_calls.
    m_calls = std::make_unique<BackendCalls>(m_client, m_host, [this]() { return _token(); });
}

SupportChatService::~SupportChatService() = default;

// An empty token counts as signed out, so callers need to test only whether the optional holds a
// value.
std::optional<QString> SupportChatService::_token() const
{
    const auto& token = m_auth.token();
    if (!token || token->isEmpty()) return std::nullopt;
    return token;
}

std::optional<qint64> SupportChatService::_userId() const
{
    if (const auto& user = m_auth.user()) return user->id;
    return std::nullopt;
}

// --- request plumbing ---

QCoro::Task<HttpResponse> SupportChatService::_send(Call call)
{
    // Without a token the call fails here with the sign-in text, before a request is built. This
    // is why openThread and loadOlder need no token check of their own.
    const auto token = _token();
    if (!token) {
        co_await nextTurn();
        throw SupportChatException(supportText::signIn, false);
    }
    // The call starts as a GET for its path; the lines below replace the method and add the query
    // and body, so one route serves both _get and _post.
    BackendCall backendCall = BackendCall::get(call.path).whenSignedIn().inBackground(call.holdWhileOffline);
    backendCall.request.method = call.method;
    backendCall.request.query = call.query;
    if (call.body) backendCall.withBody(*call.body);
    backendCall.acceptingStatus(statusBelow(500));
    // The service may be destroyed while the request is in flight. After the await its members are
    // reached through this pointer, and the remaining steps use locals.
    QPointer<SupportChatService> self(this);
    std::exception_ptr failure;
    bool undelivered = false;
    try {
        HttpResponse response = co_await m_calls->send(std::move(backendCall));
        // An accepted response of any status, even a 404, proves that the backend was reached, so
        // it ends the unreachable state and may release the outbox.
        if (self) self->_answered();
        co_return response;
    } catch (const HttpError& e) {
        // Failures that supportUndelivered does not recognise leave the reachability state alone.
        // The exception is kept so that it can be rethrown unchanged after listeners have heard of
        // the new state.
        undelivered = supportUndelivered(e);
        failure = std::current_exception();
    }
    if (self && undelivered) self->_markUnreachable();
    std::rethrow_exception(failure);
}

QCoro::Task<HttpResponse> SupportChatService::_get(QString path, QList<QPair<QString, QString>> query, bool holdWhileOffline)
{
    Call call;
    call.path = std::move(path);
    call.query = std::move(query);
    call.holdWhileOffline = holdWhileOffline;
    // The call is moved into the coroutine as a value, so nothing in the task refers to this
    // function's locals once it returns.
    return _send(std::move(call));
}

QCoro::Task<HttpResponse> SupportChatService::_post(QString path, Json body, bool holdWhileOffline)
{
    Call call;
    call.method = "POST";
    call.path = std::move(path);
    call.body = std::move(body);
    call.holdWhileOffline = holdWhileOffline;
    return _send(std::move(call));
}

void SupportChatService::_fail(const HttpResponse& response)
{
    // The flag passed with the text is true for 429 alone; refreshThreads also sets it when it
    // reports a lost connection.
    throw SupportChatException(humanErrorFor(response.status, supportBodyOf(response)), response.status == 429);
}

void SupportChatService::_answered()
{
    _markReachable();
    // Answers also arrive while the outbox is being flushed; checking m_flushing keeps them from
    // starting a second flush from here.
    if (!m_outboxItems.isEmpty() && !m_flushing) _startFlush();
}

// --- reachability ---

void SupportChatService::_markUnreachable()
{
    // Repeated failures return here, so the start time stays that of the first one: failures at
    // 10:00 and 10:05 leave m_unreachableSince at 10:00. Listeners are notified once per outage.
    if (m_unreachable) return;
    m_unreachable = true;
    m_unreachableSince = m_clock.nowLocal();
    m_bannerReported = false;
    notifyListeners();
}

void SupportChatService::_markReachable()
{
    if (!m_unreachable) return;
    m_unreachable = false;
    m_unreachableSince.reset();
    notifyListeners();
}

void SupportChatService::reportBannerShown()
{
    // A screen may call this on every redraw; one shown event goes out per outage, because
    // _markUnreachable clears the flag when the next outage begins.
    if (!m_unreachable || m_bannerReported) return;
    m_bannerReported = true;
    _emit(RecoveryOutcome::shown, m_unreachableSince, std::nullopt);
}

// Unlike the banner, each opening is reported, even when the backend is reachable; the event then
// has no start time.
void SupportChatService::reportTelegramOpened() { _emit(RecoveryOutcome::opened, m_unreachableSince, std::nullopt); }

void SupportChatService::_emit(RecoveryOutcome outcome, std::optional<QDateTime> startedAt, std::optional<qint64> waitMs)
{
    // The tunnel check and the sink are supplied callbacks. An exception from either is logged
    // here, so reporting an event cannot break the screen that caused it.
    try {
        RecoveryEvent event;
        event.path = RecoveryPath::supportTelegramFallback;
        event.outcome = outcome;
        event.waitMs = waitMs;
        // With no tunnel callback set, the event says tunnel_down.
        event.detail = (m_tunnelUp && m_tunnelUp()) ? QStringLiteral("tunnel_up") : QStringLiteral("tunnel_down");
        event.startedAt = startedAt;
        if (m_onRecoveryEvent) m_onRecoveryEvent(event.props());
    } catch (...) {
        swallowed(QStringLiteral("поддержка: событие запасного пути не записалось"), std::current_exception());
    }
}

// --- threads and messages ---

QCoro::Task<> SupportChatService::refreshThreads(bool quiet)
{
    if (!_token()) co_return;
    QPointer<SupportChatService> self(this);
    // The epoch is noted before the request and compared after it. If the person changes
    // meanwhile, the answer is dropped instead of showing one account's threads to another.
    const quint64 epoch = m_personEpoch;
    std::optional<HttpResponse> answer;
    try {
        // A person's refresh starts a round at once, also while the ring pauses between rounds.
        answer = co_await _get(kThreadsPath, {}, quiet);
    } catch (const HttpError&) {
        // Quiet refreshes come from the timer and from confirmResolution, where a failure leaves
        // the current list in place. A loud one turns the network error into text for the user.
        if (quiet) co_return;
        throw SupportChatException(supportText::noConnectionMinute, true);
    } catch (const SupportChatException&) {
        if (quiet) co_return;
        throw;
    }
    if (!self || epoch != m_personEpoch) co_return;
    if (answer->status != 200) {
        if (quiet) co_return;
        _fail(*answer);
    }
    const Json body = supportBodyOf(*answer);
    m_threads = supportThreadsOf(body.is_object() && body.contains("threads") ? body["threads"] : Json());
    // From here on _showStoredThreads does nothing, so a stored list that loads late cannot
    // replace the backend's answer, even an empty one.
    m_threadsLoaded = true;
    _keepThreads();
    notifyListeners();
}

// --- the last thread list, for a start without a connection ---

QCoro::Task<> SupportChatService::_loadStoredThreads()
{
    if (!m_options.threadsStore) co_return;
    QPointer<SupportChatService> self(this);
    std::optional<QString> text;
    try {
        // A failed read is logged and leaves the text unset, and the start goes on without it.
        text = co_await m_options.threadsStore->read();
    } catch (...) {
        swallowed(QStringLiteral("поддержка: сохранённый список обращений не прочитался"), std::current_exception());
    }
    if (!self || m_threadCache) co_return; // a list that came meanwhile is newer
    m_threadCache = SupportThreadCache::decode(text);
    _showStoredThreads();
}

// Until the backend answers, the signed-in person sees the list it gave them last.
void SupportChatService::_showStoredThreads()
{
    if (m_threadsLoaded || !m_threads.isEmpty() || !m_threadCache || m_threadCache->threads.isEmpty()) return;
    const auto userId = _userId();
    // The cache records whose list it holds. Another account signing in on the same computer must
    // not see it.
    if (!userId || *userId != m_threadCache->owner) return;
    // m_threadsLoaded stays false, so screens can still tell that the backend has not answered
    // yet.
    m_threads = m_threadCache->threads;
    notifyListeners();
}

void SupportChatService::_keepThreads()
{
    const auto userId = _userId();
    if (!m_options.threadsStore || !userId) return;
    SupportThreadCache cache{*userId, m_threads};
    const QString text = cache.encode();
    // Comparing encoded text avoids a write on each poll that brought the same list back.
    if (m_threadCache && m_threadCache->encode() == text) return;
    m_threadCache = std::move(cache);
    startDetached(m_options.threadsStore->write(text), QStringLiteral("поддержка: список обращений не записался"));
}

QCoro::Task<> SupportChatService::openThread(QString threadId)
{
    QPointer<SupportChatService> self(this);
    const quint64 epoch = m_personEpoch;
    QList<QPair<QString, QString>> query;
    query.append({QStringLiteral("tail"), QStringLiteral("1")});
    query.append({QStringLiteral("limit"), QStringLiteral("50")});
    const QString path = co_await messagesPathOrFail(threadId);
    if (!self) co_return;
    const HttpResponse answer = co_await _get(path, std::move(query));
    if (!self || epoch != m_personEpoch) co_return;
    if (answer.status != 200) _fail(answer);
    const Json body = supportBodyOf(answer);
    const auto page = supportMessagesOf(body.is_object() && body.contains("messages") ? body["messages"] : Json());
    // Merging into an empty list replaces the cached messages with this page, whereas pollThread
    // and loadOlder merge into what is already there.
    m_messages[threadId] = mergeMessages({}, page);
    // The last id becomes the point pollThread continues from. An empty page leaves the cursor as
    // it was.
    if (!page.isEmpty()) m_afterCursor[threadId] = page.last().id;
    _takeBackwardMeta(threadId, body, page);
    _markReadLocally(threadId);
    notifyListeners();
}

QCoro::Task<> SupportChatService::pollThread(QString threadId)
{
    if (!_token()) co_return;
    const auto path = supportThreadPath(threadId, QStringLiteral("messages"));
    if (!path) co_return;
    QPointer<SupportChatService> self(this);
    const quint64 epoch = m_personEpoch;
    QList<QPair<QString, QString>> query;
    // A thread without a cursor is polled from "0".
    query.append({QStringLiteral("after"), m_afterCursor.value(threadId, QStringLiteral("0"))});
    query.append({QStringLiteral("limit"), QStringLiteral("50")});
    std::optional<HttpResponse> answer;
    try {
        answer = co_await _get(*path, std::move(query));
    } catch (const HttpError&) {
        co_return;
    } catch (const SupportChatException&) {
        co_return;
    }
    // Any other status is dropped without an error, and the cursor stays put, so the next poll
    // asks for the same range again.
    if (!self || epoch != m_personEpoch || answer->status != 200) co_return;
    const Json body = supportBodyOf(*answer);
    const auto page = supportMessagesOf(body.is_object() && body.contains("messages") ? body["messages"] : Json());
    if (page.isEmpty()) co_return;
    m_messages[threadId] = mergeMessages(std::move(m_messages[threadId]), page);
    // The cursor moves after the merge: with the cursor at 120 and a page of 121 to 123, the next
    // poll asks for messages after 123. This relies on the page ending with its newest message.
    m_afterCursor[threadId] = page.last().id;
    _markReadLocally(threadId);
    notifyListeners();
}

QCoro::Task<> SupportChatService::loadOlder(QString threadId)
{
    // The flag defaults to false, so nothing is loaded until openThread has stored the thread's
    // paging state.
    if (!hasMoreBefore(threadId)) co_return;
    QString cursor = m_beforeCursor.value(threadId);
    // Without a stored cursor, paging continues from the first cached message; with no messages
    // either, there is nothing to page back from.
    if (cursor.isEmpty()) {
        const auto cached = m_messages.value(threadId);
        if (cached.isEmpty()) co_return;
        cursor = cached.first().id;
    }
    QPointer<SupportChatService> self(this);
    const quint64 epoch = m_personEpoch;
    QList<QPair<QString, QString>> query;
    query.append({QStringLiteral("before"), cursor});
    query.append({QStringLiteral("limit"), QStringLiteral("50")});
    query.append({QStringLiteral("mark_read"), QStringLiteral("0")});
    const QString path = co_await messagesPathOrFail(threadId);
    if (!self) co_return;
    const HttpResponse answer = co_await _get(path, std::move(query));
    if (!self || epoch != m_personEpoch) co_return;
    if (answer.status != 200) _fail(answer);
    const Json body = supportBodyOf(answer);
    const auto page = supportMessagesOf(body.is_object() && body.contains("messages") ? body["messages"] : Json());
    m_messages[threadId] = mergeMessages(std::move(m_messages[threadId]), page);
    // m_afterCursor is deliberately left alone here. With polling at 150, taking the end of an
    // older page of 51 to 100 would send the next poll back to 100.
    _takeBackwardMeta(threadId, body, page);
    notifyListeners();
}

void SupportChatService::_takeBackwardMeta(const QString& threadId, const Json& body, const QList<SupportMessage>& page)
{
    if (!body.is_object()) return;
    bool more = false;
    // The flag is accepted as true, as the number 1 or as the text "true". Anything else,
    // including an absent member, means no older messages and stops loadOlder.
    if (auto it = body.find("has_more_before"); it != body.end()) {
        if (it->is_boolean()) more = it->get<bool>();
        else if (it->is_number()) more = it->get<double>() == 1.0;
        else if (it->is_string()) more = it->get<std::string>() == "true";
    }
    m_hasMore[threadId] = more;
    const QString prev = jsonMemberText(body, "prev_cursor").value_or(QString());
    // The backend's cursor wins unless it is empty or "0"; then the page's first id is used. With
    // an empty page as well, the earlier cursor stays.
    if (!prev.isEmpty() && prev != QLatin1String("0")) m_beforeCursor[threadId] = prev;
    else if (!page.isEmpty()) m_beforeCursor[threadId] = page.first().id;
}

void SupportChatService::_markReadLocally(const QString& threadId)
{
    // This changes the local copy, so unreadTotal drops at once without waiting for the next list.
    // It does not notify; both callers do that afterwards.
    for (SupportThread& t : m_threads)
        if (t.threadId == threadId && t.unread != 0) t.unread = 0;
}

QCoro::Task<> SupportChatService::confirmResolution(QString threadId, bool resolved)
{
    QPointer<SupportChatService> self(this);
    const auto path = supportThreadPath(threadId, QStringLiteral("confirm"));
    if (!path) {
        co_await nextTurn();
        throw SupportChatException(humanErrorFor(404, Json()), false);
    }
    Json body = Json::object();
    body["resolved"] = resolved;
    // Passing false lets this user action try the hosts even while background calls are being held
    // back.
    const HttpResponse answer = co_await _post(*path, std::move(body), false);
    if (!self) co_return;
    if (answer.status != 200) _fail(answer);
    // The confirmation has already been accepted, so the refresh is quiet: its failure must not
    // look like a failed confirmation.
    co_await refreshThreads(true);
    if (!self) co_return;
    co_await pollThread(threadId);
}

// --- polling ---

void SupportChatService::startBackgroundPolling()
{
    if (!m_threadListTimer) {
        m_threadListTimer = m_clock.createTimer([this]() {
            startDetached(refreshThreads(true), QStringLiteral("поддержка: обновление списка обращений"));
        });
    }
    m_threadListTimer->stop();
    // Restarting begins a full period of 180000 ms, three minutes, and nothing is fetched here; a
    // screen that needs the list now calls refreshThreads itself.
    m_threadListTimer->start(kThreadListPollMs);
}

void SupportChatService::startActivePolling(const QString& threadId)
{
    if (m_activeThreadTimer) m_activeThreadTimer->stop();
    m_activeThreadId = threadId;
    if (!m_activeThreadTimer) {
        m_activeThreadTimer = m_clock.createTimer([this]() {
            // The id is read when the timer fires, not captured at creation, so one timer serves
            // whichever thread is open.
            if (m_activeThreadId)
                startDetached(pollThread(*m_activeThreadId), QStringLiteral("поддержка: опрос открытого обращения"));
        });
    }
    // The first poll comes 25 seconds after this call; openThread is what fills the thread before
    // that.
    m_activeThreadTimer->start(kActivePollMs);
}

void SupportChatService::stopActivePolling()
{
    if (m_activeThreadTimer) m_activeThreadTimer->stop();
    m_activeThreadId.reset();
}

Json SupportChatService::_context() const
{
    Json context = Json::object();
    context["platform"] = "desktop";
    if (!m_contextProvider) return context;
    try {
        const Json extra = m_contextProvider();
        // The provider's members are copied over the defaults, so a "platform" it supplies
        // replaces "desktop". A result that is not an object is ignored.
        if (extra.is_object())
            for (auto it = extra.begin(); it != extra.end(); ++it) context[it.key()] = it.value();
    } catch (...) {
        // The message goes with the platform only.
        swallowed(QStringLiteral("поддержка: сведения для обращения не собрались"), std::current_exception());
        // A fresh object is returned so that members copied before the exception do not go out as
        // a partial context.
        Json only = Json::object();
        only["platform"] = "desktop";
        return only;
    }
    return context;
}

void SupportChatService::_setBusy(bool busy)
{
    m_busy = busy;
    notifyListeners();
}
