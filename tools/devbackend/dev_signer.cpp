#include "dev_signer.h"

#include <botan/auto_rng.h>
#include <botan/ed25519.h>
#include <botan/pubkey.h>

struct DevSigner::Key {
    Botan::AutoSeeded_RNG rng;
    Botan::Ed25519_PrivateKey key{rng};
};

DevSigner::DevSigner(QString keyId) : m_keyId(std::move(keyId)), m_key(std::make_unique<Key>()) {}

DevSigner::~DevSigner() = default;

QByteArray DevSigner::publicKey() const
{
    const std::vector<uint8_t> pub = m_key->key.get_public_key();
    return QByteArray(reinterpret_cast<const char*>(pub.data()), qsizetype(pub.size()));
}

QByteArray DevSigner::payload(const QString& path, const QByteArray& body)
{
    QByteArray msg(kSchemeTag);
    msg += '\n';
    msg += path.toUtf8();
    msg += '\n';
    msg += body;
    return msg;
}

QByteArray DevSigner::sign(const QString& path, const QByteArray& body) const
{
    const QByteArray msg = payload(path, body);
    Botan::PK_Signer signer(m_key->key, m_key->rng, "Pure");
    const std::vector<uint8_t> sig =
        signer.sign_message(reinterpret_cast<const uint8_t*>(msg.constData()), size_t(msg.size()), m_key->rng);
    return QByteArray(reinterpret_cast<const char*>(sig.data()), qsizetype(sig.size()));
}
