// Starts the client, takes the time from exec to its first frame (the line "first-frame"
// it prints with --print-first-frame) and, after a settling time, its resident memory.
//   startup_probe SETTLE_SECONDS PROGRAM [ARGS...]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTimer>
#include <cstdio>

namespace {

qint64 statusKb(qint64 pid, const char* file, const QByteArray& field)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3) {
        std::fprintf(stderr, "usage: startup_probe SETTLE_SECONDS PROGRAM [ARGS...]\n");
        return 2;
    }
    const int settleMs = int(args.at(1).toDouble() * 1000);
    QProcess proc;
    proc.setProcessChannelMode(QProcess::SeparateChannels);
    proc.setStandardErrorFile(QProcess::nullDevice());
    QElapsedTimer clock;
    qint64 firstFrameMs = -1;
    int rc = 1;
    QObject::connect(&proc, &QProcess::readyReadStandardOutput, &app, [&]() {
        while (proc.canReadLine()) {
            if (proc.readLine().trimmed() != "first-frame" || firstFrameMs >= 0) continue;
            firstFrameMs = clock.elapsed();
            QTimer::singleShot(settleMs, &app, [&]() {
                const qint64 rss = statusKb(proc.processId(), "status", "VmRSS:");
                const qint64 pss = statusKb(proc.processId(), "smaps_rollup", "Pss:");
                std::printf("first_frame_ms %lld\nidle_rss_mb %.1f\nidle_pss_mb %.1f\n", (long long)firstFrameMs,
                            rss / 1024.0, pss / 1024.0);
                rc = 0;
                proc.terminate();
                if (!proc.waitForFinished(5000)) proc.kill();
                app.quit();
            });
        }
    });
    QObject::connect(&proc, &QProcess::finished, &app, [&]() {
        if (rc != 0) std::fprintf(stderr, "the client ended before it was measured\n");
        app.quit();
    });
    QTimer::singleShot(60000, &app, [&]() {
        std::fprintf(stderr, "no first frame within 60 s\n");
        proc.kill();
        app.quit();
    });
    clock.start();
    proc.start(args.at(2), args.mid(3));
    app.exec();
    proc.waitForFinished(5000);
    return rc;
}
