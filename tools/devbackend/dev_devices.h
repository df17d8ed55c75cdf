#pragma once
// The device keys the local backend knows (from "/api/device/register") and the check of a
// request's signed device headers ("X-Device-Id", "X-Device-Ts", "X-Device-Nonce",
// "X-Device-Sig"): an ECDSA P-256 signature over id "\n" ts "\n" nonce "\n" path by the
// registered key, the time within kSkewSeconds of now.
//
// A request that carries a signature is always checked; an unsigned one (or one from a device
// that never registered) is refused only while requireSignature is on (the demo backend).
#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <optional>

#include "dev_backend.h"

class DevDevices : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kSkewSeconds = 300;

    explicit DevDevices(DevBackend& backend);
    static DevDevices& of(DevBackend& backend);

    bool requireSignature = false;
    QMap<QString, QByteArray> keys; // device id -> SubjectPublicKeyInfo (DER)
    int registrations = 0;          // accepted registration calls
    int refusedRequests = 0;

    // The refusal for a request, or none when it may pass.
    std::optional<DevReply> refusal(const DevRequest& request, qint64 nowSeconds);
    // Whether signature (DER) is a valid signature of message by the key der.
    static bool verify(const QByteArray& der, const QByteArray& message, const QByteArray& signature);
};
