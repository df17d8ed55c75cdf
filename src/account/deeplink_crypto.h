#pragma once
// The primitives of sign-in links, over Botan: X25519 (RFC 7748), HKDF over HMAC-SHA-256
// (RFC 5869), ChaCha20-Poly1305 (RFC 8439) and Ed25519 (RFC 8032). Key bytes that pass
// through here live in secure vectors, which erase themselves when they go.
#include <QByteArray>
#include <QString>
#include <botan/secmem.h>
#include <optional>

namespace deeplink_crypto {

using Secret = Botan::secure_vector<uint8_t>;

Secret secretOf(const QByteArray& bytes);
QByteArray bytesOf(const Secret& secret);

// The X25519 public key of a 32-byte private key (clamped as the standard says).
QByteArray x25519PublicKey(const Secret& privateKey);
// The raw X25519 shared secret with a 32-byte peer public key.
Secret x25519SharedSecret(const Secret& privateKey, const QByteArray& peerPublicKey);
bool allZero(const Secret& bytes);

Secret hkdfSha256(const Secret& ikm, const QByteArray& salt, const QByteArray& info, size_t length);

// Ciphertext followed by the 16-byte tag.
QByteArray chachaSeal(const Secret& key, const QByteArray& nonce, const QByteArray& aad, const QByteArray& plaintext);
// None when the tag does not verify; throws on any other failure.
std::optional<Secret> chachaOpen(const Secret& key, const QByteArray& nonce, const QByteArray& aad,
                                 const QByteArray& sealed);

bool ed25519Verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
// Signs with a 32-byte secret seed (the RFC's "secret key"); gives the 64-byte signature.
QByteArray ed25519Sign(const Secret& seed, const QByteArray& message);
QByteArray ed25519PublicKey(const Secret& seed);

// Base64url without "=" padding.
QString b64u(const QByteArray& bytes);
// Only "A-Z a-z 0-9 _ -", a length that is not 1 modulo 4, and a text the decoder takes.
std::optional<QByteArray> b64uDecodeStrict(const QString& text);

}
