#pragma once
// Fetches the signed desktop version manifest over the host ring at start and every 6 h,
// keeps the last verified result, and remembers which offered version the user dismissed.
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "backend/backend_call.h"
#include "net/http_client.h"
#include "storage/storage_service.h"
#include "update/update_check_result.h"
#include "core/clock.h"
#include "core/observable.h"

class UpdateService : public Observable {
    Q_OBJECT
public:
    static constexpr qint64 kPollPeriodMs = 21600LL * 1000;
    static constexpr const char* kManifestPath = "/desktop/version.json";

    UpdateService(BackendHost& host, StorageService& storage, Clock& clock = Clock::system(),
                  HttpClientOptions clientOptions = defaultClientOptions(), QObject* parent = nullptr);
    ~UpdateService() override;

    // 6 s to connect, 8 s to receive, every status below 500 is an answer, raw bytes.
    static HttpClientOptions defaultClientOptions();

    // Reads the dismissed version, starts one poll without waiting, then polls every 6 h.
    QCoro::Task<> bootstrap();
    QCoro::Task<> pollNow() { return _pollOnce(); }

    const std::optional<UpdateCheckResult>& lastResult() const { return m_lastResult; }
    const std::optional<QString>& dismissedVersion() const { return m_dismissedVersion; }
    bool shouldShowBanner() const;
    // Hides the offer of the current latest version until a newer one arrives.
    QCoro::Task<> dismissCurrent();
    bool pollTimerActive() const { return m_timer && m_timer->isActive(); }

    static UpdateCheckResult parseManifest(const Json& manifest, const QString& runningVersion)
    {
        return UpdateCheckResult::parse(manifest, runningVersion);
    }

    // The running version; the application package's when unset.
    std::function<QString()> runningVersion;

private:
    QCoro::Task<> _pollOnce();
    QCoro::Task<std::optional<UpdateCheckResult>> _check();
    QString _runningVersion() const;

    StorageService& m_storage;
    Clock& m_clock;
    BackendCalls m_calls;
    std::unique_ptr<ClockTimer> m_timer;
    std::optional<UpdateCheckResult> m_lastResult;
    std::optional<QString> m_dismissedVersion;
};
