#include "connection/connection_history_service.h"

#include <QPointer>
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "storage/storage_service.h"
#include "core/swallowed.h"
#include "core/async.h"

namespace {

constexpr qint64 kMsPerHour = 3600000;

// The integer part of a JSON number; throws when it is no number or does not fit.
qint64 integerPart(const Json& value, const char* key)
{
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max())) return qint64(u);
    } else if (value.is_number_float()) {
        const double t = std::trunc(value.get<double>());
        // 2^63 is exactly representable; everything below it in magnitude converts safely.
        if (std::isfinite(t) && t >= -9223372036854775808.0 && t < 9223372036854775808.0) return qint64(t);
    } else {
        throw std::invalid_argument(std::string("поле \"") + key + "\" не число");
    }
    throw std::invalid_argument(std::string("поле \"") + key + "\" вне допустимого диапазона");
}

qint64 optionalField(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() ? 0 : integerPart(*it, key);
}

}

HistoryHour HistoryHour::fromJson(const Json& object)
{
    if (!object.is_object()) throw std::invalid_argument("запись часа не объект");
    const auto h = object.find("h");
    if (h == object.end()) throw std::invalid_argument("нет поля \"h\"");
    HistoryHour hour;
    hour.h = integerPart(*h, "h");
    hour.s = optionalField(object, "s");
    hour.d = optionalField(object, "d");
    hour.u = optionalField(object, "u");
    return hour;
}

Json HistoryHour::toJson() const
{
    Json j = Json::object();
    j["h"] = h;
    j["s"] = s;
    j["d"] = d;
    j["u"] = u;
    return j;
}

HistoryHour HistoryHour::add() const
{
    HistoryHour next = *this;
    ++next.s;
    return next;
}

ConnectionHistoryService::ConnectionHistoryService(StorageService& storage, Clock& clock, QObject* parent)
    : Observable(parent), m_storage(storage), m_clock(clock)
{
}

ConnectionHistoryService::~ConnectionHistoryService() = default;

qint64 ConnectionHistoryService::currentHour() const
{
    const qint64 ms = m_clock.nowUtc().toMSecsSinceEpoch();
    // Rounded down, also before the epoch.
    return ms >= 0 ? ms / kMsPerHour : -((-ms + kMsPerHour - 1) / kMsPerHour);
}

bool ConnectionHistoryService::hasData() const
{
    return std::any_of(m_hours.cbegin(), m_hours.cend(), [](const HistoryHour& hour) { return hour.s > 0; });
}

QCoro::Task<> ConnectionHistoryService::bootstrap()
{
    if (m_loaded || m_loading) {
        co_await nextTurn();
        co_return;
    }
    m_loading = true;
    QPointer<ConnectionHistoryService> self(this);
    QList<HistoryHour> loadedHours;
    try {
        const std::optional<QString> text = co_await m_storage.readConnectionHistory();
        if (text && !text->isEmpty()) {
            const Json decoded = parseJson(*text);
            if (decoded.is_array()) {
                for (const Json& entry : decoded)
                    if (entry.is_object()) loadedHours.append(HistoryHour::fromJson(entry));
            } else {
                swallowed(QStringLiteral("история подключений: на диске не список"), QString::fromUtf8(decoded.type_name()));
            }
        }
    } catch (...) {
        // One bad entry discards the whole stored history.
        loadedHours.clear();
        swallowed(QStringLiteral("история подключений: битый кэш"), std::current_exception());
    }
    if (!self) co_return;
    m_loading = false;
    m_hours = loadedHours;
    trim();
    m_loaded = true;
    notifyListeners();
}

void ConnectionHistoryService::recordConnectedSecond()
{
    const qint64 now = currentHour();
    const auto it = std::find_if(m_hours.begin(), m_hours.end(), [now](const HistoryHour& hour) { return hour.h == now; });
    if (it == m_hours.end())
        m_hours.append(HistoryHour{now, 1, 0, 0});
    else
        *it = it->add();
    trim();
    markDirty();
}

QCoro::Task<> ConnectionHistoryService::flushNow()
{
    if (!m_dirty) {
        co_await nextTurn();
        co_return;
    }
    // Cleared before the write: a second counted meanwhile marks the list dirty again.
    m_dirty = false;
    Json list = Json::array();
    for (const HistoryHour& hour : m_hours) list.push_back(hour.toJson());
    const QString text = jsonText(list);
    QPointer<ConnectionHistoryService> self(this);
    try {
        co_await m_storage.writeConnectionHistory(text);
    } catch (...) {
        // The store does not hold these hours: the next flush must write them.
        if (self) m_dirty = true;
        throw;
    }
}

void ConnectionHistoryService::trim()
{
    const qint64 oldest = currentHour() - (kHoursKept - 1);
    m_hours.removeIf([oldest](const HistoryHour& hour) { return hour.h < oldest; });
    std::stable_sort(m_hours.begin(), m_hours.end(), [](const HistoryHour& a, const HistoryHour& b) { return a.h < b.h; });
}

void ConnectionHistoryService::markDirty()
{
    m_dirty = true;
    if (!m_writeTimer) {
        m_writeTimer = m_clock.createTimer(
            [this]() { startDetached(flushNow(), QStringLiteral("история подключений: запись")); }, true);
    }
    // An armed timer is neither restarted nor delayed; a fired one-shot is no longer active.
    if (!m_writeTimer->isActive()) m_writeTimer->start(kWriteDelayMs);
    notifyListeners();
}
