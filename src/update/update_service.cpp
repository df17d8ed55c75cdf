#include "update/update_service.h"

#include <QDebug>
#include <QPointer>

#include "backend/device_headers.h"
#include "backend/manifest_signature.h"
#include "platform/platform.h"
#include "core/async.h"
#include "core/swallowed.h"

namespace {
std::optional<QString> headerOf(const HttpResponse& r, const char* name)
{
    const QString v = r.headers.value(QByteArray(name));
    if (v.isEmpty()) return std::nullopt;
    return v;
}
}

UpdateService::UpdateService(BackendHost& host, StorageService& storage, Clock& clock, HttpClientOptions clientOptions,
                             QObject* parent)
    : Observable(parent), m_storage(storage), m_clock(clock),
      m_calls(std::shared_ptr<HttpClient>(makeBackendClient(std::move(clientOptions), clock)), host)
{
}

UpdateService::~UpdateService() = default;

HttpClientOptions UpdateService::defaultClientOptions()
{
    return backendClientOptions(ResponseType::bytes, 6000, 8000, statusBelow(500));
}

QString UpdateService::_runningVersion() const
{
    return runningVersion ? runningVersion() : platform::packageInfo().version;
}

QCoro::Task<> UpdateService::bootstrap()
{
    QPointer self(this);
    const std::optional<QString> dismissed = co_await m_storage.readDismissedUpdateVersion();
    if (!self) co_return;
    m_dismissedVersion = dismissed && !dismissed->isEmpty() ? dismissed : std::nullopt;
    startDetached(_pollOnce(), QStringLiteral("обновления: проверка"));
    m_timer = m_clock.createTimer([this]() { startDetached(_pollOnce(), QStringLiteral("обновления: проверка по таймеру")); });
    m_timer->start(kPollPeriodMs);
}

QCoro::Task<> UpdateService::_pollOnce()
{
    QPointer self(this);
    std::optional<UpdateCheckResult> result = co_await _check();
    if (!self || !result) co_return;
    m_lastResult = std::move(result);
    notifyListeners();
}

QCoro::Task<std::optional<UpdateCheckResult>> UpdateService::_check()
{
    const QString running = _runningVersion();
    const QString cacheBuster = QString::number(m_clock.nowMs());
    HttpClient* client = &m_calls.client();
    Clock* clock = &m_clock;
    std::function<QCoro::Task<Json>(QString)> task = [client, clock, cacheBuster](QString base) -> QCoro::Task<Json> {
        HttpRequest request;
        request.path = base + QLatin1String(kManifestPath);
        request.query = {{QStringLiteral("cb"), cacheBuster}};
        request.responseType = ResponseType::bytes;
        const HttpResponse r = co_await client->send(std::move(request));
        if (r.status != 200 || r.body.isEmpty())
            throw HostIsNotOurs(QStringLiteral("version.json: ") + QString::number(r.status) + QStringLiteral(" на ") + base);
        const ManifestCheck check = co_await ManifestSignature::check(r.body, headerOf(r, "x-trev-sig-key"),
                                                                      QLatin1String(kManifestPath),
                                                                      headerOf(r, "x-trev-sig"), clock->nowUtc());
        if (check.verdict != ManifestSigVerdict::ok || !check.json)
            throw HostIsNotOurs(QStringLiteral("version.json: ") + manifestSigVerdictName(check.verdict) +
                                QStringLiteral(" на ") + base);
        co_return *check.json;
    };
    std::exception_ptr error;
    try {
        BackendRunOptions options;
        options.background = true;
        const Json manifest = co_await m_calls.run<Json>(std::move(task), options);
        co_return parseManifest(manifest, running);
    } catch (const HostIsNotOurs& e) {
        swallowed(QStringLiteral("обновления: подписанного манифеста нет ни на одном адресе"), e);
    } catch (const HttpError&) {
        // Offline, a time-out, a 5xx or a held-back background request: try again next time.
    } catch (...) {
        error = std::current_exception();
    }
    if (error) qWarning().noquote() << "UpdateService._check failed: " + errorText(error);
    co_return std::nullopt;
}

bool UpdateService::shouldShowBanner() const
{
    if (!m_lastResult || !UpdateCheckResult::versionGreater(m_lastResult->latest, m_lastResult->currentVersion))
        return false;
    return !m_dismissedVersion || UpdateCheckResult::versionGreater(m_lastResult->latest, *m_dismissedVersion);
}

QCoro::Task<> UpdateService::dismissCurrent()
{
    if (!m_lastResult) co_return;
    QPointer self(this);
    const QString version = m_lastResult->latest;
    m_dismissedVersion = version;
    co_await m_storage.writeDismissedUpdateVersion(version);
    if (!self) co_return;
    notifyListeners();
}
