#pragma once
// Runs xray as a child process. There is no control API: xray is ready once it says it
// started, or after a grace time of running without a fatal line.
#include "engines/engine_process_runner.h"

class XrayRunner final : public EngineProcessRunner {
public:
    static constexpr qint64 kReadinessDeadlineMs = 10000;
    static constexpr qint64 kGraceMs = 5000;
    static constexpr qint64 kPollMs = 200;

    explicit XrayRunner(QString exePath, Clock& clock = Clock::system());

    QCoro::Task<bool> start(QString config) override;
    QCoro::Task<bool> isRunning() override;
    std::optional<QString> engineVersion() const override { return std::nullopt; }

    static bool sawStartedLine(const QStringList& lines);
    static bool sawFatalLine(const QStringList& lines);
    // The newest fatal line, else the newest line; of a "> "-chained error its last
    // meaningful segment.
    static std::optional<QString> summariseStderr(const QStringList& lines);

protected:
    QCoro::Task<std::optional<LaunchPlan>> prepareLaunch(EngineConfig engineConfig) override;
    QCoro::Task<bool> waitUntilReady(QProcess* process) override;
    std::optional<QString> summariseRecentLines() const override;
    QString notReadyText() const override;
    void writeStopNote(const QString& note) override;
    QString configFilePath() const override;
};
