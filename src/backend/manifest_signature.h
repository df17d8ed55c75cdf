#pragma once
// The one verifier of signed JSON documents: an Ed25519 signature ("x-trev-sig", base64)
// under a key id ("x-trev-sig-key") over the scheme tag, the request path and the body
// bytes, and a "signed_at" within 7 days of now.
#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <optional>

#include "core/json.h"

enum class ManifestSigVerdict { ok, missing, unknownKey, bad, stale };

// The bare value name ("ok", "bad", ...), as logs and errors carry it.
QString manifestSigVerdictName(ManifestSigVerdict verdict);
// "ManifestSigVerdict.bad"
QString toString(ManifestSigVerdict verdict);

struct ManifestCheck {
    ManifestSigVerdict verdict = ManifestSigVerdict::bad;
    std::optional<Json> json; // the decoded object, only when verdict is ok
};

class ManifestSignature {
public:
    static constexpr const char* kSchemeTag = "TREV-SIG-V1";
    static constexpr qint64 kFreshnessSeconds = 7 * 24 * 3600;

    // Key id -> 32-byte Ed25519 public key.
    using KeyTable = QMap<QString, QByteArray>;
    // The built-in table: one key, "m1".
    static KeyTable builtInKeys();
    // The table in use: the development override's keys when the build honours them and
    // they are set, else the built-in table.
    static KeyTable keyTable();

    // Checks a signed document; every rejection is a verdict. Throws std::range_error only
    // when "signed_at" is too large to be a time. keys: the table to use (keyTable() when absent).
    static QCoro::Task<ManifestCheck> check(QByteArray body, std::optional<QString> keyId, QString path,
                                            std::optional<QString> sigB64, std::optional<QDateTime> now = std::nullopt,
                                            std::optional<KeyTable> keys = std::nullopt);

    // tag "\n" path "\n" body
    static QByteArray payloadFor(const QString& path, const QByteArray& body);
    // Ed25519 (RFC 8032) over message with a 32-byte public key; false on any error.
    static bool verify(const QByteArray& publicKey, const QByteArray& message, const QByteArray& signature);
    // Whether "signed_at" (null when absent) is acceptable at now.
    static bool signedAtFresh(const Json& value, const QDateTime& now);
};
