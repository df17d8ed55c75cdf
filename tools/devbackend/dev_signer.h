#pragma once
// Signs documents the way the client's signed-document check expects: an Ed25519 signature
// over the scheme tag, a line feed, the request path, a line feed and the body bytes, sent in
// "x-trev-sig" (base64) with the key id in "x-trev-sig-key".
#include <QByteArray>
#include <QString>
#include <memory>

class DevSigner {
public:
    static constexpr const char* kSchemeTag = "TREV-SIG-V1"; // 11 ASCII characters
    static constexpr const char* kSignatureHeader = "x-trev-sig";
    static constexpr const char* kKeyIdHeader = "x-trev-sig-key";

    // A fresh random test key under the given id.
    explicit DevSigner(QString keyId = QStringLiteral("m1"));
    ~DevSigner();

    const QString& keyId() const { return m_keyId; }
    // The 32-byte public key, and as base64 (44 characters).
    QByteArray publicKey() const;
    QString publicKeyBase64() const { return QString::fromLatin1(publicKey().toBase64()); }
    // "keyId=base64", the form TREVALUNE_DEV_SIGNING_KEYS takes.
    QString overrideEntry() const { return m_keyId + QLatin1Char('=') + publicKeyBase64(); }

    // The signed message for a request path and a body.
    static QByteArray payload(const QString& path, const QByteArray& body);
    // The 64-byte signature, and as base64 (88 characters).
    QByteArray sign(const QString& path, const QByteArray& body) const;
    QByteArray signBase64(const QString& path, const QByteArray& body) const { return sign(path, body).toBase64(); }

private:
    struct Key;
    QString m_keyId;
    std::unique_ptr<Key> m_key;
};
