#pragma once
// The chat bot's side of sign-in links: given the client's one-time public key and an
// account, it seals a fresh session token to that key and signs the document, making
// "trevalune://auth?blob=…" as the real bot would. Tests build bad links from the same
// pieces: seal() gives the document, link() signs any document bytes.
//
// POST /dev/bot/login {"rpk": "<43 characters>", "login": "demo", "ttl_s": 300}
//   -> {"link": "trevalune://auth?blob=…", "user_id": id}; 404 for an unknown login.
#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>
#include <optional>

#include "core/json.h"

class DevBackend;

class DevDeeplinkBot : public QObject {
    Q_OBJECT
public:
    explicit DevDeeplinkBot(QObject* parent = nullptr);
    ~DevDeeplinkBot() override;
    // The bot of a backend (made by its route module on first use).
    static DevDeeplinkBot& of(DevBackend& backend);
    static const DevDeeplinkBot* find(const DevBackend& backend);

    // The verifying key, 32 bytes, and as base64 (TREVALUNE_DEV_DEEPLINK_KEY).
    QByteArray publicKey() const;
    QString publicKeyBase64() const { return QString::fromLatin1(publicKey().toBase64()); }

    struct Grant {
        QString rpk;          // the client's public key, base64url
        qint64 userId = 0;
        QString token;
        qint64 expTs = 0;     // whole seconds since the epoch
        bool newUser = false;
        std::optional<QString> kv;
        QByteArray epkSecret; // 32 bytes of the ephemeral key; empty: random
        QByteArray nonce;     // 12 bytes; empty: random
    };
    // The signed document: v, rpk, exp_ts, epk, n, ct, user_id, new_user, kv.
    Json seal(const Grant& grant) const;
    // "trevalune://auth?blob=" + b64u(bytes) + "." + b64u(signature over the bytes).
    QUrl link(const QByteArray& documentBytes) const;
    QUrl link(const Json& document) const { return link(jsonBytes(document)); }
    QByteArray sign(const QByteArray& bytes) const;

private:
    QByteArray m_seed;
};

void addDeeplinkRoutes(DevBackend& backend);
