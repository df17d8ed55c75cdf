/*
 * Wraps Botan for key agreement, key derivation, sealing and signatures, and Qt for base64url
 * text. The functions share no state; Secret is what links them: x25519SharedSecret gives one,
 * hkdfSha256 takes one and gives another, and chachaSeal and chachaOpen take one as their key.
 * Wrong X25519 key sizes surface as exceptions, while a failed tag, a failed signature or
 * malformed text comes back as a plain value the caller has to test.
 */
#include "account/deeplink_crypto.h"

#include <botan/aead.h>
#include <botan/curve25519.h>
#include <botan/ed25519.h>
#include <botan/kdf.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <stdexcept>

namespace deeplink_crypto {

namespace {
// The pointer borrows the array's buffer, so it must not outlive the array or a change to it.
const uint8_t* bytePtr(const QByteArray& b) { return reinterpret_cast<const uint8_t*>(b.constData()); }
}

Secret secretOf(const QByteArray& bytes) { return Secret(bytes.begin(), bytes.end()); }

// The copy is an ordinary QByteArray without the erase on release, which is enough for the
// ciphertext chachaSeal passes in.
QByteArray bytesOf(const Secret& secret)
{
    return QByteArray(reinterpret_cast<const char*>(secret.data()), qsizetype(secret.size()));
}

QByteArray x25519PublicKey(const Secret& privateKey)
{
    if (privateKey.size() != 32) throw std::invalid_argument("X25519 private key must be 32 bytes");
    const Botan::X25519_PrivateKey key(privateKey);
    const std::vector<uint8_t> pub = key.public_value();
    return QByteArray(reinterpret_cast<const char*>(pub.data()), qsizetype(pub.size()));
}

Secret x25519SharedSecret(const Secret& privateKey, const QByteArray& peerPublicKey)
{
    if (privateKey.size() != 32 || peerPublicKey.size() != 32) throw std::invalid_argument("X25519 keys must be 32 bytes");
    const Botan::X25519_PrivateKey key(privateKey);
    Botan::PK_Key_Agreement agreement(key, Botan::system_rng(), "Raw");
    // "Raw" applies no KDF, so the length argument 0 has no effect and the whole 32-byte secret
    // comes back.
    return agreement.derive_key(0, bytePtr(peerPublicKey), size_t(peerPublicKey.size())).bits_of();
}

bool allZero(const Secret& bytes)
{
    uint8_t acc = 0;
    // ORs the bytes together with no early exit, so the running time follows the length and not
    // the position of a set bit. Empty input gives true.
    for (uint8_t b : bytes) acc |= b;
    return acc == 0;
}

Secret hkdfSha256(const Secret& ikm, const QByteArray& salt, const QByteArray& info, size_t length)
{
    // Botan's plain HKDF runs extract and then expand. RFC 5869 limits the output to 255 * 32 =
    // 8160 bytes.
    const std::unique_ptr<Botan::KDF> kdf = Botan::KDF::create_or_throw("HKDF(SHA-256)");
    return kdf->derive_key(length, ikm.data(), ikm.size(), bytePtr(salt), size_t(salt.size()), bytePtr(info),
                           size_t(info.size()));
}

QByteArray chachaSeal(const Secret& key, const QByteArray& nonce, const QByteArray& aad, const QByteArray& plaintext)
{
    auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
    mode->set_key(key);
    // The associated data has to be set before start. It is authenticated but not part of the
    // output, so the opening side must supply the same bytes. A nonce must not be used twice with
    // one key.
    mode->set_associated_data(bytePtr(aad), size_t(aad.size()));
    mode->start(bytePtr(nonce), size_t(nonce.size()));
    Secret buffer(plaintext.begin(), plaintext.end());
    // Encrypts in place and appends the tag: 10 bytes of plaintext become 26.
    mode->finish(buffer);
    return bytesOf(buffer);
}

std::optional<Secret> chachaOpen(const Secret& key, const QByteArray& nonce, const QByteArray& aad, const QByteArray& sealed)
{
    auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    mode->set_key(key);
    mode->set_associated_data(bytePtr(aad), size_t(aad.size()));
    mode->start(bytePtr(nonce), size_t(nonce.size()));
    Secret buffer(sealed.begin(), sealed.end());
    try {
        // Checks the tag and strips it, so 26 sealed bytes leave 10. On a mismatch the buffer is
        // dropped and none of it reaches the caller.
        mode->finish(buffer);
    } catch (const Botan::Invalid_Authentication_Tag&) {
        return std::nullopt;
    }
    return buffer;
}

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    if (publicKey.size() != 32) throw std::invalid_argument("Ed25519 public key must be 32 bytes");
    const Botan::Ed25519_PublicKey key(std::vector<uint8_t>(publicKey.begin(), publicKey.end()));
    // "Pure" signs the message itself, not a prehash of it; ed25519Sign must use the same mode.
    Botan::PK_Verifier verifier(key, "Pure");
    return verifier.verify_message(bytePtr(message), size_t(message.size()), bytePtr(signature), size_t(signature.size()));
}

QByteArray ed25519Sign(const Secret& seed, const QByteArray& message)
{
    const Botan::Ed25519_PrivateKey key(seed);
    Botan::PK_Signer signer(key, Botan::system_rng(), "Pure");
    // Ed25519 signatures are deterministic; the generator is there because Botan's signer
    // interface asks for one.
    const std::vector<uint8_t> sig = signer.sign_message(bytePtr(message), size_t(message.size()), Botan::system_rng());
    return QByteArray(reinterpret_cast<const char*>(sig.data()), qsizetype(sig.size()));
}

QByteArray ed25519PublicKey(const Secret& seed)
{
    const Botan::Ed25519_PrivateKey key(seed);
    const std::vector<uint8_t> pub = key.get_public_key();
    return QByteArray(reinterpret_cast<const char*>(pub.data()), qsizetype(pub.size()));
}

QString b64u(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

std::optional<QByteArray> b64uDecodeStrict(const QString& text)
{
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!ok) return std::nullopt;
    }
    // A leftover single character carries 6 bits, too few for a byte. 32 bytes encode to 43
    // characters, and 43 % 4 = 3 passes and gets one "=" below.
    if (text.size() % 4 == 1) return std::nullopt;
    QByteArray padded = text.toLatin1();
    while (padded.size() % 4 != 0) padded.append('=');
    const auto decoded = QByteArray::fromBase64Encoding(padded, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    // Empty text passes the checks and gives an empty array, not none.
    return decoded.decoded;
}

}
