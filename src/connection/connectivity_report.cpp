/*
 * Builds connectivity reports, posts them and keeps those that could not be delivered in a stored
 * queue. buildConnectivityReport() makes the body, and send() posts it at once. A connection-level
 * failure or a skipped request leads to queueReport(), while a success starts
 * flushQueuedReports(), which posts the stored reports one by one from the oldest. Both queue
 * methods read and rewrite the same stored text, so they do this under m_queueLock. m_flushing
 * lets only one flush run at a time.
 */
#include "connection/connectivity_report.h"

#include "engines/engine_versions.h"
#include "connection/report_queue.h"
#include "core/swallowed.h"
#include "core/async.h"
#include "core/server_time.h"

namespace {

// A missing value leaves the key out altogether, unlike the members that the report sends as
// explicit nulls.
void putOptional(Json& body, const char* key, const std::optional<QString>& value)
{
    if (value) body[key] = toStd(*value);
}
}

QString engineLabelForReport(VpnEngineKind engine)
{
    return engine == VpnEngineKind::xray ? QStringLiteral("xray ") + QLatin1String(kXrayVersion)
                                         : QStringLiteral("sing-box ") + QLatin1String(kSingboxVersion);
}

bool isReportedKind(const QString& kind)
{
    static const QStringList kinds = {QStringLiteral("connect"), QStringLiteral("no_traffic"), QStringLiteral("engine"),
                                      QStringLiteral("profile"), QStringLiteral("crash"), QStringLiteral("update_blocked")};
    return kinds.contains(kind);
}

// Reads no clock or service itself: the values, the context and the time come from the caller. The
// members of extra go in last because they may replace computed ones.
Json buildConnectivityReport(const ConnectivityReportValues& v, const ConnectivityReportContext& c, const QDateTime& nowUtc)
{
    Json body = Json::object();
    body["profile"] = toStd(v.profile);
    putOptional(body, "variant", v.variant);
    putOptional(body, "variant_from", v.variant);
    putOptional(body, "variant_to", v.switchedToVariant);
    if (v.variant) {
        // The zero-based place in the bundle: for the ids a, b, c the variant b gives 1. A variant
        // that is not in the bundle gives -1, and the key is left out.
        const qsizetype index = c.bundleVariantIds.indexOf(*v.variant);
        if (index >= 0) body["variant_index"] = index;
    }
    body["outcome"] = toStd(v.outcome);
    body["probe_fails"] = v.probeFails;
    putOptional(body, "switched_to", v.switchedTo);
    putOptional(body, "switched_to_variant", v.switchedToVariant);
    putOptional(body, "user_action", v.userAction);
    putOptional(body, "app_version", c.appVersion);
    body["platform"] = "desktop";
    body["network"] = toStd(c.network);
    body["carrier"] = nullptr;
    body["carrier_mccmnc"] = nullptr;
    // An unknown kind is dropped, and the rest of the report is still built.
    if (v.kind && isReportedKind(*v.kind)) body["kind"] = toStd(*v.kind);
    putOptional(body, "error_code", v.errorCode);
    // The detail is free text, so it passes through the redaction before it enters the body; an
    // empty one is omitted.
    if (v.errorDetail && !v.errorDetail->isEmpty()) body["error_detail"] = toStd(redactErrorDetail(*v.errorDetail, c.redaction));
    putOptional(body, "os_version", c.osVersion);
    body["device_model"] = nullptr;
    body["engine"] = toStd(c.engineLabel.isEmpty() ? engineLabelForReport(VpnEngineKind::singbox) : c.engineLabel);
    body["occurred_at"] = toStd(utcTimeText(nowUtc));
    body["used_stale_config"] = c.usedStaleConfig;
    body["config_age_s"] = c.configAgeS;
    // A repeated key keeps its place and takes the new value; a new one is appended.
    if (v.extra.is_object()) {
        for (const auto& [key, value] : v.extra.items()) body[key] = value;
    }
    return body;
}

// Adds a summary to the detail while aiming at 500 characters in all, counting the line break
// between them. A detail of 459 leaves room for 40 and is still extended; one of 460 leaves 39 and
// is returned unchanged. The length is not checked afterwards, so summarize has to keep to the
// room it is given.
std::optional<QString> withCascadeSummary(const std::optional<QString>& detail,
                                          const std::function<QString(int room)>& summarize)
{
    const int length = detail ? int(detail->size()) : 0;
    const int room = 500 - length - (length > 0 ? 1 : 0);
    if (room < 40 || !summarize) return detail;
    const QString summary = summarize(room);
    if (summary.isEmpty()) return detail;
    if (length == 0) return summary;
    return *detail + QLatin1Char('\n') + summary;
}

// Rethrows the stored exception because that is how its type can be examined. A null pointer gives
// false.
bool isQueueableReportError(const std::exception_ptr& error)
{
    try {
        if (error) std::rethrow_exception(error);
    } catch (const HttpError& e) {
        return isConnectionLevelError(e) || e.innerAs<BackendRequestSkipped>() != nullptr;
    } catch (...) {
        // Any other error is not one a later send could get past.
    }
    return false;
}

ConnectivityReporter::ConnectivityReporter(BackendHost& host, StorageService& storage, HttpClient& backendClient,
                                           std::function<std::optional<QString>()> token, ConnectionLog& log,
                                           QObject* parent)
    : QObject(parent), m_storage(storage), m_calls(backendClient, host, std::move(token)), m_log(log)
{
}

ConnectivityReporter::~ConnectivityReporter() = default;

// Statuses below 500 are accepted, so a report refused with 400 counts as delivered: send() does
// not queue it, and a flush removes it and goes on to the next one. A report sent from the queue
// goes out anonymously, a fresh one as a signed-in call.
BackendCall ConnectivityReporter::_postCall(Json body, bool anonymous)
{
    BackendCall call = BackendCall::post(QLatin1String(kConnectivityReportPath)).withBody(std::move(body));
    if (!anonymous) call.whenSignedIn();
    call.acceptingStatus(statusBelow(500)).withResponseType(ResponseType::bytes).inBackground(true);
    return call;
}

QCoro::Task<> ConnectivityReporter::send(Json body)
{
    QPointer<ConnectivityReporter> self(this);
    co_await nextTurn();
    if (!self) co_return;
    std::exception_ptr error;
    try {
        // The ring tries no further base once the reporter is gone.
        HttpResponse response = co_await m_calls.send(_postCall(body, false));
        Q_UNUSED(response);
    } catch (...) {
        error = std::current_exception();
    }
    if (!self) co_return;
    if (!error) {
        // A success shows that the backend can be reached, so the stored reports are tried now.
        // Detached, so that the caller of send() does not wait for them.
        startDetached(flushQueuedReports(), QStringLiteral("очередь отчётов: отправка"));
        co_return;
    }
    m_log.log(QStringLiteral("connectivity-report POST failed: ") + errorText(error));
    if (isQueueableReportError(error)) co_await queueReport(std::move(body));
}

QCoro::Task<> ConnectivityReporter::queueReport(Json body)
{
    StorageService& storage = m_storage;
    // Held from the read to the write. Otherwise a flush could write between them, and its removal
    // or this new report would be lost.
    SerialLock::Guard guard = co_await m_queueLock.acquire();
    if (!guard) co_return;
    try {
        const std::optional<QString> text = co_await storage.readReportQueue();
        const std::vector<Json> queue = addQueuedReport(parseReportQueue(text), body);
        co_await storage.writeReportQueue(encodeReportQueue(queue));
    } catch (...) {
        // A storage error is not passed on, so the caller of send() does not see it.
        swallowed(QStringLiteral("очередь отчётов: запись"), std::current_exception());
    }
}

QCoro::Task<> ConnectivityReporter::flushQueuedReports()
{
    QPointer<ConnectivityReporter> self(this);
    co_await nextTurn();
    // A second flush running alongside would read the same oldest report and post it twice.
    if (!self || m_flushing) co_return;
    m_flushing = true;
    // Resets m_flushing on each way out of the coroutine. It is created after the test above, so a
    // refused call cannot clear the flag of the running flush, and it uses the QPointer because
    // the reporter may be gone by then.
    struct ClearFlag {
        QPointer<ConnectivityReporter> self;
        ~ClearFlag()
        {
            if (self) self->m_flushing = false;
        }
    } clearFlag{self};

    const QString what = QStringLiteral("очередь отчётов: отправка");
    StorageService& storage = m_storage;
    BackendCalls& calls = m_calls;
    SerialLock& lock = m_queueLock;

    for (;;) {
        // The reporter may be gone after any await; its lock and store go with it.
        if (!self) co_return;
        // The oldest stored report, read afresh: reports queued meanwhile are in the store.
        std::optional<Json> oldest;
        {
            // The guard's block ends before the request, so new reports can be queued while a slow
            // POST is under way.
            SerialLock::Guard guard = co_await lock.acquire();
            if (!guard) co_return;
            std::exception_ptr error;
            try {
                const std::optional<QString> text = co_await storage.readReportQueue();
                const std::vector<Json> queue = parseReportQueue(text);
                if (!queue.empty()) oldest = queue.front();
            } catch (...) {
                error = std::current_exception();
            }
            if (error) {
                swallowed(what, error);
                co_return;
            }
        }
        if (!oldest || !self) co_return;
        const Json first = *oldest;

        std::exception_ptr error;
        try {
            HttpResponse response = co_await calls.send(_postCall(first, true));
            Q_UNUSED(response);
        } catch (...) {
            error = std::current_exception();
        }
        if (!self) co_return;
        if (error) {
            // The stored queue stays as it was; the next flush tries again.
            swallowed(what, error);
            co_return;
        }

        // Drop only the delivered report from the queue as it is stored now.
        SerialLock::Guard guard = co_await lock.acquire();
        if (!guard) co_return;
        try {
            const std::optional<QString> text = co_await storage.readReportQueue();
            std::vector<Json> queue = parseReportQueue(text);
            const auto delivered = std::find(queue.begin(), queue.end(), first);
            if (delivered != queue.end()) queue.erase(delivered);
            co_await storage.writeReportQueue(encodeReportQueue(queue));
        } catch (...) {
            error = std::current_exception();
        }
        // Going on here would post the same report again at once, since it may still be first in
        // the store. A later flush retries it, so the backend can receive a report twice.
        if (error) {
            swallowed(what, error);
            co_return;
        }
    }
}
