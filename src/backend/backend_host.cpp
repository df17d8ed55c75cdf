/*
 * Tries one base URL after another until a host answers. run() takes an Attempt from _begin, a
 * snapshot of the host list with a start index, awaits the caller's task on that base and passes
 * the outcome to _succeeded or _failed; the latter moves the index on or has the error rethrown.
 * Hops and failures stay in the Attempt, while the remembered base, failed-round count, pause and
 * last network state are shared by concurrent runs. The stored base must be loaded before a start
 * index is picked, so _begin awaits bootstrap() first.
 */
#include "backend/backend_host.h"

#include <QUrl>
#include <cmath>

#include "core/swallowed.h"
#include "core/async.h"
#include "core/dev_override.h"

// m_what is built from m_message after the parameter was moved away, so m_message has to stay
// declared first in the class. Keeping the UTF-8 bytes as a member lets what() return a pointer
// that lives as long as the exception.
HostIsNotOurs::HostIsNotOurs(QString message)
    : m_message(std::move(message)), m_what(("HostIsNotOurs: " + m_message).toUtf8())
{
}

BackendRequestSkipped::BackendRequestSkipped(QString reason)
    : m_reason(std::move(reason)), m_what(("BackendRequestSkipped: " + m_reason).toUtf8())
{
}

bool isConnectionLevelError(const HttpError& error)
{
    switch (error.kind()) {
    case HttpError::Kind::connectTimeout:
    case HttpError::Kind::sendTimeout:
    case HttpError::Kind::receiveTimeout:
    case HttpError::Kind::connectionError:
        return true;
    case HttpError::Kind::badCertificate:
    case HttpError::Kind::badResponse:
    case HttpError::Kind::cancel:
        return false;
    case HttpError::Kind::unknown:
        break;
    }
    // Reached just for the unknown kind, where the text is the remaining clue. The inner error's
    // text wins over the outer message, and lower-casing matches the lower-case needles.
    const QString text = (error.inner() ? error.innerText() : error.message()).toLower();
    static const char* const needles[] = {"socket", "handshake", "failed host lookup", "connection refused",
                                          "network is unreachable", "connection closed", "connection reset"};
    for (const char* n : needles) {
        if (text.contains(QLatin1String(n))) return true;
    }
    return false;
}

// Rethrowing is how the type behind an exception_ptr is found. The marker counts only as the inner
// error of an HttpError, the shape _throwSkip builds; a null pointer gives false.
bool isBackendRequestSkipped(const std::exception_ptr& error)
{
    try {
        if (error) std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return e.innerAs<BackendRequestSkipped>() != nullptr;
    } catch (...) {
        return false; // any other error: not a skipped request
    }
    return false;
}

// A VPN alone does not show whether a real link lies under it: {"vpn"} and {"none", "vpn"} give
// unknown, {"wifi", "vpn"} gives true, and {"none"} or an empty list gives false.
std::optional<bool> osNetworkState(const QStringList& kinds)
{
    if (kinds.isEmpty()) return false;
    if (std::all_of(kinds.begin(), kinds.end(), [](const QString& k) { return k == QLatin1String("none"); })) return false;
    for (const QString& k : kinds) {
        if (k != QLatin1String("none") && k != QLatin1String("vpn")) return true;
    }
    return std::nullopt;
}

BackendHost::BackendHost(StorageService& storage, Clock& clock, QObject* parent)
    : QObject(parent), m_storage(storage), m_clock(clock)
{
    m_random = []() {
        static std::mt19937_64 gen(std::random_device{}());
        return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    };
}

// The order matters twice: it is the failover order, and bootstrap() may resolve a stored index
// against this list, so reordering changes which base that index selects.
QStringList BackendHost::builtInBases()
{
    const QStringList dev = DevOverride::backendBases();
    if (!dev.isEmpty()) return dev;
    return {
        QStringLiteral("https://ru.trevalune.app"),
        QStringLiteral("https://api.trvl-relay.net"),
        QStringLiteral("https://api.trevalune.app"),
        QStringLiteral("https://s2.trvl-mirror.org"),
        QStringLiteral("https://trevalune.app"),
        QStringLiteral("https://trevalune-api.edge-pages.dev"),
    };
}

QStringList BackendHost::mergeHosts(const QStringList& configured)
{
    QStringList out;
    const auto add = [&out](const QString& raw) {
        QString base = raw.trimmed();
        if (base.isEmpty()) return;
        const QUrl url(base, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return;
        if (base.endsWith(QLatin1Char('/'))) base.chop(1);
        // Duplicates are compared as exact text after trimming, and the first occurrence keeps its
        // place, so a configured base that is also built in stays at its configured position.
        if (!out.contains(base)) out << base;
    };
    for (const QString& b : configured) add(b);
    for (const QString& b : builtInBases()) add(b);
    return out;
}

QStringList BackendHost::activeHosts() const
{
    std::optional<QStringList> configured;
    if (liveHosts) {
        try {
            configured = liveHosts();
        } catch (...) {
            // The built-in hosts still answer.
            swallowed(QStringLiteral("хост бэкенда: список хостов из настроек не прочитан"), std::current_exception());
            configured.reset();
        }
    }
    return mergeHosts(configured.value_or(QStringList{}));
}

// A remembered base that has left the list is passed over but not forgotten, so it is used again
// if the list regains it. Until then the first host is chosen.
QString BackendHost::current() const
{
    const QStringList hosts = activeHosts();
    if (m_rememberedBase && hosts.contains(*m_rememberedBase)) return *m_rememberedBase;
    return hosts.value(0);
}

int BackendHost::currentIndex() const { return std::max<int>(0, int(activeHosts().indexOf(current()))); }

QCoro::Task<> BackendHost::bootstrap()
{
    const QPointer<BackendHost> self(this);
    const auto name = co_await m_storage.readBackendHostName();
    if (!self) co_return;
    if (name && !name->isEmpty()) {
        m_rememberedBase = *name;
    } else {
        // The stored index is consulted only when no base name is stored. It is range-checked
        // because the list may be shorter than when the index was written.
        const int idx = co_await m_storage.readBackendHostIndex();
        if (!self) co_return;
        const QStringList builtIn = builtInBases();
        if (idx >= 0 && idx < builtIn.size()) m_rememberedBase = builtIn.at(idx);
    }
    m_bootstrapped = true;
}

// To a caller that looks only at the kind, this is a connection failure; the inner
// BackendRequestSkipped tells it apart. run() awaits _begin outside its try block, so a skip does
// not reach _failed and is not counted as a failed round.
void BackendHost::_throwSkip(const QString& reason) const
{
    HttpRequest empty;
    throw HttpError(HttpError::Kind::connectionError, QStringLiteral("запрос не отправлен: ") + reason, empty, std::nullopt,
                    std::make_exception_ptr(BackendRequestSkipped(reason)));
}

QCoro::Task<BackendHost::Attempt> BackendHost::_begin(BackendRunOptions options)
{
    const QPointer<BackendHost> self(this);
    // Builds its error without touching members, since it is used after an await during which this
    // object may have been destroyed.
    const auto gone = [] {
        return HttpError(HttpError::Kind::connectionError, QStringLiteral("запрос не отправлен: хосты бэкенда закрыты"), HttpRequest{});
    };
    if (!m_bootstrapped) co_await bootstrap();
    if (!self) throw gone();
    // Foreground requests pass over both checks, so they can reach a host, and thereby end the
    // pause, while background ones are still held back.
    if (options.background) {
        const QDateTime now = m_clock.nowLocal();
        if (m_pauseUntil && now < *m_pauseUntil)
            _throwSkip(QStringLiteral("между кругами пауза до ") + m_pauseUntil->toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")));
        std::optional<bool> up;
        if (osNetworkUp) {
            try {
                up = co_await osNetworkUp();
            } catch (...) {
                // Unknown: the request goes out as if the network were there.
                swallowed(QStringLiteral("хост бэкенда: состояние сети не прочитано"), std::current_exception());
                up.reset();
            }
            if (!self) throw gone();
        }
        // An unknown reading leaves the last known state in place for the roundFailed report.
        if (up) m_lastOsNetworkUp = up;
        if (up && !*up) _throwSkip(QStringLiteral("сети нет по данным системы"));
    }
    Attempt a;
    a.hosts = activeHosts();
    const int n = int(a.hosts.size());
    // With six hosts, an unset limit or 10 gives 6 tries, 3 gives 3, and 0 or a negative limit
    // still gives 1.
    if (!options.maxHosts || *options.maxHosts >= n) a.toTry = n;
    else if (*options.maxHosts < 1) a.toTry = 1;
    else a.toTry = *options.maxHosts;
    a.index = std::max<int>(0, int(a.hosts.indexOf(current())));
    co_return a;
}

void BackendHost::_hostAnswered()
{
    m_failedRounds = 0;
    m_pauseUntil.reset();
}

void BackendHost::_succeeded(const Attempt& attempt)
{
    _hostAnswered();
    const QString base = attempt.hosts.at(attempt.index);
    // The store is written only when the base changes. The write runs detached, so the caller's
    // answer does not wait for it.
    if (m_rememberedBase != base) {
        m_rememberedBase = base;
        startDetached(m_storage.writeBackendHostName(base), QStringLiteral("хост бэкенда: запись"));
    }
    for (const auto& hop : attempt.hops) {
        // run() calls this inside its try block, so an exception escaping from a listener would
        // turn an answered request into a failed one.
        try {
            emit failedOver(hop.from, hop.to, hop.reason);
        } catch (...) {
            swallowed(QStringLiteral("хост бэкенда: слушатель смены хоста"), std::current_exception());
        }
    }
}

BackendHost::Next BackendHost::_failed(Attempt& attempt, const std::exception_ptr& error)
{
    ++attempt.failures;
    // The index wraps round: with six hosts, a start at 4 and toTry 3, the bases tried are 4, 5
    // and 0.
    const int next = (attempt.index + 1) % int(attempt.hosts.size());
    const bool lastHost = attempt.failures >= attempt.toTry;
    const auto hop = [&](const QString& reason) {
        // Counted as the hop happens, even if the round fails later; the failedOver signals wait
        // in attempt.hops until a host answers.
        ++m_failoverCount;
        attempt.hops.append({attempt.index, next, reason});
        attempt.index = next;
        return Next::tryNext;
    };
    try {
        std::rethrow_exception(error);
    } catch (const HostIsNotOurs&) {
        // The host did answer, so even when the tries run out here the pause is lifted and no
        // failed round is counted.
        if (lastHost) {
            _hostAnswered();
            return Next::rethrow;
        }
        return hop(QStringLiteral("not_ours"));
    } catch (const HttpError& e) {
        // Other HTTP errors go straight to the caller without trying another host, and they clear
        // the pause as an answer does.
        if (!isConnectionLevelError(e)) {
            _hostAnswered();
            return Next::rethrow;
        }
        QString reason;
        switch (e.kind()) {
        case HttpError::Kind::connectTimeout: reason = QStringLiteral("connect_timeout"); break;
        case HttpError::Kind::sendTimeout: reason = QStringLiteral("send_timeout"); break;
        case HttpError::Kind::receiveTimeout: reason = QStringLiteral("receive_timeout"); break;
        case HttpError::Kind::connectionError: reason = QStringLiteral("connection_refused"); break;
        default: reason = QStringLiteral("other"); break;
        }
        if (lastHost) {
            _roundFailed(attempt.failures, reason);
            return Next::rethrow;
        }
        return hop(reason);
    } catch (...) {
        // Errors of other types say nothing about the host, so the pause and the round count stay
        // as they are.
        return Next::rethrow;
    }
}

void BackendHost::_roundFailed(int hostsTried, const QString& reason)
{
    const QDateTime now = m_clock.nowLocal();
    // Requests that fail while a pause is running neither lengthen it nor raise the step, so a
    // burst of parallel failures counts as one round.
    if (m_pauseUntil && now < *m_pauseUntil) return;
    ++m_failedRounds;
    static const int steps[] = {5, 15, 60, 300};
    const int base = steps[std::min(m_failedRounds, 4) - 1];
    const double r = m_random ? m_random() : 0.5;
    // The factor runs from 0.8 to just under 1.2: the first failed round pauses for 4 to 6 s, the
    // third for 48 to 72 s, and from the fourth on for 240 to 360 s. Without a random source r is
    // 0.5, which gives the plain step.
    const qint64 pauseMs = std::llround(base * 1000.0 * (0.8 + 0.4 * r));
    m_pauseUntil = now.addMSecs(pauseMs);
    const QString network = !m_lastOsNetworkUp ? QStringLiteral("unknown")
                            : *m_lastOsNetworkUp ? QStringLiteral("up")
                                                 : QStringLiteral("down");
    try {
        emit roundFailed(hostsTried, reason, network, int(pauseMs / 1000));
    } catch (...) {
        swallowed(QStringLiteral("хост бэкенда: слушатель неудачного круга"), std::current_exception());
    }
}

void BackendHost::networkChanged(std::optional<bool> up)
{
    m_lastOsNetworkUp = up;
    // The round count is kept: if the network returns after two failed rounds and the next round
    // fails too, the pause is based on 60 s, not 5.
    if (up && *up) m_pauseUntil.reset();
}
