/*
 * Decides whether a downloaded manifest carries a valid Ed25519 signature from a known key and is
 * recent enough. check() goes from the cheap tests to the costly ones: signature and key id
 * present, key known, signature decodable, signature valid over payloadFor(), body readable,
 * signed_at fresh. The first test that fails sets the verdict, and the parsed document is handed
 * out only with ok.
 */
#include "backend/manifest_signature.h"

#include <QStringDecoder>
#include <botan/ed25519.h>
#include <botan/exceptn.h>
#include <botan/pubkey.h>
#include <cmath>
#include <stdexcept>

#include "core/async.h"
#include "core/clock.h"
#include "core/dev_override.h"
#include "core/swallowed.h"

namespace {

// Milliseconds from the epoch beyond which no time can be represented.
constexpr double kMaxTimeMs = 8.64e15;

bool isStrictUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString is what runs the decoder.
    // Without this unused text hasError() would have nothing to report.
    const QString text = decoder.decode(bytes);
    Q_UNUSED(text);
    return !decoder.hasError();
}

}

bool ManifestSignature::verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature)
{
    // Wrong lengths are a plain false and never reach the library.
    if (publicKey.size() != 32 || signature.size() != 64) return false;
    try {
        const std::vector<uint8_t> pub(publicKey.begin(), publicKey.end());
        const Botan::Ed25519_PublicKey key(pub);
        // "Pure" signs the message itself, not a hash of it made beforehand.
        Botan::PK_Verifier verifier(key, "Pure");
        return verifier.verify_message(reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()),
                                       reinterpret_cast<const uint8_t*>(signature.constData()), size_t(signature.size()));
    } catch (const Botan::Exception& e) {
        // A key the library refuses verifies nothing.
        swallowed(QStringLiteral("подпись манифеста: ключ не принят"), e);
        return false;
    }
}

QString manifestSigVerdictName(ManifestSigVerdict verdict)
{
    switch (verdict) {
    case ManifestSigVerdict::ok: return QStringLiteral("ok");
    case ManifestSigVerdict::missing: return QStringLiteral("missing");
    case ManifestSigVerdict::unknownKey: return QStringLiteral("unknownKey");
    case ManifestSigVerdict::bad: return QStringLiteral("bad");
    case ManifestSigVerdict::stale: return QStringLiteral("stale");
    }
    // Reached for a value outside the enumeration. The switch has no default, so compilers can
    // warn when a new verdict is not handled.
    return QStringLiteral("bad");
}

QString toString(ManifestSigVerdict verdict) { return QStringLiteral("ManifestSigVerdict.") + manifestSigVerdictName(verdict); }

ManifestSignature::KeyTable ManifestSignature::builtInKeys()
{
    return {{QStringLiteral("m1"), QByteArray::fromBase64("HNh5xa56lupAHRwcPSK6A0mqb5oOyZeBe+Xd7Lup3Xw=")}};
}

ManifestSignature::KeyTable ManifestSignature::keyTable()
{
    const KeyTable dev = DevOverride::signingKeys();
    // Development keys replace the built-in table and are not added to it, so "m1" is unknown
    // while they are set unless they define it.
    return dev.isEmpty() ? builtInKeys() : dev;
}

QByteArray ManifestSignature::payloadFor(const QString& path, const QByteArray& body)
{
    // The path is part of the signed bytes, so a signature made for one path does not fit the same
    // body under another. The body goes in byte for byte; JSON parsed and written again would not
    // verify.
    QByteArray msg(kSchemeTag);
    msg += '\n';
    msg += path.toUtf8();
    msg += '\n';
    msg += body;
    return msg;
}

bool ManifestSignature::signedAtFresh(const Json& value, const QDateTime& now)
{
    if (value.is_null()) return true;
    double seconds = 0;
    if (value.is_number_integer()) {
        // Unsigned values are read separately because those above the signed 64-bit maximum do not
        // fit the other type.
        seconds = value.is_number_unsigned() ? double(value.get<std::uint64_t>()) : double(value.get<std::int64_t>());
    } else if (value.is_number_float()) {
        seconds = std::trunc(value.get<double>());
    } else {
        const std::string raw = value.is_string() ? value.get<std::string>() : value.dump();
        bool ok = false;
        const qint64 parsed = QString::fromStdString(raw).trimmed().toLongLong(&ok, 10);
        if (!ok) return true;
        seconds = double(parsed);
    }
    // Tested before the cast, since converting a double too large for qint64 is undefined. The
    // limit equals 8.64e12 seconds. check() calls this outside its try block, so the exception
    // reaches whoever awaits check().
    if (!std::isfinite(seconds) || std::fabs(seconds * 1000.0) > kMaxTimeMs)
        throw std::range_error("signed_at is outside the representable time range");
    const qint64 signedMs = qint64(seconds) * 1000;
    // The distance counts in both directions, so a time too far ahead is stale as well; a distance
    // of exactly the limit is still fresh.
    const qint64 diff = std::llabs(signedMs - now.toUTC().toMSecsSinceEpoch());
    return diff <= kFreshnessSeconds * 1000;
}

QCoro::Task<ManifestCheck> ManifestSignature::check(QByteArray body, std::optional<QString> keyId, QString path,
                                                    std::optional<QString> sigB64, std::optional<QDateTime> now,
                                                    std::optional<KeyTable> keys)
{
    co_await nextTurn();
    if (!sigB64 || sigB64->isEmpty() || !keyId || keyId->isEmpty()) co_return ManifestCheck{ManifestSigVerdict::missing, {}};

    // Held in a local because the iterator found next points into it until verify() has run.
    const KeyTable table = keys ? *keys : keyTable();
    const auto key = table.constFind(*keyId);
    if (key == table.constEnd()) co_return ManifestCheck{ManifestSigVerdict::unknownKey, {}};

    // Surrounding white space is dropped, but a foreign character inside makes decoding fail
    // instead of being skipped.
    const auto decoded = QByteArray::fromBase64Encoding(sigB64->trimmed().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != 64) co_return ManifestCheck{ManifestSigVerdict::bad, {}};

    if (!verify(*key, payloadFor(path, body), decoded.decoded)) co_return ManifestCheck{ManifestSigVerdict::bad, {}};

    // Only now, with the signature verified, is the body interpreted.
    Json document;
    try {
        if (!isStrictUtf8(body)) co_return ManifestCheck{ManifestSigVerdict::bad, {}};
        document = parseJson(body);
    } catch (const Json::exception&) {
        co_return ManifestCheck{ManifestSigVerdict::bad, {}};
    }
    if (!document.is_object()) co_return ManifestCheck{ManifestSigVerdict::bad, {}};

    const auto signedAt = document.find("signed_at");
    // A missing member becomes a JSON null, which signedAtFresh() accepts without comparing times.
    const Json signedAtValue = signedAt == document.end() ? Json() : *signedAt;
    if (!signedAtFresh(signedAtValue, now ? *now : Clock::system().nowUtc()))
        co_return ManifestCheck{ManifestSigVerdict::stale, {}};
    co_return ManifestCheck{ManifestSigVerdict::ok, std::move(document)};
}
