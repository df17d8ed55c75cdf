/*
 * Fetches subscription bundles: each public fetch wraps its request in a task that takes a base
 * host, and _overHosts runs that task over the subscription hosts. A final 401 goes through the
 * keyRefused hook and, if that reports success, the task runs over the hosts once more. The
 * connect uses the fetcher's own retry with "auto", while the countries probe and the fresh fetch
 * make a single GET per host through _fetch. Headers are built when the task runs, so each attempt
 * uses the settings of that moment.
 */
#include "connection/subscription_source.h"

#include <QCoroFuture>
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include "backend/app_config_service.h"
#include "backend/device_headers.h"
#include "core/async.h"
#include "core/swallowed.h"

namespace {
// The time-out text in fetchFresh spells this limit out as 20 s, so the two must change together.
constexpr qint64 kFreshLimitMs = 20000;
}

SubscriptionSource::SubscriptionSource(HttpClient& client, AuthService& auth, BackendHost& host,
                                       AppConfigService* appConfig, Clock& clock, Hooks hooks, QObject* parent)
    : QObject(parent), m_auth(auth), m_calls(client, host), m_appConfig(appConfig), m_clock(clock), m_hooks(std::move(hooks))
{
    // Built in the body because m_hooks must already hold the hooks: the hooks parameter has been
    // moved from by now.
    m_fetcher = std::make_unique<SubscriptionFetcher>(client, &m_auth, m_hooks.log, m_clock);
    QObject::connect(m_fetcher.get(), &SubscriptionFetcher::answered, this, &SubscriptionSource::answered);
}

SubscriptionSource::~SubscriptionSource() = default;

SubscriptionQuery SubscriptionSource::query(const QString& mode) const
{
    SubscriptionQuery q;
    q.mode = mode;
    q.deviceId = subscriptionDeviceId();
    // Called without a check, as is tlsFragmentOff in headers(), so both hooks must be set; only
    // log and keyRefused may be left empty.
    q.selectedCountry = m_hooks.pickedCountry();
    return q;
}

HttpHeaders SubscriptionSource::headers(bool probe) const
{
    return subscriptionHeaders(m_hooks.tlsFragmentOff(), m_appConfig ? m_appConfig->current().engineOrder : QStringList(),
                               probe);
}

QCoro::Task<FetchedConfig> SubscriptionSource::_overHosts(std::function<QCoro::Task<FetchedConfig>(QString base)> task)
{
    // A catch handler cannot contain co_await, so the refusal is carried out of it and the key is
    // told afterwards.
    std::exception_ptr refused;
    try {
        // Passes a copy of the task, since the second run below needs it again.
        FetchedConfig result = co_await runSubFetch<FetchedConfig>(m_appConfig, m_calls, task);
        co_return result;
    } catch (const SubscriptionHttpError& e) {
        if (e.status() != 401 || !m_hooks.keyRefused) throw;
        refused = std::current_exception();
    }
    // The signed request names a key the backend does not know: told once, tried once more.
    if (m_hooks.log) m_hooks.log(QStringLiteral("sub-fetch: 401 — device key not known to the backend, registering it again"));
    // This object may be destroyed while the hook is awaited, so members are touched again only
    // after the pointer has been checked.
    QPointer self(this);
    const bool told = co_await m_hooks.keyRefused();
    if (!self || !told) std::rethrow_exception(refused);
    // Outside the try block, so a second 401 reaches the caller instead of starting another round.
    FetchedConfig retried = co_await runSubFetch<FetchedConfig>(m_appConfig, m_calls, std::move(task));
    co_return retried;
}

QCoro::Task<FetchedConfig> SubscriptionSource::_fetch(QString url, bool probe)
{
    const HttpHeaders h = headers(probe);
    FetchedConfig fetched = co_await m_fetcher->fetchConfig(url, probe, h);
    co_return fetched;
}

QCoro::Task<FetchedConfig> SubscriptionSource::fetchForConnect(QString uuid, QString mode)
{
    std::function<QCoro::Task<FetchedConfig>(QString)> task = [this, uuid, mode](QString base) {
        // The lambda is no coroutine itself: the fetcher takes these arguments by value, so the
        // task it returns does not depend on the captures.
        return m_fetcher->fetchForConnect(base, uuid, query(mode), headers());
    };
    FetchedConfig result = co_await _overHosts(task);
    co_return result;
}

QCoro::Task<QString> SubscriptionSource::fetchCountries(QString uuid)
{
    std::function<QCoro::Task<FetchedConfig>(QString)> task = [this, uuid](QString base) {
        // Filled by hand instead of through query(), which would add the picked country; here
        // selectedCountry stays unset.
        SubscriptionQuery q;
        q.mode = QStringLiteral("countries");
        q.deviceId = subscriptionDeviceId();
        return _fetch(buildSubscriptionUrl(base, uuid, q), true);
    };
    const FetchedConfig answer = co_await _overHosts(task);
    co_return answer.body;
}

QCoro::Task<QString> SubscriptionSource::fetchFresh(QString uuid, QString mode)
{
    // The first to finish of the fetch and the limit wins; the other is ignored.
    struct Race {
        // Shared by both coroutines and the caller through a shared_ptr, because the loser still
        // runs after fetchFresh has returned.
        QPromise<std::optional<QString>> promise;
        bool done = false;
        std::exception_ptr error;
        void finish(std::optional<QString> body)
        {
            // A promise may be finished only once, so the later call must do nothing.
            if (done) return;
            done = true;
            promise.addResult(body);
            promise.finish();
        }
    };
    auto race = std::make_shared<Race>();
    race->promise.start();
    QFuture<std::optional<QString>> future = race->promise.future();
    // Both lambdas capture nothing and take parameters, which are copied into the coroutine frame;
    // captures would vanish with the lambda object when fetchFresh ends.
    auto fetch = [](SubscriptionSource* self, QString uuid, QString mode, std::shared_ptr<Race> race) -> QCoro::Task<> {
        std::optional<QString> body;
        try {
            std::function<QCoro::Task<FetchedConfig>(QString)> task = [self, uuid, mode](QString base) {
                return self->_fetch(buildSubscriptionUrl(base, uuid, self->query(mode)), false);
            };
            FetchedConfig result = co_await self->_overHosts(task);
            body = result.body;
        } catch (...) {
            // After the time-out the caller has its answer; the late error is only reported.
            if (!race->done) race->error = std::current_exception();
            else swallowed(QStringLiteral("впн: свежий профиль после предела"), std::current_exception());
        }
        race->finish(body);
    };
    auto limit = [](Clock& clock, std::shared_ptr<Race> race) -> QCoro::Task<> {
        co_await clock.sleep(kFreshLimitMs);
        race->finish(std::nullopt);
    };
    startDetached(fetch(this, uuid, mode, race), QStringLiteral("впн: свежий профиль"));
    startDetached(limit(m_clock, race), QStringLiteral("впн: предел свежего профиля"));
    const std::optional<QString> body = co_await future;
    if (!body) {
        // No body means failure or time-out, and the stored error tells which: a 404 after 3 s is
        // rethrown here, while 20 s without an answer leaves it null.
        if (race->error) std::rethrow_exception(race->error);
        throw std::runtime_error("time-out after 20 s");
    }
    co_return *body;
}
