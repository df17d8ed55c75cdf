// Engine log flood: the stand-in engine (flood_engine) prints COUNT lines as fast as it can
// through the client's real engine process runner (line splitting, disk redaction, the day
// log, the line parser). Prints the lines per second the client reads, how the engine fared
// beside the same engine printing into a pipe that a bare reader drains (the reference,
// measured in this run), the client's RSS before, at its peak and after, and whether the day
// log holds every line.
//   log_flood_bench BIN_DIR [COUNT]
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
    QCoro::Task<bool> start(QString config) override { co_return co_await startAttempt(config); }
    QCoro::Task<bool> isRunning() override { co_return engineLives(); }
    std::optional<QString> engineVersion() const override { return std::nullopt; }
    bool running() const { return m_process != nullptr; }

    QStringList arguments;
    long lines = 0;
    long observations = 0;

protected:
    QCoro::Task<std::optional<LaunchPlan>> prepareLaunch(QString) override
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

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: log_flood_bench BIN_DIR [COUNT]\n");
        return 2;
    }
    const QString engine = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/flood_engine");
    const long count = argc > 2 ? std::atol(argv[2]) : 1000000;
    QTemporaryDir dir;
    qputenv("LOCALAPPDATA", dir.path().toUtf8());
    platform::setStandInRoot(dir.filePath(QStringLiteral("standin")));

    const EngineStats alone = referenceRun(engine, count, dir.filePath(QStringLiteral("alone.txt")));

    FloodRunner runner(engine, dir.filePath(QStringLiteral("config.json")));
    const QString statsPath = dir.filePath(QStringLiteral("client.txt"));
    runner.arguments = {QString::number(count), statsPath};
    const double rssBefore = rssMb();
    double rssPeak = rssBefore;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout, [&] { rssPeak = std::max(rssPeak, rssMb()); });
    sampler.start(20);

    QElapsedTimer t;
    t.start();
    if (!QCoro::waitFor(runner.start(QStringLiteral("{}")))) {
        std::fprintf(stderr, "the flood engine did not start: %s\n",
                     qPrintable(QCoro::waitFor(runner.lastError()).value_or(QString())));
        return 1;
    }
    while (runner.running() && t.elapsed() < 600000) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    const double seconds = t.nsecsElapsed() / 1e9;
    sampler.stop();
    rssPeak = std::max(rssPeak, rssMb());
    QCoro::waitFor(runner.stop());
    const double rssAfter = rssMb();
    const EngineStats client = readStats(statsPath);

    qint64 logged = 0;
    for (const QString& name : QDir(SingboxPaths::logsDir()).entryList({QStringLiteral("*.log")})) {
        QFile f(QDir(SingboxPaths::logsDir()).filePath(name));
        if (f.open(QIODevice::ReadOnly)) logged += f.readAll().count('\n');
    }
    logged -= 2; // the blank line and the session header

    std::printf("lines %ld read %ld (parser observations %ld), day log lines %lld\n", count, runner.lines,
                runner.observations, (long long)logged);
    std::printf("client_lines_per_s %.0f\n", runner.lines / seconds);
    std::printf("engine_alone_lines_per_s %.0f (longest write %.1f ms)\n", count / alone.seconds, alone.longestWriteMs);
    std::printf("engine_with_client_lines_per_s %.0f (longest write %.1f ms, %ld writes held > 1 ms, %.0f ms held in all)\n",
                count / client.seconds, client.longestWriteMs, client.heldWrites, client.heldMs);
    std::printf("engine_slowdown %.2f (engine time with the client / alone)\n", client.seconds / alone.seconds);
    std::printf("rss_mb before %.1f peak %.1f after %.1f\n", rssBefore, rssPeak, rssAfter);
    return 0;
}
