// Engine log flood: the stand-in engine (flood_engine) prints COUNT lines as fast as it can
// through the client's real engine process runner (line splitting, disk redaction, the day
// log, the line parser). Prints the lines per second the client reads, how the engine fared
// beside the same engine printing into a pipe that a bare reader drains (the reference,
// measured in this run), the client's RSS before, at its peak and after, and whether the day
// log holds every line.
// Then, for each PACE, the same engine printing that many lines a second: whether the client
// kept up without holding any of its writes.
//   log_flood_bench BIN_DIR [COUNT [PACE...]]
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <cstdio>
#include <thread>
#include <sys/wait.h>
#include <unistd.h>

#include "core/async.h"
#include "engines/engine_process_runner.h"
#include "engines/singbox_observation.h"
#include "platform/platform.h"
#include "storage/singbox_paths.h"

namespace {

struct EngineStats {
    double seconds = 0, longestWriteMs = 0, heldMs = 0;
    long heldWrites = 0;
};

EngineStats readStats(const QString& path)
{
    EngineStats s;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return s;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> kv = line.split(' ');
        if (kv.size() != 2) continue;
        if (kv[0] == "seconds") s.seconds = kv[1].toDouble();
        else if (kv[0] == "longest_write_ms") s.longestWriteMs = kv[1].toDouble();
        else if (kv[0] == "held_ms") s.heldMs = kv[1].toDouble();
        else if (kv[0] == "writes_held_over_1ms") s.heldWrites = kv[1].toLong();
    }
    return s;
}

double rssMb()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}

// The reference: the engine's stderr into a pipe that a bare reader drains.
EngineStats referenceRun(const QString& engine, long count, const QString& statsPath)
{
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        const QByteArray exe = engine.toLocal8Bit(), n = QByteArray::number(qint64(count)), st = statsPath.toLocal8Bit();
        execl(exe.constData(), exe.constData(), n.constData(), st.constData(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char buffer[65536];
    while (read(fds[0], buffer, sizeof buffer) > 0) {
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return readStats(statsPath);
}

class FloodRunner final : public EngineProcessRunner {
public:
    FloodRunner(QString exe, QString configPath)
        : EngineProcessRunner(std::move(exe), QStringLiteral("sing-box"), Clock::system()), m_config(std::move(configPath))
    {
    }
    QCoro::Task<bool> start(QString config) override
    {
        const EngineConfig engineConfig{config, nullptr};
        co_return co_await startAttempt(engineConfig);
    }
    QCoro::Task<bool> isRunning() override { co_return engineLives(); }
    std::optional<QString> engineVersion() const override { return std::nullopt; }
    bool running() const { return m_process != nullptr; }

    QStringList arguments;
    long lines = 0;
    long observations = 0;

protected:
    QCoro::Task<std::optional<LaunchPlan>> prepareLaunch(EngineConfig) override
    {
        QDir().mkpath(SingboxPaths::logsDir());
        openDayLog();
        co_return LaunchPlan{arguments, QProcessEnvironment::systemEnvironment()};
    }
    QCoro::Task<bool> waitUntilReady(QProcess*) override { co_return true; }
    std::optional<QString> summariseRecentLines() const override { return std::nullopt; }
    QString notReadyText() const override { return {}; }
    void onEngineLine(const QString& line) override
    {
        ++lines;
        if (parseSingboxLine(line, m_own)) ++observations;
    }
    void writeStopNote(const QString&) override {}
    QString configFilePath() const override { return m_config; }

private:
    QString m_config;
    QSet<QString> m_own{QStringLiteral("tun-in"), QStringLiteral("mixed-in")};
};

struct ClientRun {
    double seconds = 0, rssBefore = 0, rssPeak = 0, rssAfter = 0;
    long lines = 0, observations = 0;
    qint64 logged = 0;
    EngineStats engine;
    bool started = false;
};

qint64 dayLogLines()
{
    qint64 lines = 0;
    for (const QString& name : QDir(SingboxPaths::logsDir()).entryList({QStringLiteral("*.log")})) {
        QFile f(QDir(SingboxPaths::logsDir()).filePath(name));
        if (f.open(QIODevice::ReadOnly)) lines += f.readAll().count('\n');
    }
    return lines;
}

// The engine through the client's runner; pace 0 is as fast as the engine can.
ClientRun clientRun(const QString& engine, long count, long pace, const QTemporaryDir& dir)
{
    ClientRun run;
    FloodRunner runner(engine, dir.filePath(QStringLiteral("config.json")));
    const QString statsPath = dir.filePath(QStringLiteral("client-%1.txt").arg(pace));
    runner.arguments = {QString::number(count), statsPath};
    if (pace > 0) runner.arguments << QString::number(pace);
    const qint64 loggedBefore = dayLogLines();
    run.rssBefore = rssMb();
    run.rssPeak = run.rssBefore;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { run.rssPeak = std::max(run.rssPeak, rssMb()); });
    sampler.start(20);

    QElapsedTimer t;
    t.start();
    if (!QCoro::waitFor(runner.start(QStringLiteral("{}")))) {
        std::fprintf(stderr, "the flood engine did not start: %s\n",
                     qPrintable(QCoro::waitFor(runner.lastError()).value_or(QString())));
        return run;
    }
    run.started = true;
    while (runner.running() && t.elapsed() < 600000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    run.seconds = t.nsecsElapsed() / 1e9;
    sampler.stop();
    run.rssPeak = std::max(run.rssPeak, rssMb());
    QCoro::waitFor(runner.stop());
    run.rssAfter = rssMb();
    run.engine = readStats(statsPath);
    run.lines = runner.lines;
    run.observations = runner.observations;
    run.logged = dayLogLines() - loggedBefore - 2; // the blank line and the session header
    return run;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: log_flood_bench BIN_DIR [COUNT [PACE...]]\n");
        return 2;
    }
    const QString engine = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/flood_engine");
    const long count = argc > 2 ? std::atol(argv[2]) : 1000000;
    QTemporaryDir dir;
    qputenv("LOCALAPPDATA", dir.path().toUtf8());
    platform::setStandInRoot(dir.filePath(QStringLiteral("standin")));

    const EngineStats alone = referenceRun(engine, count, dir.filePath(QStringLiteral("alone.txt")));
    const ClientRun full = clientRun(engine, count, 0, dir);
    if (!full.started) return 1;

    std::printf("lines %ld read %ld (parser observations %ld), day log lines %lld\n", count, full.lines,
                full.observations, (long long)full.logged);
    std::printf("client_lines_per_s %.0f\n", full.lines / full.seconds);
    std::printf("engine_alone_lines_per_s %.0f (longest write %.1f ms)\n", count / alone.seconds, alone.longestWriteMs);
    std::printf("engine_with_client_lines_per_s %.0f (longest write %.1f ms, %ld writes held > 1 ms, %.0f ms held in all)\n",
                count / full.engine.seconds, full.engine.longestWriteMs, full.engine.heldWrites, full.engine.heldMs);
    std::printf("engine_slowdown %.2f (engine time with the client / alone)\n", full.engine.seconds / alone.seconds);
    std::printf("rss_mb before %.1f peak %.1f after %.1f\n", full.rssBefore, full.rssPeak, full.rssAfter);
    // An engine at a steady pace: does the client keep up without ever blocking its writes?
    for (int k = 3; k < argc; ++k) {
        const long pace = std::atol(argv[k]);
        if (pace <= 0) continue;
        const ClientRun paced = clientRun(engine, count, pace, dir);
        if (!paced.started) return 1;
        // Kept up: the engine held its pace (a scheduling hiccup of this busy machine aside)
        // and every line was read and logged.
        const double achieved = count / paced.engine.seconds;
        const bool keptUp = achieved >= 0.98 * pace && paced.engine.heldMs <= 10.0 * paced.engine.seconds
            && paced.logged == count && paced.lines == count;
        std::printf("paced %ld lines/s: engine wrote %.0f lines/s, %ld writes held > 1 ms (%.0f ms in all, longest %.1f ms); "
                    "read %ld, day log %lld; rss_mb peak %.1f; %s\n",
                    pace, achieved, paced.engine.heldWrites, paced.engine.heldMs,
                    paced.engine.longestWriteMs, paced.lines, (long long)paced.logged, paced.rssPeak,
                    keptUp ? "kept up" : "held the engine back");
    }
    return 0;
}
