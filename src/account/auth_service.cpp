// AuthService: session state, start-up restore, profile refresh, sign-out and forced sign-out.
#include "account/auth_service.h"

#include <QDebug>
#include <QPointer>

#include "account/account_json.h"
#include "backend/device_headers.h"
#include "backend/device_id.h"
#include "core/swallowed.h"
#include "core/async.h"

namespace {
// The profile of a "/api/me" answer: none unless it is a 200 with a body; a body that is
// not a JSON object is a format error.
std::optional<AuthUser> profileOfMeAnswer(const HttpResponse& response)
{
    // An empty 200 gives no user and no error, so refresh() and _refreshFromBackend() leave the
    // session as it is. A 401 also ends here as none; the callers read its status from the
    // response themselves.
    if (response.status != 200 || response.body.trimmed().isEmpty()) return std::nullopt;
    // The throw makes a malformed 200 count as a failed fetch, which _refreshFromBackend()
    // retries, and not as a rejected session. The error carries at most 200 characters of the
    // answer.
    if (!response.isJsonObject())
        throw FormatError(QStringLiteral("account profile: not a JSON object"), response.text().left(200));
    return AuthUser::fromJson(*response.json);
}
}

namespace {

constexpr int kAccountTimeoutMs = 12000;
constexpr int kStartupRetries = 3;
// Multiplied by the number of failures so far, so the three retries wait 3000, 6000 and 9000 ms.
constexpr qint64 kStartupRetryStepMs = 3000;

// Clears a flag when the coroutine leaves the scope, also by an exception.
struct FlagReset {
    bool& flag;
    ~FlagReset() { flag = false; }
};

}

// Builds the account client first, because the request helper is made on top of it. m_requests is
// also declared after m_client in the class and is therefore destroyed before it.
AuthService::AuthService(StorageService& storage, BackendHost& host, Clock& clock, Options options, QObject* parent)
    : Observable(parent), m_storage(storage), m_host(host), m_clock(clock), m_options(std::move(options))
{
    HttpClientOptions o;
    o.connectTimeoutMs = kAccountTimeoutMs;
    o.receiveTimeoutMs = kAccountTimeoutMs;
    // Statuses such as 401 must arrive as ordinary answers: the refresh methods look at
    // response.status to decide on a forced sign-out.
    o.validateStatus = statusBelow(500);
    o.extraCaCertificates = m_options.extraCaCertificates;
    m_client = std::make_unique<HttpClient>(o, m_clock);

    m_client->addInterceptor(std::make_shared<DeviceIdInterceptor>());
    m_client->addInterceptor(std::make_shared<DeviceHeadersInterceptor>());
    m_client->addInterceptor(sessionGuard());
    m_requests = makeAccountRequests(*m_client, m_host, m_token);
}

AuthService::~AuthService() = default;

// Applies a change that was worked out during an account call. The caller passes the epoch it read
// before the call; if the user signed out or in meanwhile, say from epoch 4 to 5, the change is
// dropped, so it can't land on another account's profile.
void AuthService::changeUser(qint64 epoch, const std::function<AuthUser(const AuthUser&)>& change, bool writeSnapshot)
{
    if (epoch != m_sessionEpoch || !m_user) return;
    m_user = change(*m_user);
    if (writeSnapshot) _writeSnapshot();
    notifyListeners();
}

// Created on the first call and then shared, so each client that asks gets the same guard.
std::shared_ptr<SessionGuardInterceptor> AuthService::sessionGuard()
{
    if (!m_sessionGuard) {
        // Clients hold the guard by shared_ptr and it can outlive this object, so the callback
        // checks the QPointer before it uses "this".
        const QPointer<AuthService> alive(this);
        m_sessionGuard = std::make_shared<SessionGuardInterceptor>([this, alive](const QString& token, const QString& path) {
            if (!alive) return;
            // The rejected token goes along so that sessionRejected() can tell a late 401 of an
            // earlier session from one of the current session.
            startDetached(sessionRejected(SessionEndReason::unauthorized, path, std::nullopt, token),
                          QStringLiteral("вход: выход после 401"));
        });
    }
    return m_sessionGuard;
}

// --- start-up and refresh ---------------------------------------------------------------

QCoro::Task<> AuthService::bootstrap()
{
    const std::optional<QString> stored = co_await m_storage.readAuthToken();
    if (!stored || stored->isEmpty()) {
        _setSignedOut();
        notifyListeners();
        co_return;
    }
    std::optional<AuthUser> restored;
    try {
        const auto snapshot = co_await m_storage.readAccountSnapshot();
        if (snapshot.first && !snapshot.first->isEmpty()) restored = AuthUser::fromJson(parseJson(*snapshot.first));
    } catch (...) {
        // An unreadable snapshot: wait for the backend.
        swallowed(QStringLiteral("вход: сохранённый профиль не прочитался"), std::current_exception());
        restored.reset();
    }
    if (restored) {
        m_user = restored;
        m_token = *stored;
        m_status = AuthStatus::ready;
        notifyListeners();
    }
    startDetached(_refreshFromBackend(*stored), QStringLiteral("вход: обновление профиля на старте"));
}

// Tells whether an answer belongs to a session that has ended. The epoch grows in _setSignedOut()
// and _beginSession(), so a request that started at epoch 2 and returns at epoch 3 must not touch
// the profile or the token.
bool AuthService::_sessionOutdated(qint64 epoch, const QString&)
{
    if (epoch == m_sessionEpoch) return false;
    swallowed(QStringLiteral("вход: ответ /api/me пришёл после смены входа — не применяем"),
              QStringLiteral("session epoch %1 → %2").arg(epoch).arg(m_sessionEpoch));
    return true;
}

// Fetches the profile with a token that m_token may not hold yet, and on success adopts both.
// Failures are counted and retried; only a 401 ends the session.
QCoro::Task<> AuthService::_refreshFromBackend(QString token, std::optional<qint64> epochArg)
{
    const qint64 epoch = epochArg.value_or(m_sessionEpoch);
    // A retry brings the epoch of the first attempt, so one that was waiting when the session
    // changed stops here without sending a request.
    if (epoch != m_sessionEpoch) co_return;
    const QPointer<AuthService> alive(this);

    std::exception_ptr failure;
    ProfileAnswer answer;
    try {
        answer = co_await _fetchProfile(token, false);
    } catch (...) {
        failure = std::current_exception();
    }
    // The service may have been destroyed during the fetch, so this check comes before any member
    // is read, for a failure and an answer alike.
    if (!alive) co_return;

    if (failure) {
        swallowed(QStringLiteral("вход: обновление профиля на старте"), failure);
        if (_sessionOutdated(epoch, {})) co_return;
        const int n = ++m_startupRefreshFailures;
        notifyListeners();
        // Failures 1 to 3 each schedule another attempt; the fourth schedules none. Listeners are
        // told of each failure, as startupRefreshFailures is a notifying property.
        if (n <= kStartupRetries)
            startDetached(_retryStartupRefresh(token, epoch, n * kStartupRetryStepMs),
                          QStringLiteral("вход: повтор обновления профиля"));
        co_return;
    }
    if (_sessionOutdated(epoch, {})) co_return;

    if (const std::optional<AuthUser>& fresh = answer.user) {
        m_startupRefreshFailures = 0;
        // The merge needs the old m_user, so it happens before the old profile is overwritten.
        m_user = keepWorkingSubscription(m_user, *fresh);
        m_token = token;
        m_status = AuthStatus::ready;
        if (fresh->subscriptionStatus == QStringLiteral("active")) m_subscriptionNotice.reset();
        _writeSnapshot();
        notifyListeners();
        co_return;
    }
    // Other answers without a profile, such as a 404 or an empty 200, keep the session and
    // schedule no retry.
    if (answer.response.status == 401) {
        // An empty m_token passes this test on purpose: at start-up without a snapshot the token
        // was never adopted, yet its 401 must still lead to the signed-out state.
        if (m_token && *m_token != token) co_return; // answers an older session
        co_await _forceSignOut(SessionEndReason::unauthorized, std::nullopt, QStringLiteral("/api/me"));
    }
}

QCoro::Task<AuthService::ProfileAnswer> AuthService::_fetchProfile(QString token, bool background)
{
    // Sent as unguarded() because both callers handle the 401 themselves, after their epoch
    // checks.
    ProfileAnswer answer;
    answer.response = co_await m_requests->send(
        AccountCall::get(QStringLiteral("/api/me")).withToken(token).unguarded().inBackground(background));
    answer.user = profileOfMeAnswer(answer.response);
    co_return answer;
}

QCoro::Task<> AuthService::_retryStartupRefresh(QString token, qint64 epoch, qint64 delayMs)
{
    const QPointer<AuthService> alive(this);
    co_await m_clock.sleep(delayMs);
    if (!alive) co_return;
    co_await _refreshFromBackend(token, epoch);
}

// Updates the profile of a running session. Unlike _refreshFromBackend() it leaves the token, the
// status and the failure counter alone and schedules no retry; an error is logged and the old
// profile stays.
QCoro::Task<> AuthService::refresh(bool background)
{
    if (!m_token) {
        co_await nextTurn();
        co_return;
    }
    // Epoch and token are copied before the wait, since a sign-out or a new sign-in can change
    // both members while the request runs.
    const qint64 epoch = m_sessionEpoch;
    const QString token = *m_token;
    const QPointer<AuthService> alive(this);

    ProfileAnswer answer;
    try {
        answer = co_await _fetchProfile(token, background);
    } catch (...) {
        if (alive) swallowed(QStringLiteral("вход: обновление профиля"), std::current_exception());
        co_return;
    }
    if (!alive || _sessionOutdated(epoch, {})) co_return;

    if (const std::optional<AuthUser>& fresh = answer.user) {
        m_user = keepWorkingSubscription(m_user, *fresh);
        if (fresh->subscriptionStatus == QStringLiteral("active")) m_subscriptionNotice.reset();
        _writeSnapshot();
        notifyListeners();
        co_return;
    }
    if (answer.response.status == 401)
        co_await sessionRejected(SessionEndReason::unauthorized, QStringLiteral("/api/me"), std::nullopt, token);
}

QCoro::Task<> AuthService::refreshUser()
{
    if (!m_token) {
        co_await nextTurn();
        co_return;
    }
    co_await _refreshFromBackend(*m_token);
}

// The JSON is made from m_user at the moment of the call, so callers must assign the new profile
// first.
void AuthService::_writeSnapshot()
{
    if (!m_user) return;
    // Not awaited; a failed write leaves the previous snapshot in place.
    startDetached(m_storage.writeAccountSnapshot(jsonText(m_user->toJson())), QStringLiteral("вход: запись снимка профиля"));
}

// Stores the notice even with no user. The profile is rewritten and saved only when it isn't
// marked expired yet, so repeated notices cause no further snapshot writes.
void AuthService::markSubscriptionExpired(const SubscriptionNotice& notice)
{
    m_subscriptionNotice = notice;
    if (m_user && m_user->subscriptionStatus != QStringLiteral("expired")) {
        std::optional<QString> expires;
        // A notice without a date leaves "expires" empty, and the copy then keeps the date the
        // profile already has.
        if (notice.expiresAt) expires = notice.expiresAt->toUTC().toString(Qt::ISODateWithMs);
        m_user = m_user->copyWithSubscriptionExpired(expires);
        _writeSnapshot();
    }
    notifyListeners();
}

// Hands the notice out once: a second call returns none until another forced sign-out sets it.
std::optional<QString> AuthService::consumeSignOutNotice()
{
    auto notice = m_signOutNotice;
    m_signOutNotice.reset();
    return notice;
}

bool AuthService::consumePendingHandoff()
{
    const bool pending = m_pendingHandoff;
    m_pendingHandoff = false;
    return pending;
}

void AuthService::dismissWelcome()
{
    if (!m_newUser) return;
    m_newUser = false;
    notifyListeners();
}

// --- sign-out ---------------------------------------------------------------------------

QCoro::Task<> AuthService::sessionRejected(SessionEndReason reason, QString path, std::optional<QString> message,
                                           std::optional<QString> token)
{
    // Without a token argument the rejection applies to whatever session is current. With one it
    // must match: a 401 for key A that arrives after a sign-in with key B is logged and ignored.
    if (!m_token || (token && *token != *m_token)) {
        if (m_token)
            swallowed(QStringLiteral("вход: 401 на ключ прошлой сессии (") + path + QStringLiteral(") — текущую не трогаем"),
                      QStringLiteral("stale token"));
        co_await nextTurn();
        co_return;
    }
    // Only a revoked device also gets a logout call to the server; after a 401 the server has
    // already refused the token.
    co_await _forceSignOut(reason, message, path, reason == SessionEndReason::deviceRevoked);
}

QCoro::Task<> AuthService::_forceSignOut(SessionEndReason reason, std::optional<QString> message, QString path,
                                         bool callServer)
{
    // Several requests can be rejected at about the same time; the first one signs out and the
    // others return while it is still running.
    if (m_signingOut) {
        co_await nextTurn();
        co_return;
    }
    m_signingOut = true;
    FlagReset reset{m_signingOut};
    const QPointer<AuthService> alive(this);

    // Copied now because _clearLocalSession() empties m_token, and the server logout below still
    // needs it.
    const std::optional<QString> kept = m_token;
    qDebug().noquote() << (QStringLiteral("вход: сервер закрыл сессию (") + sessionEndReasonName(reason)
                           + (path.isEmpty() ? QString() : QStringLiteral(", ") + path) + QStringLiteral(") — выходим"));
    m_signOutNotice = sessionEndNotice(reason, message);
    // Must be set before _clearLocalSession(), which reads it to decide whether the outbox is
    // kept.
    m_sessionEndReason = reason;
    co_await _clearLocalSession();
    if (!alive) co_return;
    if (callServer && kept) startDetached(_serverLogout(*kept), QStringLiteral("вход: выход на сервере не прошёл"));
}

// Clears the notice and the reason of an earlier forced sign-out first, so the storage is cleared
// without keeping the outbox. The server is told while the token still exists; _serverLogout()
// swallows its errors, so being offline doesn't prevent the local sign-out.
QCoro::Task<> AuthService::signOut()
{
    m_signOutNotice.reset();
    m_sessionEndReason.reset();
    if (m_token) co_await _serverLogout(*m_token);
    co_await _clearLocalSession();
}

QCoro::Task<> AuthService::_serverLogout(QString token)
{
    try {
        // every answer below 500 is fine
        co_await m_requests->send(
            AccountCall::post(QStringLiteral("/api/auth/mobile-logout")).withToken(token).unguarded());
    } catch (...) {
        swallowed(QStringLiteral("вход: выход на сервере не прошёл"), std::current_exception());
    }
}

QCoro::Task<> AuthService::_clearLocalSession()
{
    const QPointer<AuthService> alive(this);
    // True only after a 401. An empty reason, as in signOut(), compares unequal and gives false.
    const bool keepOutbox = m_sessionEndReason == SessionEndReason::unauthorized;
    try {
        co_await m_storage.clearAll(keepOutbox);
    } catch (...) {
        // A storage error doesn't stop the sign-out: the state in memory is still reset below.
        swallowed(QStringLiteral("выход: не очистилось хранилище"), std::current_exception());
    }
    if (!alive) co_return;
    m_user.reset();
    m_token.reset();
    m_pendingTwoFactorSession.reset();
    DeviceHeaders::setDeviceName(std::nullopt); // later requests carry the default name
    _setSignedOut();
    notifyListeners();
}

// Raising the epoch makes profile answers still on their way outdated. It doesn't notify; each
// caller does that once its own changes are complete.
void AuthService::_setSignedOut()
{
    m_user.reset();
    m_token.reset();
    m_status = AuthStatus::signedOut;
    ++m_sessionEpoch;
}
