// The real client as a person meets it, driven through its automation link against the local
// backend and the engine stand-in, beside references measured in the same run.
//   app_bench firstScreen   exec to the first frame of a complete screen (the sign-in form;
//                           home with its subscription card and button, from a stored
//                           session) beside a minimal Qt Quick Controls window, on the platform
//                           of QT_QPA_PLATFORM (xcb under Xvfb); medians of BENCH_RUNS (7).
//                           Then the resident memory of home after 5 s, offscreen.
//   app_bench connectIdle   the click on "Подключить" to "Подключено", proxy mode, median of
//                           BENCH_CONNECTS (10); then the CPU of the client and every process
//                           under it, connected and idle for BENCH_IDLE_SECONDS (120), under
//                           QT_QPA_PLATFORM and offscreen, beside the minimal window with a
//                           clock ticking every second over the same span.
//   app_bench growthConnect the click to "Подключено" as for connectIdle, median of
//                           BENCH_GROWTH_CONNECTS (3), with subscriptions of each size of
//                           BENCH_CONNECT_SIZES (10 10000 nodes per variant), with the peak
//                           RSS of the client and of the engine; the largest ÷ the smallest.
//   app_bench logFlood      connected as for connectIdle, on QT_QPA_PLATFORM: the engine
//                           stand-in prints BENCH_FLOOD_LINES (1,000,000) lines of the realistic
//                           mix as fast as it can, then at each pace of BENCH_FLOOD_PACES
//                           (170000 300000 lines a second): how fast the client reads them, how
//                           long the engine's writes were held up, the client's resident memory
//                           and CPU, and whether its day log holds every line; beside the same
//                           engine printing into a pipe that a bare reader drains.
#include <QDateTime>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <functional>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include "app_driver.h"
#include "bench_lines.h"
#include "flood_writer.h"
#include "wait_for.h"

// QVERIFY2 for a function that returns `result`.
#define BENCH_CHECK(condition, message, result)                                                                        \
    do {                                                                                                               \
        if (!QTest::qVerify(bool(condition), #condition, message, __FILE__, __LINE__)) return result;                  \
    } while (false)

namespace {

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok && v > 0 ? v : fallback;
}

double median(QList<double> v)
{
    if (v.isEmpty()) return -1;
    std::sort(v.begin(), v.end());
    const qsizetype n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

QString platformName() { return qEnvironmentVariable("QT_QPA_PLATFORM", QStringLiteral("offscreen")); }

// The first "<key> <epoch ms> ..." line the process prints, as its fields; empty when it ends
// or the time is up first.
// Every line before it goes to `before` when given.
QStringList awaitLine(QProcess& p, const QByteArray& key, int ms, QList<QByteArray>* before = nullptr)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (!p.canReadLine() && !p.waitForReadyRead(200) && p.state() == QProcess::NotRunning) break;
        while (p.canReadLine()) {
            const QByteArray line = p.readLine().trimmed();
            if (before) before->append(line);
            if (line.startsWith(key + ' ')) return QString::fromUtf8(line).split(QLatin1Char(' '));
        }
    }
    return {};
}

// With BENCH_TIMELINE set: the lines "<key> <epoch ms> <rest>" the client printed up to its
// complete screen, as milliseconds since its exec.
void printTimeline(const QList<QByteArray>& lines, qint64 started)
{
    if (qEnvironmentVariableIsEmpty("BENCH_TIMELINE")) return;
    for (const QByteArray& line : lines) {
        const QList<QByteArray> f = line.split(' ');
        if (f.size() < 2) continue;
        std::printf("  %6lld ms  %s %s\n", f.at(1).toLongLong() - started, f.at(0).constData(),
                    f.mid(2).join(' ').constData());
    }
}

// Milliseconds from now until the program prints "<key> <epoch ms>"; -1 when it does not.
double timeToLine(const QString& program, const QStringList& args, const QProcessEnvironment& env, const QByteArray& key,
                  QStringList* fields = nullptr)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.setStandardErrorFile(QProcess::nullDevice());
    const qint64 started = QDateTime::currentMSecsSinceEpoch();
    p.start(program, args);
    QList<QByteArray> before;
    const QStringList line = awaitLine(p, key, 60000, &before);
    AppDriver::stop(p);
    printTimeline(before, started);
    if (fields) *fields = line;
    return line.size() >= 2 ? double(line.at(1).toLongLong() - started) : -1;
}

qint64 statusKb(qint64 pid, const char* file, const QByteArray& field)
{
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

// CPU seconds of the process and of every process under it, living or reaped by it; each
// one's own share by its name in `each` when given.
double treeCpuSeconds(qint64 root, QHash<QString, double>* each = nullptr)
{
    QHash<qint64, QString> nameOf;
    QHash<qint64, qint64> parentOf;
    QHash<qint64, double> cpu;
    const double tick = double(sysconf(_SC_CLK_TCK));
    QDirIterator it(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        const qint64 pid = it.fileName().toLongLong(&numeric);
        if (!numeric) continue;
        QFile stat(it.filePath() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray text = stat.readAll();
        // The fields after the command, which may hold spaces and parentheses.
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() < 15) continue;
        parentOf.insert(pid, f.at(1).toLongLong());
        nameOf.insert(pid, QString::fromUtf8(text.mid(text.indexOf('(') + 1, text.lastIndexOf(')') - text.indexOf('(') - 1)));
        cpu.insert(pid, (f.at(11).toDouble() + f.at(12).toDouble() + f.at(13).toDouble() + f.at(14).toDouble()) / tick);
    }
    double total = 0;
    for (auto i = cpu.cbegin(); i != cpu.cend(); ++i) {
        for (qint64 p = i.key(); p > 1; p = parentOf.value(p, 0)) {
            if (p == root) {
                total += i.value();
                if (each) (*each)[nameOf.value(i.key())] += i.value();
                break;
            }
        }
    }
    return total;
}

// The flood engine printing `count` lines into a pipe that a bare reader drains: the engine's
// own pace, the reference for the client's.
FloodStats floodIntoBareReader(const QString& engine, long count, const QString& statsPath)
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
    QFile f(statsPath);
    return f.open(QIODevice::ReadOnly) ? FloodStats::parse(f.readAll()) : FloodStats{};
}

// The lines in the day logs of a folder, read on from where the last call stopped.
class DayLogLines {
public:
    explicit DayLogLines(QString dir) : m_dir(std::move(dir)) {}
    qint64 count()
    {
        for (const QString& name : QDir(m_dir).entryList({QStringLiteral("*.log")}, QDir::Files)) {
            QFile f(QDir(m_dir).filePath(name));
            if (!f.open(QIODevice::ReadOnly)) continue;
            qint64& at = m_read[name];
            if (!f.seek(at)) continue;
            while (true) {
                const QByteArray piece = f.read(1 << 20);
                if (piece.isEmpty()) break;
                m_lines += piece.count('\n');
                at += piece.size();
            }
        }
        return m_lines;
    }

private:
    QString m_dir;
    QHash<QString, qint64> m_read;
    qint64 m_lines = 0;
};

// The client's command line: with BENCH_CLIENT_PREFIX set ("heaptrack -o FILE", "perf record
// -o FILE --"), the client runs under that command, to see where its time or memory goes.
std::pair<QString, QStringList> clientCommand(const QString& program, const QStringList& args)
{
    const QStringList prefix = qEnvironmentVariable("BENCH_CLIENT_PREFIX").split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (prefix.isEmpty()) return {program, args};
    return {prefix.first(), prefix.mid(1) + QStringList{program} + args};
}

// With BENCH_SMAPS set: the process's resident memory by mapping (a file, the heap, the
// anonymous rest), the largest first; BENCH_SMAPS=segments splits each by its segment.
void printResidentByMapping(qint64 pid)
{
    if (qEnvironmentVariableIsEmpty("BENCH_SMAPS")) return;
    QFile f(QStringLiteral("/proc/%1/smaps").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return;
    QHash<QString, qint64> kb;
    QString current;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.isEmpty() || fields.first().isEmpty()) continue;
        if (fields.first().contains('-') && !fields.first().endsWith(':')) {
            current = fields.size() >= 6 ? QString::fromUtf8(fields.mid(5).join(' ')) : QStringLiteral("[anonymous]");
            if (qEnvironmentVariable("BENCH_SMAPS") == QLatin1String("segments")) current += QLatin1Char(' ') + QString::fromUtf8(fields.value(1) + ' ' + fields.value(2));
        } else if (fields.first() == "Rss:" && fields.size() >= 2) {
            kb[current] += fields.at(1).toLongLong();
        }
    }
    QList<std::pair<qint64, QString>> rows;
    for (auto i = kb.cbegin(); i != kb.cend(); ++i) rows.append({i.value(), i.key()});
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (const auto& [size, name] : rows.mid(0, 40)) std::printf("  %8.1f MB  %s\n", size / 1024.0, qPrintable(name));
}

}

class AppBench : public QObject, AppDriver {
    Q_OBJECT

    // RUNS starts of the client beside as many of the minimal window, one after the other.
    void compareStarts(const char* screen, QList<double>* app, QList<double>* reference, int* frames)
    {
        const QProcessEnvironment env = appEnvironment({{QStringLiteral("QT_QPA_PLATFORM"), platformName()}});
        for (int i = 0; i < envInt("BENCH_RUNS", 7); ++i) {
            reference->append(timeToLine(program("minimal_window"), {}, env, "first-frame"));
            QStringList fields;
            const auto [client, args] = clientCommand(program("trevalune"), {QStringLiteral("--print-first-frame")});
            app->append(timeToLine(client, args, appEnvironment(
                                       {{QStringLiteral("QT_QPA_PLATFORM"), platformName()}}),
                                   "screen-complete", &fields));
            QVERIFY2(fields.value(2) == QLatin1String(screen), qPrintable(fields.join(' ') + " instead of " + screen));
            *frames = std::max(*frames, fields.value(3).toInt());
        }
    }

    void report(const char* what, const QList<double>& app, const QList<double>& reference, int frames)
    {
        const double a = median(app), r = median(reference);
        std::printf("first_screen %s: %.0f ms (minimal window %.0f ms), ratio %.2f, %d frames until complete\n", what, a, r,
                    a / r, frames);
        std::fflush(stdout);
    }

    // Connects (and disconnects again) as a person would; click to connected, in ms.
    QList<double> connects(int count)
    {
        QList<double> times;
        for (int i = 0; i < count; ++i) {
            QElapsedTimer t;
            t.start();
            if (!click(names::home::connectButton)) break;
            if (connectOutcome(60000) != QLatin1String("connected")) {
                qWarning().noquote() << "connect" << i << "did not connect:" << why();
                break;
            }
            times << double(t.elapsed());
            if (i + 1 < count) {
                click(names::home::connectButton);
                reach(names::home::statusArea, "kind", Json::array({"disconnected"}), 60000);
                test::waitEvents(1000);
            }
        }
        return times;
    }

    // Signed in, proxy mode, the device registered: ready to connect.
    void readyToConnect(const QString& platform, const QStringList& backendArgs = {})
    {
        QVERIFY2(startBackend(backendArgs), "the local backend did not start");
        QVERIFY(startApp({{QStringLiteral("QT_QPA_PLATFORM"), platform}}));
        signIn();
        if (QTest::currentTestFailed()) return;
        chooseProxyMode();
        if (QTest::currentTestFailed()) return;
        QVERIFY2(QTest::qWaitFor([&] { return deviceRegistered(); }, 30000), why());
    }

    // CPU of the client's whole tree over `seconds`, in % of a core, beside the minimal window
    // with a clock that changes every second (`reference`), run on the same platform over the
    // same span; `byProcess` gets each process's share.
    double idleCpuPercent(const QString& platform, int seconds, double* reference, QString* byProcess)
    {
        const qint64 pid = app().processId();
        QProcess clock;
        clock.setProcessEnvironment(appEnvironment({{QStringLiteral("QT_QPA_PLATFORM"), platform}}));
        clock.setStandardErrorFile(QProcess::nullDevice());
        clock.start(program("minimal_window"), {QStringLiteral("--clock")});
        test::waitEvents(5000);
        QHash<QString, double> first, last;
        const double before = treeCpuSeconds(pid, &first);
        const double clockBefore = treeCpuSeconds(clock.processId());
        QElapsedTimer t;
        t.start();
        test::waitEvents(seconds * 1000);
        const double after = treeCpuSeconds(pid, &last);
        const double clockAfter = treeCpuSeconds(clock.processId());
        const double span = double(t.elapsed()) / 1000.0;
        stop(clock);
        QStringList parts;
        for (auto i = last.cbegin(); i != last.cend(); ++i)
            parts << QStringLiteral("%1 %2 %").arg(i.key()).arg((i.value() - first.value(i.key())) / span * 100.0, 0, 'f', 3);
        *byProcess = parts.join(QStringLiteral(", "));
        *reference = (clockAfter - clockBefore) / span * 100.0;
        return (after - before) / span * 100.0;
    }

    // Raw object names, for screens whose names the tables do not list.
    Json getRaw(const char* object, const char* property)
    {
        const Json a = ask({{"op", "get"}, {"object", object}, {"property", property}});
        return ok(a) ? a["value"] : Json();
    }
    int messageCount() { return getRaw("messageList", "count").get<int>(); }
    // Until the list holds more than `than` messages; the time it took, -1 when it did not.
    double untilMoreThan(int than, const QElapsedTimer& since, int ms)
    {
        while (since.elapsed() < ms) {
            const Json count = getRaw("messageList", "count");
            if (count.is_number() && count.get<int>() > than) return double(since.elapsed());
            test::waitEvents(2);
        }
        return -1;
    }

    // From home to the support list, as a person goes there (settings, "Чат с поддержкой").
    void openSupportList()
    {
        openSettingsAt(names::settings::supportChatTile);
        if (QTest::currentTestFailed()) return;
        QVERIFY2(click(names::settings::supportChatTile), why());
        QVERIFY2(QTest::qWaitFor([&] { return getRaw("threadTile_0", "visible") == Json(true); }, 30000), why());
        QVERIFY2(waitFor(names::window::navigator, "busy", false, 10000), why());
    }

    // What a flood did to the connected client.
    struct FloodRun {
        FloodStats engine;
        bool started = false, complete = false;
        double completeS = 0; // from the start until the day log held every line
        qint64 logged = 0;
        double rssBefore = 0, rssPeak = 0, rssAfter = 0, cpuS = 0;
    };

    // The connected engine stand-in prints `count` lines of `linesFile` (pace 0: as fast as it
    // can) while the client reads them; `control` is the engine's control API.
    FloodRun flood(const QUrl& control, const QString& secret, const QString& linesFile, long count, long pace)
    {
        FloodRun run;
        const qint64 pid = app().processId();
        const QString statsFile = path(QStringLiteral("flood-%1.txt").arg(pace));
        QFile::remove(statsFile);
        DayLogLines dayLog(path(QStringLiteral("local/Trevalune/logs")));
        const qint64 loggedBefore = dayLog.count();
        const auto rssMb = [pid] { return statusKb(pid, "status", "VmRSS:") / 1024.0; };
        run.rssBefore = run.rssPeak = rssMb();
        const double cpuBefore = treeCpuSeconds(pid);

        QNetworkAccessManager nam;
        nam.setProxy(QNetworkProxy::NoProxy);
        QNetworkRequest request(control.resolved(QUrl(QStringLiteral("/fake/flood"))));
        request.setRawHeader("Authorization", "Bearer " + secret.toUtf8());
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        const Json body{{"linesFile", linesFile.toStdString()}, {"statsFile", statsFile.toStdString()}, {"count", count},
                        {"linesPerS", pace}};
        QElapsedTimer t;
        t.start();
        QNetworkReply* reply = nam.post(request, QByteArray::fromStdString(body.dump()));
        BENCH_CHECK(QTest::qWaitFor([reply] { return reply->isFinished(); }, 10000), "the flood call did not finish", run);
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        BENCH_CHECK(status == 202, qPrintable(QStringLiteral("the flood call answered %1").arg(status)), run);
        run.started = true;

        // Until the engine has written its figures, then until the day log holds every line.
        const auto sampleUntil = [&](const std::function<bool()>& done, qint64 untilMs) {
            while (!done() && t.elapsed() < untilMs) {
                run.rssPeak = std::max(run.rssPeak, rssMb());
                test::waitEvents(20);
            }
            return done();
        };
        const bool written = sampleUntil([&] { return QFile::exists(statsFile) && QFileInfo(statsFile).size() > 0; }, 600000);
        BENCH_CHECK(written, "the engine did not finish its flood", run);
        run.complete = sampleUntil([&] { return dayLog.count() - loggedBefore >= count; }, t.elapsed() + 30000);
        run.completeS = t.nsecsElapsed() / 1e9;
        run.cpuS = treeCpuSeconds(pid) - cpuBefore;
        run.logged = dayLog.count() - loggedBefore;
        QFile stats(statsFile);
        if (stats.open(QIODevice::ReadOnly)) run.engine = FloodStats::parse(stats.readAll());
        test::waitEvents(1000);
        run.rssAfter = rssMb();
        return run;
    }

private slots:
    void init() { begin(); }
    void cleanup() { end(); }

    void firstScreen()
    {
        QVERIFY2(startBackend(), "the local backend did not start");
        int frames = 0;
        // A start of a signed-out client that has run before.
        QVERIFY(startApp());
        QVERIFY2(waitFor(names::signIn::usernameField, "visible", true, 30000), why());
        QVERIFY(ok(ask({{"op", "quit"}})));
        app().waitForFinished(30000);
        killApp();
        QList<double> signInApp, signInRef;
        compareStarts("signIn", &signInApp, &signInRef, &frames);
        report("sign-in", signInApp, signInRef, frames);

        // Signed in once: later starts open on home from the stored session.
        QVERIFY(startApp());
        signIn();
        if (QTest::currentTestFailed()) return;
        QVERIFY(ok(ask({{"op", "quit"}})));
        app().waitForFinished(30000);
        killApp();
        QList<double> homeApp, homeRef;
        frames = 0;
        compareStarts("home", &homeApp, &homeRef, &frames);
        report("home", homeApp, homeRef, frames);

        // Resident memory of home after it settled, offscreen.
        QProcess p;
        p.setProcessEnvironment(appEnvironment());
        p.setStandardErrorFile(QProcess::nullDevice());
        const auto [client, args] = clientCommand(program("trevalune"), {QStringLiteral("--print-first-frame")});
        p.start(client, args);
        QVERIFY(awaitLine(p, "screen-complete", 60000).size() >= 3);
        // The minimal window beside it, offscreen as well, measured as long after its start.
        QProcess reference;
        reference.setProcessEnvironment(appEnvironment());
        reference.setStandardErrorFile(QProcess::nullDevice());
        reference.start(program("minimal_window"), {QStringLiteral("--clock")});
        test::waitEvents(5000);
        std::printf("idle_memory home offscreen: RSS %.1f MB, PSS %.1f MB, %lld threads (minimal window RSS %.1f MB)\n",
                    statusKb(p.processId(), "status", "VmRSS:") / 1024.0, statusKb(p.processId(), "smaps_rollup", "Pss:") / 1024.0,
                    statusKb(p.processId(), "status", "Threads:"), statusKb(reference.processId(), "status", "VmRSS:") / 1024.0);
        printResidentByMapping(p.processId());
        std::fflush(stdout);
        stop(reference);
        stop(p);
    }

    void connectIdle()
    {
        const int idleSeconds = envInt("BENCH_IDLE_SECONDS", 120);
        QStringList platforms{platformName()};
        if (platforms.first() != QLatin1String("offscreen")) platforms << QStringLiteral("offscreen");
        for (const QString& platform : platforms) {
            readyToConnect(platform);
            if (QTest::currentTestFailed()) return;
            const QList<double> times = connects(platform == platforms.first() ? envInt("BENCH_CONNECTS", 10) : 1);
            QVERIFY2(!times.isEmpty(), why());
            if (platform == platforms.first()) {
                const double waits = qEnvironmentVariableIntValue("BENCH_WAITS_MS");
                const double work = qEnvironmentVariableIntValue("BENCH_WORK_MS");
                std::printf("connect click to connected (%s, median of %lld): %.0f ms; named waits %.0f ms + work %.0f ms; "
                            "ratio %.3f\n",
                            qPrintable(platform), (long long)times.size(), median(times), waits, work,
                            median(times) / (waits + work));
            }
            double reference = 0;
            QString byProcess;
            const double idle = idleCpuPercent(platform, idleSeconds, &reference, &byProcess);
            std::printf("connected idle, whole tree (%s, %d s): %.3f %% of a core; minimal window with a clock ticking "
                        "every second %.3f %%, ratio %.2f\n",
                        qPrintable(platform), idleSeconds, idle, reference, reference > 0 ? idle / reference : 0.0);
            std::printf("  by process: %s\n", qPrintable(byProcess));
            std::fflush(stdout);
            end();
            begin();
        }
    }
    void growthConnect()
    {
        QList<std::pair<int, double>> medians;
        for (const QString& size : qEnvironmentVariable("BENCH_CONNECT_SIZES", QStringLiteral("10 10000")).split(' ', Qt::SkipEmptyParts)) {
            const int nodes = size.toInt();
            if (nodes <= 0) continue;
            readyToConnect(platformName(), {QStringLiteral("--subscription-nodes"), QString::number(nodes)});
            if (QTest::currentTestFailed()) return;
            const QList<double> times = connects(envInt("BENCH_GROWTH_CONNECTS", 3));
            QVERIFY2(!times.isEmpty(), why());
            const QList<qint64> engines = enginePids();
            std::printf("connect with %d nodes (%s, the real client, median of %lld): %.0f ms; peak RSS client %.1f MB, "
                        "engine %.1f MB\n",
                        nodes, qPrintable(platformName()), (long long)times.size(), median(times),
                        statusKb(app().processId(), "status", "VmHWM:") / 1024.0,
                        engines.isEmpty() ? 0.0 : statusKb(engines.first(), "status", "VmHWM:") / 1024.0);
            std::fflush(stdout);
            medians.append({nodes, median(times)});
            end();
            begin();
        }
        if (medians.size() >= 2)
            std::printf("connect growth: %d nodes %.0f ms / %d nodes %.0f ms = %.2f\n", medians.last().first,
                        medians.last().second, medians.first().first, medians.first().second,
                        medians.last().second / medians.first().second);
    }

    void logFlood()
    {
        const long count = envInt("BENCH_FLOOD_LINES", 1000000);
        readyToConnect(platformName());
        if (QTest::currentTestFailed()) return;
        QVERIFY2(!connects(1).isEmpty(), why());
        // The engine's control API and its secret, from the configuration the client wrote.
        QFile config(path(QStringLiteral("local/Trevalune/config/current.json")));
        QVERIFY(config.open(QIODevice::ReadOnly));
        const Json clash = parseJson(config.readAll())["experimental"]["clash_api"];
        const QUrl control(QStringLiteral("http://") + QString::fromStdString(clash["external_controller"].get<std::string>()));
        const QString secret = QString::fromStdString(clash.value("secret", std::string()));

        const QString linesFile = path(QStringLiteral("flood-lines.txt"));
        QFile lines(linesFile);
        QVERIFY(lines.open(QIODevice::WriteOnly));
        lines.write((benchlines::realisticMix(4096, 7).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
        lines.close();
        const FloodStats alone = floodIntoBareReader(program("flood_engine"), count, path(QStringLiteral("alone.txt")));

        const FloodRun full = flood(control, secret, linesFile, count, 0);
        if (QTest::currentTestFailed()) return;
        const double rate = full.engine.seconds > 0 ? double(count) / full.engine.seconds : 0;
        std::printf("flood (%s, the real client connected): %ld lines; day log +%lld lines, complete %.2f s after the start%s\n",
                    qPrintable(platformName()), count, (long long)full.logged, full.completeS,
                    full.complete ? "" : " (INCOMPLETE)");
        std::printf("client_lines_per_s %.0f\n", rate);
        std::printf("engine_alone_lines_per_s %.0f (longest write %.1f ms)\n",
                    alone.seconds > 0 ? double(count) / alone.seconds : 0, alone.longestWriteMs);
        std::printf("engine_with_client_lines_per_s %.0f (%ld writes found the pipe full, %.0f ms in them; longest write %.1f ms)\n",
                    rate, full.engine.fullWrites, full.engine.fullMs, full.engine.longestWriteMs);
        std::printf("client rss_mb before %.1f peak %.1f after %.1f; CPU of the client's tree %.2f s\n", full.rssBefore,
                    full.rssPeak, full.rssAfter, full.cpuS);
        std::fflush(stdout);
        for (const QString& p : qEnvironmentVariable("BENCH_FLOOD_PACES", QStringLiteral("170000 300000")).split(' ', Qt::SkipEmptyParts)) {
            const long pace = p.toLong();
            if (pace <= 0) continue;
            const FloodRun r = flood(control, secret, linesFile, count, pace);
            if (QTest::currentTestFailed()) return;
            const bool keptUp = r.complete && r.engine.fullWrites == 0 && r.engine.written;
            std::printf("paced %ld lines/s: engine wrote %.0f lines/s, %ld writes found the pipe full (%.0f ms in them; longest "
                        "write %.1f ms); day log +%lld; rss_mb peak %.1f; %s\n",
                        pace, r.engine.seconds > 0 ? double(count) / r.engine.seconds : 0, r.engine.fullWrites, r.engine.fullMs,
                        r.engine.longestWriteMs, (long long)r.logged, r.rssPeak, keptUp ? "kept up" : "held the engine back");
            std::fflush(stdout);
        }
        QVERIFY2(textForm(get(names::home::statusArea, "kind")) == QLatin1String("connected"),
                 "the connection did not stay up through the flood: " + why());
    }
    void conversation_data()
    {
        QTest::addColumn<int>("messages");
        for (const QString& n : qEnvironmentVariable("BENCH_CONVERSATIONS", QStringLiteral("10 1000 10000")).split(' ', Qt::SkipEmptyParts))
            QTest::newRow(qPrintable(n)) << n.toInt();
    }

    // A conversation of n messages opened, then paged back to its first message.
    void conversation()
    {
        QFETCH(int, messages);
        QVERIFY2(startBackend({QStringLiteral("--seed-conversation"), QString::number(messages)}), "the local backend did not start");
        QVERIFY(startApp());
        signIn();
        if (QTest::currentTestFailed()) return;
        openSupportList();
        if (QTest::currentTestFailed()) return;
        const qint64 pid = app().processId();
        QElapsedTimer open;
        open.start();
        QVERIFY(ok(ask({{"op", "click"}, {"object", "threadTile_0"}})));
        const double openMs = untilMoreThan(0, open, 30000);
        QVERIFY2(openMs >= 0, why());
        QVERIFY2(waitFor(names::window::navigator, "busy", false, 10000), why());
        test::waitEvents(1000);
        const int first = messageCount();
        const double rssOpen = statusKb(pid, "status", "VmRSS:");
        QList<double> pages;
        double worst = 0;
        for (int loaded = first; loaded < messages && pages.size() < messages;) {
            QVERIFY2(waitFor(names::conversation::olderButton, "visible", true, 30000), why());
            QElapsedTimer t;
            t.start();
            QVERIFY2(click(names::conversation::olderButton), why());
            const double ms = untilMoreThan(loaded, t, 30000);
            QVERIFY2(ms >= 0, why());
            pages << ms;
            worst = std::max(worst, ms);
            loaded = messageCount();
        }
        test::waitEvents(1000);
        const int loaded = messageCount();
        const double rssEnd = statusKb(pid, "status", "VmRSS:");
        const double perMessageKb = loaded > first ? (rssEnd - rssOpen) / (loaded - first) : 0;
        const QList<double> last = pages.mid(std::max<qsizetype>(0, pages.size() - 5));
        std::printf("conversation of %d: opened in %.0f ms (%d shown); %lld older pages, median %.0f ms, last five %.0f ms, "
                    "worst %.0f ms; RSS %.1f -> %.1f MB, %.1f KB per loaded message\n",
                    messages, openMs, first, (long long)pages.size(), median(pages), median(last), worst, rssOpen / 1024.0,
                    rssEnd / 1024.0, perMessageKb);
        std::fflush(stdout);
    }
};

QTEST_GUILESS_MAIN(AppBench)
#include "app_bench.moc"
