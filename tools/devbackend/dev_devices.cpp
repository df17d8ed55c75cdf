#include "dev_devices.h"

#include <QDateTime>
#include <QUrl>
#include <botan/ber_dec.h>
#include <botan/data_src.h>
#include <botan/pk_keys.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>
#include <memory>

#include "backend/device_signature.h"

DevDevices::DevDevices(DevBackend& backend) : QObject(&backend) { setObjectName(QStringLiteral("devDevices")); }

DevDevices& DevDevices::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevDevices*>(QStringLiteral("devDevices"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevDevices(backend);
    return *state;
}

bool DevDevices::verify(const QByteArray& der, const QByteArray& message, const QByteArray& signature)
{
    try {
        Botan::DataSource_Memory source(reinterpret_cast<const uint8_t*>(der.constData()), size_t(der.size()));
        std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(source));
        if (!key || key->algo_name() != "ECDSA") return false;
        Botan::PK_Verifier verifier(*key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
        return verifier.verify_message(reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()),
                                       reinterpret_cast<const uint8_t*>(signature.constData()), size_t(signature.size()));
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<DevReply> DevDevices::refusal(const DevRequest& request, qint64 nowSeconds)
{
    const auto refuse = [this](const char* error) {
        ++refusedRequests;
        return std::optional<DevReply>(DevReply::json(Json{{"error", error}}, 401));
    };
    const QString id = request.header("X-Device-Id");
    const QString sigText = request.header("X-Device-Sig");
    if (sigText.isEmpty()) {
        if (requireSignature) return refuse("device_signature_required");
        return std::nullopt;
    }
    const auto key = keys.constFind(id);
    if (key == keys.constEnd()) {
        if (requireSignature) return refuse("device_unknown");
        return std::nullopt;
    }
    bool tsOk = false;
    const qint64 ts = request.header("X-Device-Ts").toLongLong(&tsOk);
    const QString nonce = request.header("X-Device-Nonce");
    if (!tsOk || nonce.isEmpty() || qAbs(nowSeconds - ts) > kSkewSeconds) return refuse("device_signature_stale");
    const auto sig = QByteArray::fromBase64Encoding(sigText.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    if (!sig) return refuse("device_signature_bad");
    const QString path = DeviceSignature::signingPath(request.url.toString(QUrl::FullyEncoded));
    const QByteArray message = DeviceSignature::signedString(id, ts, nonce, path).toUtf8();
    if (!verify(*key, message, sig.decoded)) return refuse("device_signature_bad");
    return std::nullopt;
}
