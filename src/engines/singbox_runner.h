#pragma once
// Runs sing-box as a child process: writes its configuration with a fresh control-API
// secret, decides readiness by the control API (the engine that answers must refuse a
// wrong secret, so another program's engine on that address is not taken for ours), keeps the latest lines and a day log,
// emits classified lines as observation() and stops the engine softly, then forcibly.
#include <QObject>
#include <memory>

#include "net/http_client.h"
#include "engines/engine_process_runner.h"
#include "engines/singbox_observation.h"

class SingboxRunner final : public QObject, public EngineProcessRunner {
    Q_OBJECT
public:
    static inline const QString kControlAddress = QStringLiteral("127.0.0.1:9090");
    static constexpr qint64 kReadinessDeadlineMs = 20000;
    static constexpr qint64 kProbePauseMs = 250;
    static constexpr int kMaxAttempts = 3;

    // controlAddress: where the control API listens; the product keeps 127.0.0.1:9090.
    explicit SingboxRunner(QString exePath, Clock& clock = Clock::system(),
                                    QString controlAddress = kControlAddress);
    ~SingboxRunner() override;

    QCoro::Task<bool> start(QString config) override;
    // Given the decoded value, each attempt adds the control-API section to it and writes
    // the text of it: one encoding per attempt, no decoding.
    QCoro::Task<bool> startConfig(EngineConfig config) override;
    QCoro::Task<bool> isRunning() override;
    std::optional<QString> engineVersion() const override { return m_engineVersion; }

    const QString& controlAddress() const { return m_controlAddress; }
    const std::optional<QString>& clashSecret() const { return m_clashSecret; }

    // One app note into the open day log; never throws.
    void appendAppNote(const QString& note);

    // The control-API section of a configuration: the controller at controlAddress and a
    // fresh secret (stored in clashSecret). Throws std::runtime_error or Json errors.
    QString ensureClashApi(const QString& config);
    // The configuration a start hands the engine: ensureClashApi, decoded once, with its
    // inbound tags kept for the line parser. Throws as ensureClashApi.
    QString prepareRunConfig(const QString& config);
    // The same on a decoded configuration, which gets the control-API section: the bytes of
    // the file a start writes. Throws as ensureClashApi.
    QByteArray prepareRunConfig(Json& root);

    static std::optional<QString> summariseEngineLines(const QStringList& lines) { return ::summariseEngineLines(lines); }
    static bool isAdapterBusyLine(const QString& text) { return ::isAdapterBusyLine(text); }
    static bool isAccessDeniedLine(const QString& text) { return ::isAccessDeniedLine(text); }

signals:
    // A classified engine line; emitted while the engine runs.
    void observation(const SingboxLogObservation& observation);

protected:
    QCoro::Task<std::optional<LaunchPlan>> prepareLaunch(EngineConfig config) override;
    QCoro::Task<bool> waitUntilReady(QProcess* process) override;
    std::optional<QString> summariseRecentLines() const override;
    QString notReadyText() const override;
    void onEngineLine(const QString& line) override;
    void writeStopNote(const QString& note) override;
    void afterStop() override;
    QString configFilePath() const override;

private:
    // The control-API section of ensureClashApi, in place. Throws as ensureClashApi, before
    // root is changed.
    void addClashApi(Json& root);
    // The text a start writes: addClashApi, the inbound tags kept for the line parser.
    std::string runConfigText(Json& root);
    // GET /version with that secret: the status, or none on an error; stores the version
    // on a 200 to the runner's own secret.
    QCoro::Task<std::optional<int>> fetchVersion(std::optional<QString> secret);
    // The start error when another program answers at the control address.
    QString foreignControllerText() const;

    QString m_controlAddress;
    std::unique_ptr<HttpClient> m_http;
    std::optional<QString> m_engineVersion;
    std::optional<QString> m_clashSecret;
    // The inbound tags of the running configuration: lines under other inbounds are not ours.
    QSet<QString> m_ownInbounds;
};
