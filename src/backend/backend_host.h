#pragma once
// Routes every backend request through a ring of base URLs: starts at the base that last
// answered, moves on only on connection-level errors (or a host that served content we
// cannot verify), remembers the base that answered, and holds background requests back
// after a round in which every host failed (5, 15, 60, then 300 s, ±20 %).
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <functional>
#include <optional>
#include <random>

#include "net/http_error.h"
#include "storage/storage_service.h"
#include "core/clock.h"

// A host answered, but the signed content it served did not verify.
class HostIsNotOurs : public std::exception {
public:
    explicit HostIsNotOurs(QString message);
    const QString& message() const { return m_message; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    QByteArray m_what;
};

// Inner error of the HttpError that run() throws when it refuses a background request.
class BackendRequestSkipped : public std::exception {
public:
    explicit BackendRequestSkipped(QString reason);
    const QString& reason() const { return m_reason; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_reason;
    QByteArray m_what;
};

// Whether an HTTP client error is a connection-level failure (worth trying another host).
bool isConnectionLevelError(const HttpError& error);
// Whether an error is the skip error of a refused background request.
bool isBackendRequestSkipped(const std::exception_ptr& error);
// The connectivity monitor's connection kinds -> network up (true), down (false), unknown.
std::optional<bool> osNetworkState(const QStringList& kinds);

struct BackendRunOptions {
    bool background = false;
    std::optional<int> maxHosts;
};

class BackendHost : public QObject {
    Q_OBJECT
public:
    explicit BackendHost(StorageService& storage, Clock& clock = Clock::system(), QObject* parent = nullptr);

    // The six built-in bases (or the development override's).
    static QStringList builtInBases();
    // Configured bases, then the built-in ones: trimmed, https with a host, one trailing
    // slash removed, duplicates dropped.
    static QStringList mergeHosts(const QStringList& configured);

    QCoro::Task<> bootstrap();
    bool isBootstrapped() const { return m_bootstrapped; }

    QStringList activeHosts() const;
    QString current() const;
    int currentIndex() const;
    int failoverCount() const { return m_failoverCount; }
    int failedRounds() const { return m_failedRounds; }
    std::optional<QDateTime> pauseUntil() const { return m_pauseUntil; }
    std::optional<bool> lastOsNetworkUp() const { return m_lastOsNetworkUp; }

    // Runs task(base) against one base after another; see the class comment.
    template<typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>(QString base)> task, BackendRunOptions options = {});

    void networkChanged(std::optional<bool> up);

    // Providers set by the composition root; each may stay unset.
    std::function<std::optional<QStringList>()> liveHosts;
    std::function<QCoro::Task<std::optional<bool>>()> osNetworkUp;

    // Jitter source in [0, 1); tests make it fixed.
    void setRandomSource(std::function<double()> source) { m_random = std::move(source); }

signals:
    // One hop per base left behind, emitted when a later base answered.
    void failedOver(int fromIndex, int toIndex, const QString& reason);
    // Every host of a round failed; background requests pause for pauseSeconds.
    void roundFailed(int hostsTried, const QString& reason, const QString& network, int pauseSeconds);

private:
    struct Attempt {
        QStringList hosts;
        int toTry = 0;
        int index = 0;
        int failures = 0;
        struct Hop {
            int from, to;
            QString reason;
        };
        QList<Hop> hops;
    };
    enum class Next { tryNext, rethrow };

    QCoro::Task<Attempt> _begin(BackendRunOptions options);
    void _succeeded(const Attempt& attempt);
    Next _failed(Attempt& attempt, const std::exception_ptr& error);
    void _hostAnswered();
    void _roundFailed(int hostsTried, const QString& reason);
    [[noreturn]] void _throwSkip(const QString& reason) const;

    StorageService& m_storage;
    Clock& m_clock;
    std::optional<QString> m_rememberedBase;
    bool m_bootstrapped = false;
    int m_failoverCount = 0;
    int m_failedRounds = 0;
    std::optional<QDateTime> m_pauseUntil;
    std::optional<bool> m_lastOsNetworkUp;
    std::function<double()> m_random;
};

template<typename T>
QCoro::Task<T> BackendHost::run(std::function<QCoro::Task<T>(QString base)> task, BackendRunOptions options)
{
    // The ring may go while a request is out (the services end at quit): the request's own
    // answer or error still reaches its caller, only the ring's bookkeeping is skipped.
    const QPointer<BackendHost> self(this);
    Attempt attempt = co_await _begin(options);
    for (;;) {
        std::exception_ptr error;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task(attempt.hosts.at(attempt.index));
                if (self) _succeeded(attempt);
                co_return;
            } else {
                T result = co_await task(attempt.hosts.at(attempt.index));
                if (self) _succeeded(attempt);
                co_return result;
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (!self || _failed(attempt, error) == Next::rethrow) std::rethrow_exception(error);
    }
}
