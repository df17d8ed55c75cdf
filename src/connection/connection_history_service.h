#pragma once
// Connected seconds per UTC hour for the last 24 hours, for the home screen's chart.
// Counted in memory every second while connected; written to the store at most every 30 s.
#include <QCoroTask>
#include <QList>
#include <memory>

#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"

class StorageService;

struct HistoryHour {
    qint64 h = 0; // whole hours since the Unix epoch, UTC
    qint64 s = 0; // connected seconds in that hour
    qint64 d = 0; // carried unchanged from stored data; 0 for hours created here
    qint64 u = 0; // likewise

    // "h" is required, "s", "d" and "u" default to 0; any JSON number gives its integer
    // part. Throws std::invalid_argument for a missing or non-number "h", a present
    // non-number field, or a number outside the 64-bit range.
    static HistoryHour fromJson(const Json& object);
    // {"h", "s", "d", "u"} in this order.
    Json toJson() const;
    // A copy with one more connected second.
    HistoryHour add() const;

    bool operator==(const HistoryHour&) const = default;
};

class ConnectionHistoryService : public Observable {
    Q_OBJECT
    Q_PROPERTY(bool hasData READ hasData NOTIFY changed)
    Q_PROPERTY(bool loaded READ loaded NOTIFY changed)
public:
    static constexpr qint64 kWriteDelayMs = 30000;
    static constexpr qint64 kHoursKept = 24;

    explicit ConnectionHistoryService(StorageService& storage, Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~ConnectionHistoryService() override;

    // Loads the stored hours once; later calls return at once. Never fails: a stored text
    // that cannot be read leaves the history empty (the next write replaces it).
    QCoro::Task<> bootstrap();
    // One connected second in the current UTC hour; arms the write timer when none is armed.
    void recordConnectedSecond();
    // Writes the hours when they changed since the last write; store errors reach the caller.
    QCoro::Task<> flushNow();

    // Ascending by hour.
    QList<HistoryHour> hours() const { return m_hours; }
    // True when any hour has connected seconds.
    bool hasData() const;
    bool loaded() const { return m_loaded; }
    bool dirty() const { return m_dirty; }

    // The current UTC hour: epoch milliseconds / 3,600,000, rounded down.
    qint64 currentHour() const;

private:
    void trim();
    void markDirty();

    StorageService& m_storage;
    Clock& m_clock;
    QList<HistoryHour> m_hours;
    bool m_loaded = false;
    bool m_loading = false;
    bool m_dirty = false;
    std::unique_ptr<ClockTimer> m_writeTimer; // one-shot; armed while active
};
