#pragma once
// The signed-in account: the profile (AuthUser) and its snapshot, the sign-in state, the
// bearer token and the session epoch; sign-in, sign-out and forced sign-out. The account's
// other calls are AccountService's.
#include <QDateTime>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "net/http_client.h"
#include "backend/backend_host.h"
#include "account/account_request.h"
#include "account/family.h"
#include "account/session_guard.h"
#include "storage/storage_service.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/observable.h"

enum class SubscriptionState { active, none, expired, unknown };
enum class AuthStatus { unknown, signedOut, awaiting2FA, ready };

QString subscriptionStateName(SubscriptionState state); // bare value name
QString authStatusName(AuthStatus status);               // bare value name

// The account profile as "/api/me" and the sign-in answers give it; also the stored
// snapshot "account_snapshot_v1" (all 35 keys, in order, absent values as null).
struct AuthUser {
    qint64 id = 0;
    std::optional<QString> publicId;
    bool hasPassword = true;
    QString username;
    std::optional<QString> firstName;
    std::optional<QString> email;
    bool emailVerified = false;
    std::optional<QString> region;
    std::optional<QString> xrayUuid;
    std::optional<QString> subscriptionExpires;
    std::optional<QString> subscriptionPlan;
    std::optional<QString> subscriptionStatus;
    bool trialUsed = false;
    bool isFree = false;
    bool has2fa = false;
    std::optional<QString> refCode;
    std::optional<QString> refLink;
    double referralBalanceUsd = 0;
    qint64 referralCount = 0;
    qint64 unreadNotifications = 0;
    std::optional<QString> supportBotUsername;
    std::optional<QString> privacyAcceptedVersion;
    std::optional<QString> privacyRequiredVersion;
    std::optional<bool> analyticsConsent;
    bool analyticsConsentRequired = false;
    bool hasAdblock = false;
    bool hasPersonalIp = false;
    std::optional<QString> dedicatedIp;
    bool xhttpEnrolled = false;
    std::optional<double> xhttpQuotaGb;
    std::optional<double> xhttpUsedGb;
    std::optional<double> xhttpRemainingGb;
    std::optional<double> xhttpTopupBalanceGb;
    bool canAttachReferrer = false;
    bool referrerSet = false;

    // Throws FormatError when "id" is missing or not a number, or a key has the wrong type.
    static AuthUser fromJson(const Json& json);
    Json toJson() const;
    // The profile of a fresh deep-link session.
    static AuthUser deeplinkSeed(qint64 id);

    SubscriptionState subscriptionState() const;
    bool hasActiveSubscription() const { return subscriptionState() == SubscriptionState::active; }
    bool subscriptionUnverified() const { return subscriptionState() == SubscriptionState::unknown; }
    bool isSubscriptionExpired() const { return subscriptionStatus == QStringLiteral("expired"); }
    bool needsPrivacyConsent() const;
    bool canClaimTrial() const;
    // Whole days until the expiry (negative once passed by a day); none without a valid expiry.
    std::optional<qint64> daysUntilExpiry(const Clock& clock = Clock::system()) const;

    // Replacements; a field left empty keeps the old value.
    struct Changes {
        std::optional<bool> analyticsConsent;
        std::optional<bool> analyticsConsentRequired;
        std::optional<QString> privacyAcceptedVersion;
        std::optional<QString> subscriptionExpires;
        std::optional<QString> subscriptionStatus;
        std::optional<qint64> unreadNotifications;
        std::optional<QString> xrayUuid;
    };
    AuthUser _copy(const Changes& changes) const;
    AuthUser copyWithSubscriptionExpired(const std::optional<QString>& expires) const;
    AuthUser copyWithAnalyticsConsent(bool accepted) const;

    bool operator==(const AuthUser&) const = default;
};

// A fresh profile that is silent about the subscription keeps the previous VPN user id.
AuthUser keepWorkingSubscription(const std::optional<AuthUser>& previous, const AuthUser& fresh);

// The failure of every account call.
class AuthException : public std::exception {
public:
    explicit AuthException(QString code, std::optional<QString> message = std::nullopt);
    const QString& code() const { return m_code; }
    const std::optional<QString>& message() const { return m_message; }
    // "AuthException(code: message)"
    QString text() const { return QString::fromUtf8(m_what); }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_code;
    std::optional<QString> m_message;
    QByteArray m_what;
};

// What a subscription fetch's headers say about an expired or blocked subscription.
struct SubscriptionNotice {
    std::optional<QString> text;
    std::optional<QString> buttonText;
    std::optional<QString> buttonLink;
    std::optional<QString> webPageUrl;
    std::optional<QDateTime> expiresAt;
    bool blocked = false;
    bool operator==(const SubscriptionNotice&) const = default;
};

class SubscriptionExpiredException : public std::exception {
public:
    explicit SubscriptionExpiredException(SubscriptionNotice notice);
    const SubscriptionNotice& notice() const { return m_notice; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    SubscriptionNotice m_notice;
    QByteArray m_what;
};

class DeviceLimitException : public std::exception {
public:
    DeviceLimitException(QString message, qint64 limit, qint64 current);
    static DeviceLimitException fromJson(const Json& body);
    const QString& message() const { return m_message; }
    qint64 limit() const { return m_limit; }
    qint64 current() const { return m_current; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    QString m_message;
    qint64 m_limit;
    qint64 m_current;
    QByteArray m_what;
};

struct DeviceInfo {
    qint64 id = 0;
    QString name;
    QString kind;
    std::optional<QString> lastSeen;
    bool isCurrent = false;
};

struct DeviceList {
    qint64 limit = 10;
    qint64 active = 0;
    QList<DeviceInfo> devices;
    // Throws FormatError on an element without a numeric "id".
    static DeviceList fromJson(const Json& body);
};

struct AppNotification {
    QString type;
    QString title;
    QString body;
    QString createdAt;
    static QList<AppNotification> listFromJson(const Json& body);
};

// Sign-in and registration error texts for the screens.
QString loginErrorText(const QString& code, const std::optional<QString>& message = std::nullopt);
QString registerErrorText(const QString& code, const std::optional<QString>& message = std::nullopt);
QString changeEmailMessage(const QString& code);
QString passwordChangeErrorText(const QString& code, const std::optional<QString>& message = std::nullopt);
// "code", else "error", else the fallback.
QString authErrorCode(const Json& body, const QString& fallback = QStringLiteral("invalid_credentials"));
// "twofa_session", else "session", else none.
std::optional<QString> twoFactorSessionOf(const Json& body);

// Addresses the account calls use besides the backend; settings of the composition root.
struct AccountEndpoints {
    QString ipEchoUrl;  // answers with the caller's IP address as plain text
    QString webBase;    // the web site
    QString webBaseRu;  // the web site's regional address
    static AccountEndpoints defaults();
};

struct AuthServiceOptions {
    QList<QSslCertificate> extraCaCertificates; // trusted in place of the system roots (see TrustStore)
    AccountEndpoints endpoints = AccountEndpoints::defaults();
};

class AuthService : public Observable {
    Q_OBJECT
    Q_PROPERTY(int status READ statusIndex NOTIFY changed)
    Q_PROPERTY(bool signedIn READ hasToken NOTIFY changed)
    Q_PROPERTY(bool newUser READ newUser NOTIFY changed)
    Q_PROPERTY(int startupRefreshFailures READ startupRefreshFailures NOTIFY changed)
public:
    using Options = AuthServiceOptions;

    AuthService(StorageService& storage, BackendHost& host, Clock& clock = Clock::system(), Options options = {},
                QObject* parent = nullptr);
    ~AuthService() override;

    // State, read by screens and services.
    AuthStatus status() const { return m_status; }
    int statusIndex() const { return int(m_status); }
    const std::optional<AuthUser>& user() const { return m_user; }
    const std::optional<QString>& token() const { return m_token; }
    bool hasToken() const { return m_token.has_value(); }
    const std::optional<QString>& pendingTwoFactorSession() const { return m_pendingTwoFactorSession; }
    const std::optional<SubscriptionNotice>& subscriptionNotice() const { return m_subscriptionNotice; }
    bool pendingHandoff() const { return m_pendingHandoff; }
    qint64 sessionEpoch() const { return m_sessionEpoch; }
    int startupRefreshFailures() const { return m_startupRefreshFailures; }
    const std::optional<QString>& signOutNotice() const { return m_signOutNotice; }
    const std::optional<SessionEndReason>& sessionEndReason() const { return m_sessionEndReason; }
    const std::optional<QString>& deeplinkError() const { return m_deeplinkError; }
    bool newUser() const { return m_newUser; }

    // The one session guard, for every authorised client of the program.
    std::shared_ptr<SessionGuardInterceptor> sessionGuard();
    // The account client (its interceptors installed).
    HttpClient& client() { return *m_client; }

    // Session state.
    QCoro::Task<> bootstrap();
    QCoro::Task<> refresh(bool background = false);
    QCoro::Task<> refreshUser();
    QCoro::Task<> signOut();
    QCoro::Task<> sessionRejected(SessionEndReason reason, QString path, std::optional<QString> message = std::nullopt,
                                  std::optional<QString> token = std::nullopt);
    void markSubscriptionExpired(const SubscriptionNotice& notice);
    std::optional<QString> consumeSignOutNotice();
    bool consumePendingHandoff();
    void dismissWelcome();

    // Sign-in.
    QCoro::Task<> signIn(QString username, QString password);
    QCoro::Task<> verifyTwoFactor(QString code);
    void cancelTwoFactor();
    QCoro::Task<> signInKey(QString key);
    QCoro::Task<> signUp(QString username, QString password, std::optional<QString> email = std::nullopt,
                         std::optional<QString> refCode = std::nullopt);
    QCoro::Task<> applyDeeplinkSession(bool newUser, QString token, qint64 userId);
    void surfaceDeeplinkError(const QString& text);
    std::optional<QString> consumeDeeplinkError();

    // For the account's other calls (AccountService): the request helper, the clock, a
    // change of the profile while the session of `epoch` lasts (stored with the snapshot
    // when asked), and the note that a web handoff was started.
    AccountRequests& requests() { return *m_requests; }
    Clock& clock() { return m_clock; }
    void changeUser(qint64 epoch, const std::function<AuthUser(const AuthUser&)>& change, bool writeSnapshot);
    void notePendingHandoff() { m_pendingHandoff = true; }

    const AccountEndpoints& endpoints() const { return m_options.endpoints; }
    void setEndpoints(AccountEndpoints endpoints) { m_options.endpoints = std::move(endpoints); }

private:
    struct ProfileAnswer {
        HttpResponse response;
        std::optional<AuthUser> user; // none unless a 200 with a body
    };
    // "/api/me" with the given token; throws on a failed send or a malformed profile.
    QCoro::Task<ProfileAnswer> _fetchProfile(QString token, bool background);
    QCoro::Task<> _refreshFromBackend(QString token, std::optional<qint64> epoch = std::nullopt);
    QCoro::Task<> _retryStartupRefresh(QString token, qint64 epoch, qint64 delayMs);
    bool _sessionOutdated(qint64 epoch, const QString& what);
    QCoro::Task<> _forceSignOut(SessionEndReason reason, std::optional<QString> message, QString path,
                                bool callServer = false);
    QCoro::Task<> _serverLogout(QString token);
    QCoro::Task<> _clearLocalSession();
    void _setSignedOut();
    void _writeSnapshot();
    QCoro::Task<> _applyLoginResponse(Json body);
    // Stores the token and opens a new session epoch with this profile; false once the service is gone.
    QCoro::Task<bool> _beginSession(QString token, AuthUser user);

    StorageService& m_storage;
    BackendHost& m_host;
    Clock& m_clock;
    Options m_options;
    std::unique_ptr<HttpClient> m_client;
    std::unique_ptr<AccountRequests> m_requests;
    std::shared_ptr<SessionGuardInterceptor> m_sessionGuard;

    AuthStatus m_status = AuthStatus::unknown;
    std::optional<AuthUser> m_user;
    std::optional<QString> m_token;
    std::optional<QString> m_pendingTwoFactorSession;
    std::optional<SubscriptionNotice> m_subscriptionNotice;
    bool m_pendingHandoff = false;
    qint64 m_sessionEpoch = 0;
    int m_startupRefreshFailures = 0;
    bool m_signingOut = false;
    std::optional<QString> m_signOutNotice;
    std::optional<SessionEndReason> m_sessionEndReason;
    std::optional<QString> m_deeplinkError;
    bool m_newUser = false;
};
