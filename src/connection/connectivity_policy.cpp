/*
 * Fetches the connectivity policy from the backend, checks it and keeps the last usable one in
 * memory. bootstrap() starts a refresh at once and arms the repeating timer; refresh() sends the
 * request, unwraps the answer and gives the object to the static parseJson(). Only a fully
 * accepted policy replaces m_policy, after which the listeners are notified. A failed request or
 * rejected answer leaves the previous policy in use, and before the first success there is none.
 */
#include "connection/connectivity_policy.h"

#include <QDebug>
#include <cmath>

#include "backend/device_headers.h"
#include "core/swallowed.h"
#include "core/async.h"
#include "core/json_text.h"

namespace {
// Thrown for a number that makes the policy unusable; parseJson() catches it, logs the text and
// returns none.
class PolicyParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whole units of a number key: absent gives the default, a non-number (null too) throws.
qint64 wholeNumber(const Json& object, const char* key, qint64 fallback)
{
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_number()) throw PolicyParseError(std::string(key) + " is not a number: " + it->dump());
    if (it->is_number_float()) {
        // Fractions are cut towards zero: 20.9 gives 20, and 0.5 gives 0, which parseJson() then
        // rejects for an interval or a time-out.
        const double d = it->get<double>();
        if (!std::isfinite(d)) throw PolicyParseError(std::string(key) + " is not finite");
        return qint64(std::trunc(d));
    }
    // Capped before the conversion, since a value above INT64_MAX would otherwise turn negative.
    if (it->is_number_unsigned()) return qint64(std::min<quint64>(it->get<quint64>(), quint64(INT64_MAX)));
    return it->get<qint64>();
}

// Accepts a plain profile text or an object with "profile" and an optional "variant". An unusable
// item gives none and is skipped by the caller, so it does not cost the whole policy. An empty
// variant is treated as no variant.
std::optional<CascadeEntry> cascadeEntryOf(const Json& item)
{
    if (item.is_string()) {
        const QString profile = toQString(item.get<std::string>());
        if (profile.isEmpty()) return std::nullopt;
        return CascadeEntry{profile, std::nullopt};
    }
    if (!item.is_object()) return std::nullopt;
    const auto profile = jsonMemberText(item, "profile");
    if (!profile || profile->isEmpty()) return std::nullopt;
    std::optional<QString> variant = jsonMemberText(item, "variant");
    if (variant && variant->isEmpty()) variant.reset();
    return CascadeEntry{*profile, variant};
}
}

QString CascadeEntry::toString() const { return variant ? profile + QLatin1Char('/') + *variant : profile; }

// has_value() is hashed too, because a missing variant and an empty one compare as different
// although both give an empty text here.
size_t qHash(const CascadeEntry& entry, size_t seed)
{
    return qHashMulti(seed, entry.profile, entry.variant.value_or(QString()), entry.variant.has_value());
}

ConnectivityPolicyService::ConnectivityPolicyService(BackendHost& host, Clock& clock, Options options, QObject* parent)
    : Observable(parent), m_clock(clock)
{
    HttpClientOptions o = backendClientOptions(ResponseType::bytes);
    o.extraCaCertificates = std::move(options.extraCaCertificates);
    m_calls = std::make_unique<BackendCalls>(std::shared_ptr<HttpClient>(makeBackendClient(std::move(o), clock)), host);
}

ConnectivityPolicyService::~ConnectivityPolicyService() = default;

// May be called again: the timer object is reused and its period starts over, while each call also
// starts its own refresh.
void ConnectivityPolicyService::bootstrap()
{
    startDetached(refresh(), QStringLiteral("политика связи: обновление"));
    if (!m_timer) {
        m_timer = m_clock.createTimer([this]() {
            startDetached(refresh(), QStringLiteral("политика связи: обновление по таймеру"));
        });
    }
    m_timer->start(kRefreshIntervalMs);
}

// A missing or invalid probe URL, or one bad number, rejects the whole policy. The other members
// are lenient: a wrong type there falls back to the default or is left out.
std::optional<ConnectivityPolicy> ConnectivityPolicyService::parseJson(const Json& object)
{
    if (!object.is_object()) return std::nullopt;
    const auto urlText = jsonMemberText(object, "probe_url");
    if (!urlText || urlText->isEmpty()) return std::nullopt;
    // Strict mode refuses a malformed address, where Qt's tolerant default would try to correct
    // it.
    const QUrl url(*urlText, QUrl::StrictMode);
    if (!url.isValid()) return std::nullopt;

    ConnectivityPolicy p;
    p.probeUrl = url;
    const auto enabled = object.find("enabled");
    // A missing or non-boolean value means disabled; it does not reject the policy.
    p.enabled = enabled != object.end() && enabled->is_boolean() && enabled->get<bool>();
    try {
        p.probeIntervalSec = wholeNumber(object, "probe_interval_sec", 20);
        p.probeTimeoutSec = wholeNumber(object, "probe_timeout_sec", 5);
        // Clamped before narrowing to int: 4294967297 becomes INT_MAX, while a plain cast would
        // keep the low 32 bits and give 1.
        p.failThreshold = int(std::clamp<qint64>(wholeNumber(object, "fail_threshold", 3), INT_MIN, INT_MAX));
        p.graceSec = wholeNumber(object, "grace_sec", 10);
        // A period or limit of no time would fire on every turn of the event loop.
        if (p.probeIntervalSec <= 0) throw PolicyParseError("probe_interval_sec is not positive");
        if (p.probeTimeoutSec <= 0) throw PolicyParseError("probe_timeout_sec is not positive");
        // No failure at all would count as "too many", and a grace cannot end before it starts.
        if (p.failThreshold <= 0) throw PolicyParseError("fail_threshold is not positive");
        if (p.graceSec < 0) throw PolicyParseError("grace_sec is negative");
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("ConnectivityPolicyService parse failed: ") + QString::fromUtf8(e.what());
        return std::nullopt;
    }
    const auto prompt = object.find("prompt");
    if (prompt != object.end() && prompt->is_object()) {
        for (const auto& [key, value] : prompt->items()) {
            if (value.is_string()) p.prompt[key] = value;
        }
    }
    const auto cascade = object.find("cascade");
    if (cascade != object.end() && cascade->is_array()) {
        for (const Json& item : *cascade) {
            if (auto entry = cascadeEntryOf(item)) p.cascade << *entry;
        }
    }
    const auto action = object.find("action");
    if (action != object.end() && action->is_string()) p.action = toQString(action->get<std::string>());
    return p;
}

// The service may be destroyed during either await, so self is tested after both before a member
// is used.
QCoro::Task<> ConnectivityPolicyService::refresh()
{
    QPointer<ConnectivityPolicyService> self(this);
    co_await nextTurn();
    if (!self) co_return;
    BackendCalls& calls = *m_calls;
    std::exception_ptr error;
    std::optional<ConnectivityPolicy> parsed;
    try {
        // Once the service is gone the ring tries no further base.
        HttpResponse response = co_await calls.send(BackendCall::get(QLatin1String(kPath)).inBackground(true));
        // Any other status, or an empty body, leaves parsed unset and so ends without a log line
        // or a change.
        if (response.status == 200 && !response.body.isEmpty()) {
            // The leading :: selects the free function that parses text; the plain name would find
            // the static member, which takes an object.
            Json doc = ::parseJson(response.body);
            // The answer may be a JSON text that itself holds the JSON object, so it is parsed a
            // second time. An empty inner text becomes null and fails the object test below.
            if (doc.is_string()) {
                const std::string inner = doc.get<std::string>();
                doc = inner.empty() ? Json() : ::parseJson(inner);
            }
            if (doc.is_object()) parsed = parseJson(doc);
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) co_return;
    if (error) {
        qDebug().noquote() << QStringLiteral("ConnectivityPolicyService.refresh failed: ") + errorText(error);
        co_return;
    }
    if (!parsed) co_return;
    // The new policy is not compared with the old one, so listeners are notified after each good
    // fetch, even when nothing changed.
    m_policy = std::move(parsed);
    notifyListeners();
}
