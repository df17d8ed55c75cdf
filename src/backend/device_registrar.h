#pragma once
// Tells the backend the device's public key, once per device id and app build, while
// someone is signed in ("/api/device/register"; the mark "device_registered_v1").
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "net/http_client.h"
#include "backend/backend_call.h"
#include "backend/backend_host.h"
#include "backend/device_signature.h"
#include "storage/storage_service.h"

class DeviceRegistrar : public QObject {
    Q_OBJECT
public:
    DeviceRegistrar(BackendHost& host, DeviceSignature& signature, HttpClient& client,
                    std::function<std::optional<QString>()> tokenProvider, DeviceRegistrationStore& store,
                    QString platform = QStringLiteral("windows"));

    // One registration pass when needed; a call during a pass is dropped. Never throws.
    QCoro::Task<> ensureRegistered();
    bool inFlight() const { return m_inFlight; }
    // Returns once no pass is under way: a request signed with a key the backend has not
    // been told yet is refused.
    QCoro::Task<> settled();
    // After a signed request was refused for its key: one pass that tells the backend the key
    // whatever the mark says (once any pass under way has ended). True when the backend took
    // it. Never throws.
    QCoro::Task<bool> registerAgain();

    // deviceId ":" appBuild
    static QString mark(const QString& deviceId, const QString& appBuild);
    static bool needsRegistration(const std::optional<QString>& stored, const QString& deviceId, const QString& appBuild);
    // The text after the last "+" of an "X-App-Version" value; "0" when there is none.
    static QString buildNumber(const std::optional<QString>& appVersion);

signals:
    void passEnded();

private:
    // True when the backend knows the key afterwards (told now, or the mark says it was).
    QCoro::Task<bool> _pass(QString token, bool ignoreMark);
    std::optional<QString> _token() const;

    DeviceSignature& m_signature;
    BackendCalls m_calls;
    std::function<std::optional<QString>()> m_tokenProvider;
    DeviceRegistrationStore& m_store;
    QString m_platform;
    bool m_inFlight = false;
};
