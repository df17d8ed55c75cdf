#pragma once
// The installation's P-256 device key: created on first use and kept in the secure store,
// the device id derived from its public key, and the signed device headers
// ("X-Device-Id", "X-Device-Ts", "X-Device-Nonce", "X-Device-Sig") of a request.
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <botan/bigint.h>
#include <botan/rng.h>
#include <memory>
#include <optional>

#include "net/http_headers.h"
#include "net/http_interceptor.h"
#include "storage/storage_service.h"
#include "core/clock.h"

namespace Botan {
class ECDSA_PrivateKey;
}

struct DeviceIdentity {
    QString deviceId;     // 32 lower-case hex digits
    QByteArray der;       // SubjectPublicKeyInfo, 91 bytes
    QString pubkeyBase64; // base64 of der, 124 characters
};

class DeviceSignature {
public:
    // rng: the secure random source (the system's unless a test passes its own).
    explicit DeviceSignature(DeviceKeyStore& keyStore, Clock& clock = Clock::system(),
                             Botan::RandomNumberGenerator* rng = nullptr);
    ~DeviceSignature();
    DeviceSignature(const DeviceSignature&) = delete;
    DeviceSignature& operator=(const DeviceSignature&) = delete;

    // The key's identity; makes and stores a key when none (or an unreadable one) is
    // stored. Key-store errors reach the caller.
    QCoro::Task<DeviceIdentity> identity();
    // The four signed headers for one request to url.
    QCoro::Task<HttpHeaders> headers(QString url);

    // id "\n" ts "\n" nonce "\n" path
    static QString signedString(const QString& deviceId, qint64 ts, const QString& nonce, const QString& path);
    // The percent-encoded path of url ("/" when empty); the text itself when it is no URI.
    static QString signingPath(const QString& url);
    // The fixed 27-byte prefix, then x and y as 32 big-endian bytes each.
    static QByteArray spkiDer(const Botan::BigInt& x, const Botan::BigInt& y);
    // The first 16 bytes of SHA-256(der) as lower-case hex.
    static QString deviceIdFromDer(const QByteArray& der);
    // SEQUENCE { INTEGER r, INTEGER s } in DER.
    static QByteArray derSignature(const Botan::BigInt& r, const Botan::BigInt& s);
    // ECDSA P-256 over SHA-256(message): RFC 6979 nonce, s in the lower half, DER.
    static QByteArray sign(const Botan::ECDSA_PrivateKey& key, const QByteArray& message);
    static QByteArray sign(const Botan::BigInt& d, const QByteArray& message);
    // The stored form: {"d","x","y"} as lower-case hex without leading zeros.
    static QString keyText(const Botan::BigInt& d, const Botan::BigInt& x, const Botan::BigInt& y);
    // The curve order n.
    static const Botan::BigInt& order();

private:
    struct Restored;
    std::optional<Restored> _restore(const std::optional<QString>& text) const;
    DeviceIdentity _identityOf(const Botan::BigInt& x, const Botan::BigInt& y) const;
    QString _nonce();

    DeviceKeyStore& m_keyStore;
    Clock& m_clock;
    Botan::RandomNumberGenerator& m_rng;
    std::unique_ptr<Botan::ECDSA_PrivateKey> m_privateKey;
    std::optional<DeviceIdentity> m_cachedIdentity;
};

// Adds the signed device headers to every request; a signing failure sends the request unsigned.
class DeviceSignatureInterceptor final : public HttpInterceptor {
public:
    explicit DeviceSignatureInterceptor(DeviceSignature& signature) : m_signature(signature) {}
    QCoro::Task<> onRequest(HttpRequest& request) override;

private:
    DeviceSignature& m_signature;
};
