#pragma once
// What the sing-box and xray runners share: the start attempt from launch to readiness, the
// held child process with its exit handler, the ring of the latest output lines, the per-day
// engine log, the soft-then-forced stop, and the record of the held engine by which a later
// run ends it when this one was killed.
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QStringList>
#include <memory>
#include <optional>
#include <vector>

#include "engines/vpn_platform.h"
#include "platform/tool_process.h"
#include "core/clock.h"

class DayLogWriter;

class EngineProcessRunner : public VpnPlatform {
public:
    static constexpr int kMaxRecentLines = 80;
    static constexpr qint64 kStopGraceMs = 2000;

    ~EngineProcessRunner() override;

    QCoro::Task<> stop() override;
    QCoro::Task<std::optional<QString>> lastError() override;
    // The engine of the record is ended (taskkill /F /T /PID) only when the record proves it:
    // the process with that id started at the recorded moment, runs the recorded program,
    // and the client that recorded it no longer runs. The record goes once it names nothing
    // that runs; the record of a client that still runs stays.
    QCoro::Task<bool> endLeftoverEngine() override;
    QStringList recentEngineLog() const override { return m_recentLines; }

    const QString& exePath() const { return m_exePath; }
    // The executable name the leftover kill before a start looks for; tests name their own.
    void setLeftoverImageName(QString name) { m_leftoverImage = std::move(name); }
    const QString& leftoverImageName() const { return m_leftoverImage; }
    // Runs taskkill /F /IM <leftover image> /T and waits for it. The connection manager ends
    // stray engines before a start through this, and that start's own leftover kill, moments
    // later with nothing launched in between, takes its outcome instead of running the tool
    // a second time.
    QCoro::Task<platform::ToolRun> runLeftoverKill();

    // Every run of white space becomes one blank; trimmed and cut to 120 characters.
    static QString oneLine(const QString& text);

    // The file that names the held engine: a JSON object with its "pid", its "started"
    // mark (platform::processStartMark), its "program" path and the "client" that started
    // it ({"pid", "started"}). Written at launch, removed when that engine ends.
    QString processRecordPath() const;

protected:
    struct LaunchPlan {
        QStringList arguments;
        QProcessEnvironment environment;
    };

    // engineName names the engine in the error texts and the debug output; its leftover
    // image is engineName + ".exe".
    EngineProcessRunner(QString exePath, QString engineName, Clock& clock);

    // The runner's own steps before a launch: config checks and file, day log, leftover kill.
    // None when the attempt ends there, with lastError set.
    virtual QCoro::Task<std::optional<LaunchPlan>> prepareLaunch(EngineConfig config) = 0;
    // Waits until the launched engine is ready; false when it is not, or is no longer held.
    virtual QCoro::Task<bool> waitUntilReady(QProcess* process) = 0;
    // The failure the recent lines tell, if they tell one.
    virtual std::optional<QString> summariseRecentLines() const = 0;
    // The failure of an engine that was not ready while the recent lines tell none.
    virtual QString notReadyText() const = 0;
    // Called for each kept output line, after the debug output and the day log.
    virtual void onEngineLine(const QString& line) { Q_UNUSED(line); }
    // Writes the stop note to the open day log.
    virtual void writeStopNote(const QString& note) = 0;
    // Clean-up after the engine of stop() has ended.
    virtual void afterStop() {}
    virtual QString configFilePath() const = 0;

    // Creates the config and logs folders, prunes old day logs and writes the file,
    // readable by the user only; throws std::runtime_error.
    QCoro::Task<> writeConfigFile(QString path, QByteArray content);
    // writeConfigFile to configFilePath(); on failure lastError becomes errorPrefix + the
    // reason and it gives false.
    QCoro::Task<bool> saveConfigOrReport(QByteArray content, QString errorPrefix);
    // Opens the day log "<engine name>-<date>.log" and writes the session header; on an
    // error there is no day log.
    void openDayLog();
    // Local time as the day log records it.
    QString logTime() const;
    // Writes the text as one line, after the engine lines still pending, and flushes.
    void writeDayLog(const QString& text);
    void closeDayLog();
    bool hasDayLog() const { return m_dayLog != nullptr; }

    // The leftover kill before a launch: the exit code of taskkill /F /IM <leftover image> /T,
    // or none when it could not be run; the outcome of runLeftoverKill when that ran within
    // the last few seconds and nothing was launched since.
    QCoro::Task<std::optional<int>> killLeftovers();
    // One start attempt: true at once while an engine is held; else a fresh attempt through
    // prepareLaunch, the launch and waitUntilReady. A failed attempt lets its engine go and
    // leaves its text in lastError.
    QCoro::Task<bool> startAttempt(EngineConfig config);
    // Soft signal, forced end after 2 s, stop note, clean-up.
    QCoro::Task<> stopHeldProcess();

    void appendLine(const QString& line);
    void resetAttempt();
    // The held engine was ready and the system reports its process running.
    bool engineLives() const;
    // False once the runner is gone: a step resumed after its runner was destroyed (a stop
    // still out when its owner went) ends there instead of touching the runner.
    using Alive = std::shared_ptr<const bool>;
    Alive alive() const { return m_alive; }

    QString m_exePath;
    QString m_engineName;
    QString m_debugPrefix;
    QString m_leftoverImage;
    Clock& m_clock;
    QProcess* m_process = nullptr;
    std::optional<QString> m_lastError;
    QStringList m_recentLines;
    bool m_ready = false;

private:
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    struct LineSplitter {
        QStringDecoder decoder{QStringDecoder::Utf8};
        QString buffer;
        bool skipLf = false;
        QStringList feed(const QByteArray& bytes);
        QStringList finish();
    };
    struct Held {
        QPointer<QProcess> process;
        std::shared_ptr<LineSplitter> out;
        std::shared_ptr<LineSplitter> err;
        qint64 pid = 0;
    };

    QCoro::Task<bool> runAttempt(EngineConfig config);
    // Starts the engine and holds it; the error text when it could not be started.
    QCoro::Task<std::optional<QString>> launch(QStringList arguments, QProcessEnvironment environment);
    // Ends a held process that failed its start (errors ignored) and lets it go.
    void dropHeldProcess();
    QString launchFailureText(const QString& error) const;
    void onExit(QProcess* process, int exitCode);
    void readStreams(QProcess* process, bool stdErr);
    Held* held(QProcess* process);
    void writeProcessRecord(qint64 pid);
    // Removes the record when it names that engine.
    void removeProcessRecord(qint64 pid);

    // Keeps, redacts, logs and parses the lines of one read (empty ones are dropped).
    void appendLines(const QStringList& lines);
    // Engine lines gather in memory and go to the day log's writer together; a flush hands
    // them over and waits until everything handed over is in the file.
    void flushDayLog();
    // Writes the pending lines, redacted, as one batch.
    void writePendingLines();
    // Writes at once when enough is pending, else arms the flush timer.
    void scheduleDayLogFlush();

    std::unique_ptr<DayLogWriter> m_dayLog;
    QStringList m_pendingLines;
    qsizetype m_pendingChars = 0;
    struct LeftoverKill {
        std::optional<int> exitCode;
        qint64 atMs = 0;
    };
    std::optional<LeftoverKill> m_recentLeftoverKill; // cleared by every launch
    std::unique_ptr<ClockTimer> m_flushTimer;
    QProcess* m_stopping = nullptr;
    qint64 m_recordedPid = 0; // the engine the record names
    std::vector<Held> m_children; // every started engine that has not been reaped yet
};
