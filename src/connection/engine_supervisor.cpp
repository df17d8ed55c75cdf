#include "connection/engine_supervisor.h"

#include <QPointer>
#include <limits>

#include "core/async.h"
#include "core/json.h"
#include "core/swallowed.h"
#include "engines/clash_api.h"
#include "engines/vpn_platform.h"

namespace {
constexpr qint64 kWatchdogMs = 3000;
constexpr qint64 kChannelPollMs = 1500;
constexpr qint64 kQuotaPollMs = 45000;

// The last measured delay of an outbound's history; none when it has none or no usable one.
std::optional<int> lastDelay(const Json& entry)
{
    const auto history = entry.find("history");
    if (history == entry.end() || !history->is_array() || history->empty() || !history->back().is_object())
        return std::nullopt;
    const Json& last = history->back();
    const auto d = last.find("delay");
    if (d == last.end() || !d->is_number_integer()) return std::nullopt;
    const qint64 delay = d->get<qint64>();
    if (delay < 1 || delay > std::numeric_limits<int>::max()) return std::nullopt;
    return int(delay);
}
}

EngineSupervisor::EngineSupervisor(ClashApiClient& clashApi, Clock& clock, Hooks hooks, QObject* parent)
    : QObject(parent), m_clashApi(clashApi), m_clock(clock), m_hooks(std::move(hooks))
{
    m_watchdogTimer = m_clock.createTimer(
        [this]() { startDetached(_watchdogTick(), QStringLiteral("впн: сторож живости движка")); });
    m_channelPollTimer =
        m_clock.createTimer([this]() { startDetached(_pollOnce(), QStringLiteral("впн: опрос канала")); });
    m_quotaTimer =
        m_clock.createTimer([this]() { startDetached(_checkQuota(), QStringLiteral("впн: остаток трафика")); });
}

EngineSupervisor::~EngineSupervisor() = default;

void EngineSupervisor::start()
{
    m_watchdogTimer->stop();
    m_watchdogTimer->start(kWatchdogMs);
    m_channelPollTimer->stop();
    m_lastPolledChannel.reset();
    startDetached(_pollOnce(), QStringLiteral("впн: опрос канала"));
    m_channelPollTimer->start(kChannelPollMs);
}

void EngineSupervisor::startQuota()
{
    m_quotaTimer->stop();
    m_quotaTimer->start(kQuotaPollMs);
}

void EngineSupervisor::stop()
{
    m_watchdogTimer->stop();
    m_channelPollTimer->stop();
    m_lastPolledChannel.reset();
    m_quotaTimer->stop();
}

void EngineSupervisor::stopQuota() { m_quotaTimer->stop(); }

// ---- engine watchdog ----

QCoro::Task<bool> EngineSupervisor::engineAlive()
{
    const bool running = co_await m_hooks.engine().isRunning();
    co_return running;
}

QCoro::Task<> EngineSupervisor::_watchdogTick()
{
    const std::optional<qint64> generation = m_hooks.connection();
    if (!generation) co_return;
    QPointer<EngineSupervisor> self(this);
    bool running = true;
    try {
        running = co_await engineAlive();
    } catch (...) {
        swallowed(QStringLiteral("сторож живости движка"), std::current_exception());
        co_return;
    }
    if (!self || running || m_hooks.connection() != generation) co_return;
    m_watchdogTimer->stop();
    co_await m_hooks.engineDied(*generation);
}

// ---- channel and latency poll ----

QCoro::Task<> EngineSupervisor::_pollOnce()
{
    const std::optional<qint64> generation = m_hooks.connection();
    if (!generation) co_return;
    QPointer<EngineSupervisor> self(this);
    const std::optional<QHash<QString, Json>> proxies = co_await m_clashApi.fetchAllProxies();
    // An answer that arrives after the connection ended belongs to no connection.
    if (!self || !proxies || m_hooks.connection() != generation) co_return;

    bool notify = false;
    const auto selector = proxies->constFind(ClashApiClient::kSelectorTag);
    if (selector != proxies->cend() && selector->is_object()) {
        const QString now = jsonString(*selector, "now");
        if (!now.isEmpty()) {
            const bool first = !m_lastPolledChannel;
            const bool switched = !first && *m_lastPolledChannel != now;
            m_lastPolledChannel = now;
            notify = m_hooks.channel(now, first || switched, switched);
        }
    }

    Latencies latencies;
    bool anyDelay = false;
    latencies.reserve(proxies->size());
    for (auto it = proxies->cbegin(); it != proxies->cend(); ++it) {
        const Json& entry = it.value();
        if (!entry.is_object()) continue;
        const QString type = jsonString(entry, "type");
        if (type == QLatin1String("Selector") || type == QLatin1String("Fallback")) continue;
        const std::optional<int> delay = lastDelay(entry);
        if (delay) anyDelay = true;
        latencies.insert(it.key(), delay);
    }
    if (latencies != m_latencies) {
        m_latencies = latencies;
        notify = true;
    }
    if (anyDelay) m_lastLatencyAt = m_clock.nowLocal();
    if (notify) m_hooks.changed();
}

QCoro::Task<> EngineSupervisor::refreshLatencies()
{
    if (!m_hooks.connection()) co_return;
    QPointer<EngineSupervisor> self(this);
    const bool triggered = co_await m_clashApi.triggerGroupDelay();
    Q_UNUSED(triggered);
    if (!self) co_return;
    co_await _pollOnce();
}

// ---- hard-bypass traffic quota ----

QCoro::Task<> EngineSupervisor::_checkQuota()
{
    const std::optional<qint64> generation = m_hooks.connection();
    if (!generation || !m_hooks.quotaApplies()) co_return;
    QPointer<EngineSupervisor> self(this);
    try {
        co_await m_hooks.refreshAccount();
    } catch (...) {
        // The next check asks again.
        swallowed(QStringLiteral("квота трафика: аккаунт не прочитан"), std::current_exception());
        co_return;
    }
    // The answer of an earlier connection or profile moves nothing.
    if (!self || m_hooks.connection() != generation || !m_hooks.quotaApplies()) co_return;
    if (m_hooks.quotaUsedUp()) m_hooks.quotaExhausted();
}
