#pragma once
// Delivers one problem report over its routes in a fixed order (three web origins, then the
// DNS-over-HTTPS secure route) and announces the state of every route as it goes. The
// Telegram route is never tried here; it stays pending for the person to use by hand.
#include <QCoroTask>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "core/json.h"

enum class SendAttemptKind { primary, backup, proxy, secure, telegram };
enum class SendAttemptStatus { pending, trying, succeeded, failed, rateLimited };

struct SendAttempt {
    SendAttemptKind kind = SendAttemptKind::primary;
    SendAttemptStatus status = SendAttemptStatus::pending;
    // failed: "HTTP <status>" or the shortened failure; rateLimited: the seconds as text.
    std::optional<QString> error;

    // The same route with a new status; the old error stays unless a new one is given.
    SendAttempt copyWith(SendAttemptStatus newStatus, std::optional<QString> newError = std::nullopt) const;
    bool operator==(const SendAttempt&) const = default;
};
using SendSnapshot = QList<SendAttempt>;
Q_DECLARE_METATYPE(SendSnapshot)

// Where the routes go. Constants of the program; the development override points them at
// loopback.
struct ReportRoutes {
    QStringList origins;  // primary, backup, proxy (https, no trailing slash)
    QString secureSite;   // the only site the secure route may carry the token to
    QList<QSslCertificate> extraCaCertificates;

    static ReportRoutes defaults();
};

class ReportSender : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kPath = "/api/feedback/vpn-broken";
    static constexpr int kConnectTimeoutMs = 6000;
    static constexpr int kSendTimeoutMs = 8000;
    static constexpr int kReceiveTimeoutMs = 8000;

    using SessionRejected = std::function<void(const QString& token)>;

    explicit ReportSender(SessionRejected onSessionRejected, Clock& clock = Clock::system(),
                          ReportRoutes routes = ReportRoutes::defaults(), QObject* parent = nullptr);

    // Emits snapshot() for every change and ended() once delivered, rate limited or with
    // every route failed; never throws. A cancelled send stops at its next emission.
    QCoro::Task<> send(QString token, Json diagnostics, QString note);
    void cancel() { m_cancelled = true; }
    bool running() const { return m_running; }

    // {"note" (when not empty), "diagnostics"}.
    static Json reportBody(const Json& diagnostics, const QString& note);
    static std::optional<int> rateLimitRetryAfter(int status, const QByteArray& body);
    static QString rateLimitedWords(std::optional<int> seconds);
    static QString _shortError(const QString& text);
    // The text form of a failure of a route.
    static QString failureText(const std::exception_ptr& error);
    static SendSnapshot initialSnapshot();

signals:
    void snapshot(const SendSnapshot& attempts);
    void ended();

private:
    // False when the listener has gone (cancelled).
    bool emitSnapshot();

    SessionRejected m_onSessionRejected;
    Clock& m_clock;
    ReportRoutes m_routes;
    SendSnapshot m_attempts;
    bool m_rejectionReported = false;
    bool m_cancelled = false;
    bool m_running = false;
};
