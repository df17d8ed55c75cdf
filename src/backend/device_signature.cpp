/*
 * Signs outgoing requests with a P-256 key that belongs to the installation. The interceptor asks
 * headers() for the signed set, and headers() first awaits identity(), which answers from the
 * cache, from the stored key text, or by generating and storing a key. After that headers() signs
 * the device id, time, nonce and URL path as one text. m_privateKey and m_cachedIdentity are
 * shared state: identity() sets the key before the cached identity, and headers() relies on the
 * key being there.
 */
#include "backend/device_signature.h"

#include <QUrl>
#include <botan/der_enc.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/hmac_drbg.h>
#include <botan/mac.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/mem_ops.h>
#include <cstring>
#include <stdexcept>

#include "core/swallowed.h"
#include "core/async.h"
#include "core/json.h"

namespace {

// Built on the first call and kept until the program ends, so the reference that order() takes
// from it stays valid.
const Botan::EC_Group& domain()
{
    static const Botan::EC_Group group("secp256r1");
    return group;
}

const uint8_t kSpkiPrefix[27] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06,
                                 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

// A number as exactly 32 big-endian bytes: zero-padded in front, or its low 32 bytes.
QByteArray fixed32(const Botan::BigInt& n)
{
    const std::vector<uint8_t> bytes = Botan::BigInt::encode(n);
    // A 31-byte number is copied to offset 1 and leaves one zero in front; of a 33-byte number the
    // first byte is skipped.
    QByteArray out(32, '\0');
    const size_t take = std::min<size_t>(bytes.size(), 32);
    std::memcpy(out.data() + (32 - take), bytes.data() + (bytes.size() - take), take);
    return out;
}

QString hexNoLeadingZeros(const Botan::BigInt& n)
{
    // Zero is answered first because the loop below would leave an empty text, which hexMember()
    // refuses. A value such as 0xa3f is encoded as the bytes 0a 3f, and its leading zero digit is
    // then removed.
    if (n.is_zero()) return QStringLiteral("0");
    QString hex = QString::fromStdString(Botan::hex_encode(Botan::BigInt::encode(n), false));
    while (hex.startsWith(QLatin1Char('0'))) hex.remove(0, 1);
    return hex;
}

// A JSON member as text, parsed as a hexadecimal integer; throws when it is not one.
Botan::BigInt hexMember(const Json& obj, const char* key)
{
    const auto it = obj.find(key);
    if (it == obj.end()) throw std::invalid_argument("member missing");
    // A bare JSON number is taken by its digits: 12 becomes the text "12" and is read as 0x12,
    // which is 18. A minus sign, a decimal point or a word such as null fails the character check.
    const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
    if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        throw std::invalid_argument("not hexadecimal");
    // Without the 0x in front Botan would read the digits as decimal.
    return Botan::BigInt(std::string("0x") + text);
}

}

struct DeviceSignature::Restored {
    Botan::BigInt d, x, y;
};

const Botan::BigInt& DeviceSignature::order() { return domain().get_order(); }

DeviceSignature::DeviceSignature(DeviceKeyStore& keyStore, Clock& clock, Botan::RandomNumberGenerator* rng)
    : m_keyStore(keyStore), m_clock(clock), m_rng(rng ? *rng : Botan::system_rng())
{
}

// Defined here because deleting m_privateKey needs the complete ECDSA_PrivateKey type, which the
// header only forward-declares.
DeviceSignature::~DeviceSignature() = default;

QString DeviceSignature::signedString(const QString& deviceId, qint64 ts, const QString& nonce, const QString& path)
{
    return deviceId + QLatin1Char('\n') + QString::number(ts) + QLatin1Char('\n') + nonce + QLatin1Char('\n') + path;
}

QString DeviceSignature::signingPath(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return url;
    const QString path = parsed.path(QUrl::FullyEncoded);
    return path.isEmpty() ? QStringLiteral("/") : path;
}

QByteArray DeviceSignature::spkiDer(const Botan::BigInt& x, const Botan::BigInt& y)
{
    // 27 + 32 + 32 = 91 bytes. The coordinates need their fixed width because the prefix is
    // constant and the device id is a hash of the whole.
    QByteArray der(reinterpret_cast<const char*>(kSpkiPrefix), sizeof kSpkiPrefix);
    der += fixed32(x);
    der += fixed32(y);
    return der;
}

QString DeviceSignature::deviceIdFromDer(const QByteArray& der)
{
    auto sha = Botan::HashFunction::create_or_throw("SHA-256");
    sha->update(reinterpret_cast<const uint8_t*>(der.constData()), size_t(der.size()));
    const auto digest = sha->final();
    return QString::fromStdString(Botan::hex_encode(digest.data(), 16, false));
}

QByteArray DeviceSignature::derSignature(const Botan::BigInt& r, const Botan::BigInt& s)
{
    std::vector<uint8_t> out;
    Botan::DER_Encoder(out).start_cons(Botan::SEQUENCE).encode(r).encode(s).end_cons();
    return QByteArray(reinterpret_cast<const char*>(out.data()), qsizetype(out.size()));
}

QByteArray DeviceSignature::sign(const Botan::ECDSA_PrivateKey& key, const QByteArray& message)
{
    // The nonce is derived from the key and the digest (RFC 6979); the generator only blinds.
    Botan::RandomNumberGenerator& rng = Botan::system_rng();
    // IEEE_1363 yields r and s side by side at fixed width, which is what allows the split at byte
    // 32 below.
    Botan::PK_Signer signer(key, rng, "EMSA1(SHA-256)", Botan::IEEE_1363);
    const std::vector<uint8_t> rs =
        signer.sign_message(reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()), rng);
    if (rs.size() != 64) throw std::runtime_error("unexpected ECDSA signature size");
    const Botan::BigInt r = Botan::BigInt::decode(rs.data(), 32);
    Botan::BigInt s = Botan::BigInt::decode(rs.data() + 32, 32);
    const Botan::BigInt& n = order();
    // For a given r both s and n - s verify, so the smaller one is picked to get a single form.
    // With n = 11 the limit is 5: s = 8 becomes 3, while s = 5 stays.
    if (s > (n >> 1)) s = n - s;
    return derSignature(r, s);
}

QByteArray DeviceSignature::sign(const Botan::BigInt& d, const QByteArray& message)
{
    // d must lie in [1, n - 1]: Botan takes a zero scalar as a request to generate a random key.
    const Botan::ECDSA_PrivateKey key(Botan::system_rng(), domain(), d);
    return sign(key, message);
}

QString DeviceSignature::keyText(const Botan::BigInt& d, const Botan::BigInt& x, const Botan::BigInt& y)
{
    Json obj = Json::object();
    obj["d"] = toStd(hexNoLeadingZeros(d));
    obj["x"] = toStd(hexNoLeadingZeros(x));
    obj["y"] = toStd(hexNoLeadingZeros(y));
    return jsonText(obj);
}

// An empty result makes identity() generate a key and write it over the stored text.
std::optional<DeviceSignature::Restored> DeviceSignature::_restore(const std::optional<QString>& text) const
{
    if (!text || text->isEmpty()) return std::nullopt;
    try {
        const Json obj = parseJson(*text);
        if (!obj.is_object()) return std::nullopt;
        Restored r{hexMember(obj, "d"), hexMember(obj, "x"), hexMember(obj, "y")};
        // A scalar outside [1, n - 1] is no key at all.
        if (r.d.is_zero() || r.d >= order()) return std::nullopt;
        return r;
    } catch (const Json::exception& e) {
        // The reader's text may quote the stored key: only its code is logged.
        swallowed(QStringLiteral("ключ устройства: сохранённый не читается, будет новый"),
                  QStringLiteral("JSON, код %1").arg(e.id));
        return std::nullopt;
    } catch (const std::invalid_argument& e) {
        // The messages thrown by hexMember() quote no stored value, so this exception can be
        // logged whole.
        swallowed(QStringLiteral("ключ устройства: сохранённый не читается, будет новый"), e);
        return std::nullopt;
    }
}

DeviceIdentity DeviceSignature::_identityOf(const Botan::BigInt& x, const Botan::BigInt& y) const
{
    DeviceIdentity id;
    id.der = spkiDer(x, y);
    id.deviceId = deviceIdFromDer(id.der);
    id.pubkeyBase64 = QString::fromLatin1(id.der.toBase64());
    return id;
}

QCoro::Task<DeviceIdentity> DeviceSignature::identity()
{
    // Results go out as local copies: QCoro 0.8 moves from an lvalue given to co_return.
    if (m_cachedIdentity) {
        co_await nextTurn();
        DeviceIdentity cached = *m_cachedIdentity;
        co_return cached;
    }
    const std::optional<QString> stored = co_await m_keyStore.read();
    // Another call may have filled the cache while the read was suspended. Its identity is used,
    // or this call would replace the key behind it.
    if (m_cachedIdentity) {
        DeviceIdentity cached = *m_cachedIdentity;
        co_return cached;
    }

    if (const auto restored = _restore(stored)) {
        // The stored point names the device; it is not checked against d.
        m_privateKey = std::make_unique<Botan::ECDSA_PrivateKey>(Botan::system_rng(), domain(), restored->d);
        DeviceIdentity id = _identityOf(restored->x, restored->y);
        m_cachedIdentity = id;
        co_return id;
    }

    uint8_t seed[32];
    m_rng.randomize(seed, sizeof seed);
    Botan::HMAC_DRBG drbg(Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)"));
    drbg.initialize_with(seed, sizeof seed);
    Botan::secure_scrub_memory(seed, sizeof seed);
    const Botan::BigInt& n = order();
    Botan::BigInt d;
    // An unusable candidate is drawn again, not reduced modulo n, which keeps the scalar evenly
    // distributed. d starts at zero, so at least one draw is made; for this curve a redraw is
    // needed about once in 2^32 draws.
    for (int attempt = 0; attempt < 64 && (d.is_zero() || d >= n); ++attempt) {
        uint8_t candidate[32];
        drbg.randomize(candidate, sizeof candidate);
        d = Botan::BigInt::decode(candidate, sizeof candidate);
        // A plain memset on a buffer that is not read again may be optimised away; this call is
        // not.
        Botan::secure_scrub_memory(candidate, sizeof candidate);
    }
    if (d.is_zero() || d >= n) throw std::runtime_error("device key generation failed");

    auto key = std::make_unique<Botan::ECDSA_PrivateKey>(Botan::system_rng(), domain(), d);
    const Botan::BigInt x = key->public_point().get_affine_x();
    const Botan::BigInt y = key->public_point().get_affine_y();
    // Stored before the members are set: if the write throws, nothing is cached and the next call
    // starts over.
    co_await m_keyStore.write(keyText(d, x, y));

    m_privateKey = std::move(key);
    DeviceIdentity id = _identityOf(x, y);
    m_cachedIdentity = id;
    co_return id;
}

QString DeviceSignature::_nonce()
{
    static const char kDigits[] = "0123456789abcdef";
    uint8_t bytes[16];
    m_rng.randomize(bytes, sizeof bytes);
    QString nonce;
    nonce.reserve(16);
    // The low four bits of each byte give one digit, so 0x3a becomes "a" and 16 bytes give 16
    // digits, or 64 random bits.
    for (uint8_t b : bytes) nonce += QLatin1Char(kDigits[b & 0x0F]);
    return nonce;
}

QCoro::Task<HttpHeaders> DeviceSignature::headers(QString url)
{
    // This must finish first, since it sets the m_privateKey dereferenced below. The time is read
    // afterwards, so a slow key store does not age the timestamp.
    const DeviceIdentity id = co_await identity();
    const qint64 ts = m_clock.nowUtc().toSecsSinceEpoch();
    const QString nonce = _nonce();
    const QString path = signingPath(url);
    const QByteArray sig = sign(*m_privateKey, signedString(id.deviceId, ts, nonce, path).toUtf8());
    HttpHeaders out;
    out.set("X-Device-Id", id.deviceId);
    out.set("X-Device-Ts", QString::number(ts));
    out.set("X-Device-Nonce", nonce);
    out.set("X-Device-Sig", sig.toBase64());
    co_return out;
}

QCoro::Task<> DeviceSignatureInterceptor::onRequest(HttpRequest& request)
{
    try {
        // headers() has finished or thrown before the loop starts, so a signing failure leaves the
        // request's own headers as they were.
        const HttpHeaders signedHeaders = co_await m_signature.headers(request.url.toString(QUrl::FullyEncoded));
        for (const auto& [name, value] : signedHeaders.entries()) request.headers.set(name, value);
    } catch (...) {
        swallowed(QStringLiteral("подпись запроса устройства"), std::current_exception());
    }
}
