/*
 * Registers the device key with the backend and records success as a mark, so later passes can
 * stop early. ensureRegistered() and registerAgain() both read the token, raise m_inFlight, run
 * _pass() and then emit passEnded, which wakes callers waiting in settled(). The first drops its
 * call if a pass is running, while the second waits for that pass and then ignores the mark.
 */
#include "backend/device_registrar.h"

#include <QCoroSignal>
#include <QPointer>

#include "backend/device_headers.h"
#include "core/swallowed.h"
#include "core/async.h"
#include "core/json.h"

DeviceRegistrar::DeviceRegistrar(BackendHost& host, DeviceSignature& signature, HttpClient& client,
                                 std::function<std::optional<QString>()> tokenProvider, DeviceRegistrationStore& store,
                                 QString platform)
    : m_signature(signature), m_calls(client, host), m_tokenProvider(std::move(tokenProvider)),
      m_store(store), m_platform(std::move(platform))
{
}

QString DeviceRegistrar::mark(const QString& deviceId, const QString& appBuild) { return deviceId + QLatin1Char(':') + appBuild; }

// A new build number alone is enough: a stored "abc:56" against build 57 asks for another
// registration.
bool DeviceRegistrar::needsRegistration(const std::optional<QString>& stored, const QString& deviceId, const QString& appBuild)
{
    return !stored || *stored != mark(deviceId, appBuild);
}

// "1.4.0+57" gives "57"; "1.4.0", "1.4.0+" and a null or empty version give "0".
QString DeviceRegistrar::buildNumber(const std::optional<QString>& appVersion)
{
    if (!appVersion || appVersion->isEmpty()) return QStringLiteral("0");
    const qsizetype plus = appVersion->lastIndexOf(QLatin1Char('+'));
    if (plus < 0 || plus == appVersion->size() - 1) return QStringLiteral("0");
    return appVersion->mid(plus + 1);
}

std::optional<QString> DeviceRegistrar::_token() const
{
    try {
        if (m_tokenProvider) return m_tokenProvider();
    } catch (...) {
        // No token: nothing is registered until the next pass.
        swallowed(QStringLiteral("заявка ключа устройства: токен не прочитан"), std::current_exception());
    }
    return std::nullopt;
}

QCoro::Task<> DeviceRegistrar::ensureRegistered()
{
    if (m_inFlight) {
        co_await nextTurn();
        co_return;
    }
    const std::optional<QString> token = _token();
    if (!token || token->isEmpty()) {
        co_await nextTurn();
        co_return;
    }
    // Raised before the first await of the pass, so a call arriving while it is suspended sees it
    // and is dropped.
    m_inFlight = true;
    try {
        co_await _pass(*token, false);
    } catch (...) {
        swallowed(QStringLiteral("заявка ключа устройства"), std::current_exception());
    }
    // Lowered before the signal, because settled() tests the flag again when woken; in the reverse
    // order a waiter would find it still set and wait for a signal already sent.
    m_inFlight = false;
    emit passEnded();
}

// Loops rather than waiting once, since another pass may have begun by the time the waiter
// resumes.
QCoro::Task<> DeviceRegistrar::settled()
{
    while (m_inFlight) co_await qCoro(this, &DeviceRegistrar::passEnded);
}

QCoro::Task<bool> DeviceRegistrar::registerAgain()
{
    QPointer self(this);
    co_await settled();
    if (!self) co_return false;
    // Read after the wait, so a sign-in or sign-out during the earlier pass is taken into account.
    const std::optional<QString> token = _token();
    if (!token || token->isEmpty()) {
        co_await nextTurn();
        co_return false;
    }
    m_inFlight = true;
    bool told = false;
    try {
        told = co_await _pass(*token, true);
    } catch (...) {
        swallowed(QStringLiteral("заявка ключа устройства"), std::current_exception());
    }
    // The registrar may have been destroyed during the pass, so its members are touched only after
    // this check.
    if (!self) co_return false;
    m_inFlight = false;
    emit passEnded();
    co_return told;
}

QCoro::Task<bool> DeviceRegistrar::_pass(QString token, bool ignoreMark)
{
    const DeviceIdentity id = co_await m_signature.identity();
    const HttpHeaders device = DeviceHeaders::headers();
    // If the device headers are not built yet, the build is "0" and the mark says so; once the
    // real version is known the mark no longer matches and the key is sent again.
    const QString build = buildNumber(device.find("X-App-Version") ? std::optional<QString>(device.value("X-App-Version"))
                                                                   : std::nullopt);
    const std::optional<QString> stored = co_await m_store.read();
    if (!ignoreMark && !needsRegistration(stored, id.deviceId, build)) co_return true;

    bool numeric = false;
    const qint64 appBuild = build.toLongLong(&numeric, 10);
    Json body = Json::object();
    body["device_id"] = toStd(id.deviceId);
    body["pubkey"] = toStd(id.pubkeyBase64);
    body["platform"] = toStd(m_platform);
    body["model"] = toStd(device.contains("X-OS-Version") ? device.value("X-OS-Version") : QStringLiteral("windows"));
    // A build that is not a plain number, such as "57b", is sent as 0, while the mark keeps the
    // text itself.
    body["app_build"] = numeric ? appBuild : 0;

    BackendCall call = BackendCall::post(QStringLiteral("/api/device/register")).withToken(token).withBody(body);
    // Statuses below 500 come back as answers, so a 401 ends in false here instead of an
    // exception. As a background call it may be refused during a pause; the callers catch that
    // error.
    call.acceptingStatus(statusBelow(500)).inBackground(true);
    const HttpResponse answer = co_await m_calls.send(std::move(call));
    if (answer.status != 200) co_return false;
    // Written only after a 200, so a refused or failed registration is tried again at the next
    // pass.
    co_await m_store.write(mark(id.deviceId, build));
    co_return true;
}
