/*
 * Posts one report to its routes one after another until one accepts it, a web origin answers that
 * the person is rate limited, or all automatic routes have failed. The state lives in m_attempts,
 * one entry per route, and the whole list is emitted after each change, so a listener never has to
 * merge updates. Cancelling is a flag read around those emissions. A rejected session is passed to
 * the callback at most once per send and does not stop the remaining routes from being tried.
 */
#include "support/report_sender.h"

#include <QPointer>
#include <cmath>

#include "backend/backend_call.h"
#include "backend/doh_resolver.h"
#include "net/http_client.h"
#include "core/async.h"
#include "core/dev_override.h"

namespace {

// The order must follow the enum: send() uses positions 0 to 2 for the web origins and
// int(SendAttemptKind::secure), which is 3, as indexes into the list built from this array.
constexpr SendAttemptKind kKinds[] = {SendAttemptKind::primary, SendAttemptKind::backup, SendAttemptKind::proxy,
                                      SendAttemptKind::secure, SendAttemptKind::telegram};

}

SendAttempt SendAttempt::copyWith(SendAttemptStatus newStatus, std::optional<QString> newError) const
{
    SendAttempt next = *this;
    next.status = newStatus;
    if (newError) next.error = std::move(newError);
    return next;
}

ReportRoutes ReportRoutes::defaults()
{
    ReportRoutes r;
    r.origins = DevOverride::reportOrigins();
    // The built-in origins are used only when the override is empty. An override of one origin A
    // becomes A, A, A, and one of five is cut to its first three.
    if (r.origins.isEmpty())
        r.origins = {QStringLiteral("https://trevalune.app"), QStringLiteral("https://api.trevalune.app"),
                     QStringLiteral("https://trevalune-api.edge-pages.dev")};
    // An override of fewer origins repeats its last one: a development build never falls
    // back to the service's own addresses.
    while (r.origins.size() < 3) r.origins << r.origins.last();
    r.origins = r.origins.mid(0, 3);
    r.secureSite = DohResolver::defaultSettings().domain;
    return r;
}

ReportSender::ReportSender(SessionRejected onSessionRejected, Clock& clock, ReportRoutes routes, QObject* parent)
    : QObject(parent), m_onSessionRejected(std::move(onSessionRejected)), m_clock(clock), m_routes(std::move(routes))
{
}

SendSnapshot ReportSender::initialSnapshot()
{
    SendSnapshot list;
    for (SendAttemptKind kind : kKinds) list.append(SendAttempt{kind, SendAttemptStatus::pending, std::nullopt});
    return list;
}

Json ReportSender::reportBody(const Json& diagnostics, const QString& note)
{
    Json body = Json::object();
    if (!note.isEmpty()) body["note"] = toStd(note);
    body["diagnostics"] = diagnostics;
    return body;
}

// Empty means "not a rate limit"; 0 means a rate limit without a usable wait. Status 429 is enough
// by itself, whatever the body holds; with another status the body must be an object whose "error"
// is "rate_limited".
std::optional<int> ReportSender::rateLimitRetryAfter(int status, const QByteArray& body)
{
    Json doc;
    try {
        doc = parseJson(QString::fromUtf8(body));
    } catch (const std::exception&) {
        doc = Json();
    }
    // Arrays and bare values are treated like unreadable JSON, so the lookups below work on an
    // object only.
    if (!doc.is_object()) doc = Json();
    if (status != 429) {
        if (!doc.is_object()) return std::nullopt;
        const auto error = doc.find("error");
        if (error == doc.end() || !error->is_string() || error->get<std::string>() != "rate_limited") return std::nullopt;
    }
    if (!doc.is_object()) return 0;
    const auto value = doc.find("retry_after");
    if (value == doc.end()) return 0;
    if (value->is_number_integer()) {
        const qint64 n = value->get<qint64>();
        // Negative waits become 0, and large ones are held to the int range before the narrowing
        // cast.
        return n < 0 ? 0 : int(std::min<qint64>(n, std::numeric_limits<int>::max()));
    }
    if (value->is_number()) {
        const double d = value->get<double>();
        // Written as a negated comparison so that NaN also ends here, not only negative numbers. A
        // wait of 2.5 is rounded to 3 below.
        if (!(d >= 0)) return 0;
        return int(std::min<double>(std::round(d), std::numeric_limits<int>::max()));
    }
    QString text;
    if (value->is_string()) text = toQString(value->get<std::string>());
    else if (!value->is_null()) text = toQString(value->dump());
    // Text must be a whole number: "30" gives 30, while "2.5", an empty text and null give 0.
    bool ok = false;
    const int n = text.toInt(&ok);
    return ok && n > 0 ? n : 0;
}

QString ReportSender::rateLimitedWords(std::optional<int> seconds)
{
    const int s = seconds.value_or(0);
    QString when;
    // Minutes are rounded up so that the promised wait is not too short: 60 s gives 1, 61 s gives
    // (61 + 59) / 60 = 2. An absent wait counts as 0 and gets the vague wording.
    if (s > 59) when = QStringLiteral("через ") + QString::number((s + 59) / 60) + QStringLiteral(" мин");
    else if (s >= 1) when = QStringLiteral("меньше чем через минуту");
    else when = QStringLiteral("через несколько минут");
    return QStringLiteral("Ваш предыдущий отчёт уже у нас — операторы его видят. Новый можно отправить ") + when
         + QStringLiteral(".");
}

QString ReportSender::_shortError(const QString& text)
{
    // Up to 80 characters stay as they are; longer text becomes 77 characters and an ellipsis, 78
    // in all.
    if (text.size() <= 80) return text;
    return text.left(77) + QStringLiteral("…");
}

QString ReportSender::failureText(const std::exception_ptr& error)
{
    try {
        // Rethrowing is the way to reach the type behind an exception_ptr. DohError has to be
        // caught first so that its own message() is used.
        std::rethrow_exception(error);
    } catch (const DohError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

bool ReportSender::emitSnapshot()
{
    // The flag is read again after the emission because a directly connected slot may call
    // cancel() while it runs. Callers must stop on false.
    if (m_cancelled) return false;
    emit snapshot(m_attempts);
    return !m_cancelled;
}

QCoro::Task<> ReportSender::send(QString token, Json diagnostics, QString note)
{
    // The sender may be destroyed while a request is awaited, so this pointer is checked after
    // each network wait before a member is touched.
    QPointer self(this);
    // A new send clears an earlier cancel(), so cancelling beforehand has no effect on it.
    m_cancelled = false;
    m_running = true;
    m_attempts = initialSnapshot();
    // Each exit with the sender still alive goes through here, so m_running is cleared. A
    // cancelled send finishes without ended().
    const auto finish = [self]() {
        if (!self) return;
        self->m_running = false;
        if (!self->m_cancelled) emit self->ended();
    };
    if (!emitSnapshot()) { finish(); co_return; }

    const Json body = reportBody(diagnostics, note);
    m_rejectionReported = false;
    const auto reportRejection = [this, &token]() {
        if (m_rejectionReported) return;
        m_rejectionReported = true;
        if (m_onSessionRejected) m_onSessionRejected(token);
    };

    HttpClientOptions options;
    options.connectTimeoutMs = kConnectTimeoutMs;
    options.sendTimeoutMs = kSendTimeoutMs;
    options.receiveTimeoutMs = kReceiveTimeoutMs;
    options.responseType = ResponseType::bytes;
    options.extraCaCertificates = m_routes.extraCaCertificates;
    // No interceptors: no device headers, no signature, no session guard.
    HttpClient client(options, m_clock);

    for (int i = 0; i < 3 && i < m_routes.origins.size(); ++i) {
        m_attempts[i] = m_attempts[i].copyWith(SendAttemptStatus::trying);
        if (!emitSnapshot()) { finish(); co_return; }

        HttpHeaders headers;
        if (const auto authorization = bearerAuthorization(token)) headers.set("Authorization", *authorization);
        headers.set("Content-Type", QByteArrayLiteral("application/json"));
        std::optional<HttpResponse> answer;
        std::exception_ptr failure;
        try {
            answer = co_await client.postJson(m_routes.origins.at(i) + QLatin1String(kPath), body, headers);
        } catch (...) {
            // The exception is only stored here because co_await is not allowed in a handler, and
            // the sender must be checked before its state is changed.
            failure = std::current_exception();
        }
        if (!self) co_return;
        if (failure) {
            m_attempts[i] = m_attempts[i].copyWith(SendAttemptStatus::failed, _shortError(failureText(failure)));
            if (!emitSnapshot()) { finish(); co_return; }
            continue;
        }
        // The callback runs before the route is marked, and also when the send was cancelled
        // during the request. A 401 then goes on as an ordinary failure, so the next route is
        // tried.
        if (answer->status == 401) reportRejection();
        if (answer->status == 200) {
            m_attempts[i] = m_attempts[i].copyWith(SendAttemptStatus::succeeded);
            emitSnapshot();
            { finish(); co_return; }
        }
        // A rate limit ends the whole send: the remaining routes are not tried and stay pending.
        if (const auto seconds = rateLimitRetryAfter(answer->status, answer->body)) {
            m_attempts[i] = m_attempts[i].copyWith(SendAttemptStatus::rateLimited, QString::number(*seconds));
            emitSnapshot();
            { finish(); co_return; }
        }
        m_attempts[i] = m_attempts[i].copyWith(SendAttemptStatus::failed, QStringLiteral("HTTP ") + QString::number(answer->status));
        if (!emitSnapshot()) { finish(); co_return; }
    }

    // Reached only when no web origin accepted the report or announced a rate limit.
    const int secure = int(SendAttemptKind::secure);
    m_attempts[secure] = m_attempts[secure].copyWith(SendAttemptStatus::trying);
    if (!emitSnapshot()) { finish(); co_return; }
    std::exception_ptr failure;
    try {
        // The token goes only to the service's own site; TLS checks that name.
        if (DohResolver::settings().domain != m_routes.secureSite)
            throw DohError(DohError::Kind::format, QStringLiteral("secure route site is not the service's own"));
        QList<QPair<QString, QString>> extra;
        if (const auto authorization = bearerAuthorization(token)) extra.append({QStringLiteral("Authorization"), *authorization});
        co_await DohResolver::postJson(body, extra);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        m_attempts[secure] = m_attempts[secure].copyWith(SendAttemptStatus::succeeded);
        emitSnapshot();
        { finish(); co_return; }
    }
    const QString text = failureText(failure);
    // Here the status is known only from the failure's text, so this comparison depends on the
    // exact wording "HTTP 401".
    if (text == QLatin1String("HTTP 401")) reportRejection();
    m_attempts[secure] = m_attempts[secure].copyWith(SendAttemptStatus::failed, _shortError(text));
    emitSnapshot();
    { finish(); co_return; }
}
