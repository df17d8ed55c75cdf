#include "dev_deeplink_bot.h"

#include <botan/system_rng.h>

#include "account/deeplink_auth_service.h"
#include "account/deeplink_crypto.h"
#include "dev_backend.h"

using namespace deeplink_crypto;

namespace {
QByteArray randomBytes(int n)
{
    QByteArray out(n, '\0');
    Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(out.data()), size_t(n));
    return out;
}
}

DevDeeplinkBot::DevDeeplinkBot(QObject* parent) : QObject(parent), m_seed(randomBytes(32))
{
    setObjectName(QStringLiteral("devDeeplinkBot"));
}

DevDeeplinkBot::~DevDeeplinkBot() = default;

DevDeeplinkBot& DevDeeplinkBot::of(DevBackend& backend)
{
    auto* bot = backend.findChild<DevDeeplinkBot*>(QStringLiteral("devDeeplinkBot"), Qt::FindDirectChildrenOnly);
    if (!bot) bot = new DevDeeplinkBot(&backend);
    return *bot;
}

const DevDeeplinkBot* DevDeeplinkBot::find(const DevBackend& backend)
{
    return backend.findChild<const DevDeeplinkBot*>(QStringLiteral("devDeeplinkBot"), Qt::FindDirectChildrenOnly);
}

QByteArray DevDeeplinkBot::publicKey() const { return ed25519PublicKey(secretOf(m_seed)); }

QByteArray DevDeeplinkBot::sign(const QByteArray& bytes) const { return ed25519Sign(secretOf(m_seed), bytes); }

Json DevDeeplinkBot::seal(const Grant& grant) const
{
    const Secret ephemeral = secretOf(grant.epkSecret.isEmpty() ? randomBytes(32) : grant.epkSecret);
    const QByteArray epk = x25519PublicKey(ephemeral);
    const QByteArray rpk = b64uDecodeStrict(grant.rpk).value_or(QByteArray());
    const QByteArray nonce = grant.nonce.isEmpty() ? randomBytes(12) : grant.nonce;
    QByteArray ct;
    if (rpk.size() == 32) {
        const Secret shared = x25519SharedSecret(ephemeral, rpk);
        const Secret key = hkdfSha256(shared, epk + rpk, QByteArray(DeeplinkAuthService::kKdfLabel), 32);
        ct = chachaSeal(key, nonce, {}, grant.token.toUtf8());
    }
    Json doc{{"v", 2},
             {"rpk", toStd(grant.rpk)},
             {"exp_ts", grant.expTs},
             {"epk", toStd(b64u(epk))},
             {"n", toStd(b64u(nonce))},
             {"ct", toStd(b64u(ct))},
             {"user_id", grant.userId},
             {"new_user", grant.newUser}};
    if (grant.kv) doc["kv"] = toStd(*grant.kv);
    return doc;
}

QUrl DevDeeplinkBot::link(const QByteArray& documentBytes) const
{
    return QUrl(QStringLiteral("trevalune://auth?blob=") + b64u(documentBytes) + QLatin1Char('.') + b64u(sign(documentBytes)));
}
