#pragma once
// Sign-in through the service's chat bot, without a password. startLogin makes a one-time
// X25519 key pair (the private half in the store for ten minutes) and gives the links that
// open the bot with the public half; the bot answers with "trevalune://auth?blob=…", a
// signed document naming that key, an expiry, the user id and the session token sealed to
// the key. handleDeepLink checks it and gives the token. The three jobs run one at a time.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/serial_lock.h"
#include "storage/storage_service.h"

namespace Botan {
class RandomNumberGenerator;
}

struct DeeplinkLoginIntent {
    QString appUri; // opens the messenger application
    QString webUri; // opens the bot in a browser
};

struct DeeplinkAuthPayload {
    qint64 userId = 0;
    QString sessionToken;
    bool newUser = false;
    std::optional<QString> kv;
    // Hides the token.
    QString text() const;
};

enum class DeeplinkAuthErrorKind { badSignature, notV2, rpkMismatch, expired, decryptFailed };
QString deeplinkAuthErrorCode(DeeplinkAuthErrorKind kind);

class DeeplinkAuthException : public std::exception {
public:
    DeeplinkAuthException(DeeplinkAuthErrorKind kind, QString detail);
    DeeplinkAuthErrorKind kind() const { return m_kind; }
    const QString& detail() const { return m_detail; }
    // "DeeplinkAuthException(code): detail"
    QString text() const { return QString::fromUtf8(m_what); }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    DeeplinkAuthErrorKind m_kind;
    QString m_detail;
    QByteArray m_what;
};

struct DeeplinkAuthOptions {
    QByteArray verifyingKey;                     // Ed25519, 32 bytes; empty: the built-in (or development) key
    Botan::RandomNumberGenerator* rng = nullptr; // null: the system's secure source
};

class DeeplinkAuthService : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kKeyLifetimeMs = 600000;
    static constexpr qint64 kPurgeDelayMs = 601000;
    // Shared with the backend.
    static constexpr const char* kKdfLabel = "trevalune-deeplink-v2"; // 21 ASCII characters
    static constexpr const char* kBotHandle = "trevalune_bot";
    static constexpr const char* kWebHost = "https://t.me";

    explicit DeeplinkAuthService(StorageService& storage, Clock& clock = Clock::system(),
                                 DeeplinkAuthOptions options = {}, QObject* parent = nullptr);
    ~DeeplinkAuthService() override;

    // The built-in verifying key, as base64 (44 characters), and the key in use.
    static QByteArray builtInVerifyingKey();
    const QByteArray& verifyingKey() const { return m_verifyingKey; }

    QCoro::Task<DeeplinkLoginIntent> startLogin();
    // Throws DeeplinkAuthException; a store error propagates as it is.
    QCoro::Task<DeeplinkAuthPayload> handleDeepLink(QUrl uri);
    // Never fails.
    QCoro::Task<> purgeExpiredLoginKey();

    // The only form of a deep link in any log.
    static QString maskAuthUri(const QUrl& uri);
    // The first argument that starts with "trevalune://", parsed; none when absent or malformed.
    static std::optional<QUrl> extractDeepLinkFromArgs(const QStringList& arguments);

    // Whether the purge timer is armed (tests).
    bool purgeArmed() const;

private:
    struct LoginKey;
    QCoro::Task<std::unique_ptr<LoginKey>> _loadLoginKey();
    QCoro::Task<DeeplinkAuthPayload> _handle(QUrl uri);
    std::optional<QString> _decrypt(const LoginKey& key, const QByteArray& epk, const QByteArray& nonce,
                                    const QByteArray& ct) const;
    [[noreturn]] static void _fail(DeeplinkAuthErrorKind kind, const QString& detail);

    StorageService& m_storage;
    Clock& m_clock;
    QByteArray m_verifyingKey;
    Botan::RandomNumberGenerator& m_rng;
    std::unique_ptr<ClockTimer> m_purgeTimer;
    SerialLock m_serial;
};
