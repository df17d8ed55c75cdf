#include "engines/engine_process_runner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSaveFile>
#include <stdexcept>

#include "platform/engine_output.h"
#include "platform/platform.h"
#include "platform/platform_tools.h"
#include "platform/tool_process.h"
#include "engines/log_retention.h"
#include "engines/day_log_writer.h"
#include "privacy/report_redaction.h"
#include "storage/singbox_paths.h"
#include "core/swallowed.h"
#include "core/async.h"
#include "core/gate.h"
#include "core/json.h"

// Every engine output line, redacted, on the debug output; off unless the logging rules
// turn it on ("trevalune.engine.lines.debug=true"): a busy engine prints hundreds of
// thousands of lines a second.
Q_LOGGING_CATEGORY(lcEngineLines, "trevalune.engine.lines", QtInfoMsg)

namespace {
// Tools are real processes: their limit runs on real time.
constexpr qint64 kEngineToolLimitMs = 10000;
constexpr qint64 kStopPollMs = 50;
constexpr qint64 kForcedExitWaitMs = 2000;
// Engine lines are written to the day log in large batches: when this much text is pending,
// or this long after the first pending line, and whenever the log closes or a note is written.
constexpr qsizetype kDayLogBatchChars = 64 * 1024;
constexpr qint64 kDayLogFlushMs = 250;
// The most of an engine's output that one step of the reading takes in.
constexpr qint64 kReadPieceBytes = 64 * 1024;
// A leftover kill this recent, with nothing launched since, is the one before the launch:
// the connection manager's kill, its 2 s pause and the configuration steps after it.
constexpr qint64 kRecentLeftoverKillMs = 5000;

QString decodeOutput(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

qint64 recordNumber(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it != object.end() && it->is_number_integer() ? it->get<qint64>() : 0;
}

// The process with this id is the one that started at the mark.
bool sameProcess(qint64 pid, qint64 started)
{
    if (pid <= 0) return false;
    const std::optional<qint64> mark = platform::processStartMark(pid);
    return mark && *mark == started;
}
}

QStringList EngineProcessRunner::LineSplitter::feed(const QByteArray& bytes)
{
    QStringList lines;
    const QString text = decoder.decode(bytes);
    const char16_t* d = reinterpret_cast<const char16_t*>(text.constData());
    const qsizetype n = text.size();
    qsizetype i = 0;
    if (skipLf && n > 0) {
        skipLf = false;
        if (d[0] == u'\n') i = 1;
    }
    // The next line end is the nearer of the next LF and the next CR, each searched for again
    // only once the lines have passed it (a CR is rare: mostly one search a read finds none).
    const QStringView view(text);
    qsizetype cr = -2, lf = -2; // not searched for yet
    while (i < n) {
        if (cr != -1 && cr < i) cr = view.indexOf(u'\r', i);
        if (lf != -1 && lf < i) lf = view.indexOf(u'\n', i);
        qsizetype k = lf < 0 ? cr : (cr < 0 ? lf : std::min(lf, cr));
        if (k < 0) k = n;
        if (k == n) {
            buffer.append(QStringView(d + i, n - i));
            break;
        }
        if (buffer.isEmpty()) {
            lines << text.mid(i, k - i);
        } else {
            buffer.append(QStringView(d + i, k - i));
            lines << buffer;
            buffer.clear();
        }
        // CR LF is one line end, also when the LF comes with the next read.
        if (d[k] == u'\r') {
            if (k + 1 < n && d[k + 1] == u'\n') ++k;
            else if (k + 1 == n) skipLf = true;
        }
        i = k + 1;
    }
    return lines;
}

QStringList EngineProcessRunner::LineSplitter::finish()
{
    QStringList lines;
    buffer.append(decoder.decode(QByteArray()));
    if (!buffer.isEmpty()) lines << buffer;
    buffer.clear();
    return lines;
}

EngineProcessRunner::EngineProcessRunner(QString exePath, QString engineName, Clock& clock)
    : m_exePath(std::move(exePath)), m_engineName(std::move(engineName)), m_debugPrefix(m_engineName + QStringLiteral(": ")),
      m_leftoverImage(m_engineName + QStringLiteral(".exe")), m_clock(clock)
{
}

EngineProcessRunner::~EngineProcessRunner()
{
    *m_alive = false;
    // No engine outlives its runner.
    for (Held& h : m_children) {
        if (!h.process) continue;
        QProcess* p = h.process;
        p->disconnect();
        if (p->state() != QProcess::NotRunning) {
            p->kill();
            p->waitForFinished(2000);
        }
        if (p->state() == QProcess::NotRunning) removeProcessRecord(h.pid);
        delete p;
    }
    closeDayLog();
}

QCoro::Task<bool> EngineProcessRunner::startAttempt(EngineConfig config)
{
    const Alive runner = alive();
    bool ready = false;
    std::optional<QString> failure;
    try {
        ready = co_await runAttempt(config);
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!*runner) co_return false;
    if (failure) {
        m_lastError = launchFailureText(*failure);
        dropHeldProcess();
    }
    co_return ready;
}

QCoro::Task<bool> EngineProcessRunner::runAttempt(EngineConfig config)
{
    if (m_process) {
        co_await nextTurn();
        co_return true;
    }
    const Alive runner = alive();
    resetAttempt();
    const std::optional<LaunchPlan> plan = co_await prepareLaunch(config);
    if (!*runner || !plan) co_return false;

    // The readiness deadline races the engine coming up.
    const RealWork comingUp = m_clock.beginRealWork();
    const std::optional<QString> launchError = co_await launch(plan->arguments, plan->environment);
    if (!*runner) co_return false;
    if (launchError) {
        m_lastError = launchFailureText(*launchError);
        co_return false;
    }
    QProcess* process = m_process;
    const bool ready = co_await waitUntilReady(process);
    if (!*runner) co_return false;
    if (ready) {
        m_ready = true;
        co_return true;
    }
    if (m_lastError.value_or(QString()).isEmpty()) m_lastError = summariseRecentLines().value_or(notReadyText());
    // An engine held since then is not this attempt's to drop.
    if (m_process == process) dropHeldProcess();
    co_return false;
}

QString EngineProcessRunner::launchFailureText(const QString& error) const
{
    return QStringLiteral("Не удалось запустить ") + m_engineName + QStringLiteral(": ") + error;
}

QCoro::Task<> EngineProcessRunner::stop()
{
    try {
        if (m_process)
            co_await stopHeldProcess();
        else
            co_await nextTurn();
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("остановка ") + m_engineName, e);
    }
}

QCoro::Task<std::optional<QString>> EngineProcessRunner::lastError()
{
    co_await nextTurn();
    // A copy: returning the member itself would move the text out of it.
    const std::optional<QString> error = m_lastError;
    co_return error;
}

QString EngineProcessRunner::oneLine(const QString& text)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    QString s = text;
    s.replace(spaces, QStringLiteral(" "));
    return s.trimmed().left(120);
}

void EngineProcessRunner::resetAttempt()
{
    m_lastError.reset();
    m_recentLines.clear();
    m_ready = false;
}

QCoro::Task<> EngineProcessRunner::writeConfigFile(QString path, QByteArray content)
{
    const QString configDir = SingboxPaths::configDir();
    const QString logsDir = SingboxPaths::logsDir();
    for (const QString& dir : {configDir, logsDir}) {
        if (!QDir().mkpath(dir)) throw std::runtime_error(QStringLiteral("cannot create folder %1").arg(dir).toStdString());
    }
    // The configuration holds credentials and the logs name servers: the folders and the
    // files are the user's only.
    for (const QString& dir : {configDir, logsDir})
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    co_await pruneEngineLogs(logsDir);

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error(file.errorString().toStdString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(content) != content.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        throw std::runtime_error(error.toStdString());
    }
    if (!file.commit()) throw std::runtime_error(file.errorString().toStdString());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

QString EngineProcessRunner::logTime() const
{
    return m_clock.nowLocal().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

void EngineProcessRunner::openDayLog()
{
    closeDayLog();
    const QString date = m_clock.nowLocal().toString(QStringLiteral("yyyy-MM-dd"));
    auto file = std::make_unique<QFile>(
        platform::joinPath(SingboxPaths::logsDir(), m_engineName + QLatin1Char('-') + date + QStringLiteral(".log")));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append)) {
        swallowed(QStringLiteral("журнал движка не открылся"), file->errorString());
        return;
    }
    file->setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_dayLog = std::make_unique<DayLogWriter>(std::move(file));
    writeDayLog(QStringLiteral("\n--- session start ") + logTime() + QStringLiteral(" ---"));
}

void EngineProcessRunner::writeDayLog(const QString& text)
{
    if (!m_dayLog) return;
    writePendingLines();
    m_dayLog->addText(text);
    flushDayLog();
}

void EngineProcessRunner::writePendingLines()
{
    if (!m_dayLog || m_pendingLines.isEmpty()) return;
    m_dayLog->addLines(std::exchange(m_pendingLines, {}));
    m_pendingChars = 0;
}

void EngineProcessRunner::flushDayLog()
{
    if (m_flushTimer) m_flushTimer->stop();
    if (!m_dayLog) return;
    writePendingLines();
    m_dayLog->sync();
}

void EngineProcessRunner::scheduleDayLogFlush()
{
    if (m_pendingChars >= kDayLogBatchChars) {
        // A busy engine: a full batch is written at once; the system gets it with the next
        // flush.
        if (m_flushTimer) m_flushTimer->stop();
        writePendingLines();
        return;
    }
    if (m_pendingLines.isEmpty()) return;
    if (!m_flushTimer) m_flushTimer = m_clock.createTimer([this]() { flushDayLog(); }, true);
    if (!m_flushTimer->isActive()) m_flushTimer->start(kDayLogFlushMs);
}

void EngineProcessRunner::closeDayLog()
{
    flushDayLog();
    m_pendingLines.clear();
    m_pendingChars = 0;
    m_dayLog.reset();
}

QCoro::Task<platform::ToolRun> EngineProcessRunner::runLeftoverKill()
{
    const Alive runner = alive();
    QStringList args{QStringLiteral("/F"), QStringLiteral("/IM"), m_leftoverImage, QStringLiteral("/T")};
    const platform::ToolRun run =
        co_await platform::runTool(platform::toolPath(QStringLiteral("taskkill")), args, kEngineToolLimitMs, platform::OnLimit::Kill, Clock::system());
    if (*runner) {
        m_recentLeftoverKill = LeftoverKill{run.started && run.finished ? std::optional<int>(run.exitCode) : std::nullopt,
                                            m_clock.monotonicMs()};
    }
    co_return run;
}

QCoro::Task<std::optional<int>> EngineProcessRunner::killLeftovers()
{
    if (m_recentLeftoverKill && m_clock.monotonicMs() - m_recentLeftoverKill->atMs <= kRecentLeftoverKillMs) {
        const std::optional<int> code = std::exchange(m_recentLeftoverKill, std::nullopt)->exitCode;
        co_await nextTurn();
        co_return code;
    }
    const platform::ToolRun run = co_await runLeftoverKill();
    if (!run.started || !run.finished) co_return std::nullopt;
    co_return run.exitCode;
}

EngineProcessRunner::Held* EngineProcessRunner::held(QProcess* process)
{
    for (Held& h : m_children)
        if (h.process == process) return &h;
    return nullptr;
}

void EngineProcessRunner::readStreams(QProcess* process, bool stdErr)
{
    // A read may bring up to a megabyte (platform::widenOutputPipes): its lines go on in
    // pieces, so that they are never all in memory at once, decoded.
    const QProcess::ProcessChannel channel = stdErr ? QProcess::StandardError : QProcess::StandardOutput;
    while (true) {
        Held* h = held(process);
        if (!h) return;
        process->setReadChannel(channel);
        const QByteArray bytes = process->read(kReadPieceBytes);
        if (bytes.isEmpty()) return;
        const QStringList lines = (stdErr ? h->err : h->out)->feed(bytes);
        // Lines of an engine this runner no longer holds belong to no attempt.
        if (process == m_process) appendLines(lines);
    }
}

QCoro::Task<std::optional<QString>> EngineProcessRunner::launch(QStringList arguments, QProcessEnvironment environment)
{
    auto* process = new QProcess();
    process->setProgram(m_exePath);
    process->setArguments(arguments);
    process->setWorkingDirectory(SingboxPaths::userDataDir());
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    platform::widenOutputPipes(*process);
    m_children.push_back(Held{process, std::make_shared<LineSplitter>(), std::make_shared<LineSplitter>()});

    QObject::connect(process, &QProcess::readyReadStandardError, process, [this, process]() { readStreams(process, true); });
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [this, process]() { readStreams(process, false); });
    QObject::connect(process, &QProcess::finished, process,
                     [this, process](int exitCode, QProcess::ExitStatus) { onExit(process, exitCode); });

    m_process = process;
    m_recentLeftoverKill.reset();
    process->start();
    if (process->state() == QProcess::Starting) {
        // Started or failed. stateChanged is a private signal: the connection takes the state
        // only, never its private tag.
        auto settled = std::make_shared<Gate>();
        const QMetaObject::Connection watch = QObject::connect(
            process, &QProcess::stateChanged, process, [settled](QProcess::ProcessState state) {
                if (state != QProcess::Starting) settled->open();
            });
        const Alive runner = alive();
        co_await *settled;
        if (!*runner) co_return QStringLiteral("the runner ended");
        QObject::disconnect(watch);
    }
    if (process->error() == QProcess::FailedToStart) {
        const QString error = process->errorString();
        if (m_process == process) m_process = nullptr;
        std::erase_if(m_children, [process](const Held& h) { return h.process == process; });
        process->deleteLater();
        co_return error;
    }
    if (Held* h = held(process); h && process->state() == QProcess::Running) {
        h->pid = process->processId();
        writeProcessRecord(h->pid);
    }
    co_return std::nullopt;
}

QString EngineProcessRunner::processRecordPath() const
{
    return platform::joinPath(SingboxPaths::configDir(), m_engineName + QStringLiteral("-process.json"));
}

void EngineProcessRunner::writeProcessRecord(qint64 pid)
{
    const qint64 self = QCoreApplication::applicationPid();
    QString program = platform::processProgramPath(pid);
    if (program.isEmpty()) program = QFileInfo(m_exePath).canonicalFilePath();
    Json record = Json::object();
    record["pid"] = pid;
    record["started"] = platform::processStartMark(pid).value_or(0);
    record["program"] = toStd(program);
    record["client"] = Json{{"pid", self}, {"started", platform::processStartMark(self).value_or(0)}};
    QSaveFile file(processRecordPath());
    const QByteArray bytes = jsonBytes(record);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        swallowed(QStringLiteral("запись о процессе движка"), file.errorString());
        return;
    }
    QFile::setPermissions(file.fileName(), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    m_recordedPid = pid;
}

void EngineProcessRunner::removeProcessRecord(qint64 pid)
{
    if (pid <= 0 || pid != m_recordedPid) return;
    m_recordedPid = 0;
    const QString path = processRecordPath();
    if (QFileInfo::exists(path) && !QFile::remove(path)) swallowed(QStringLiteral("запись о процессе движка не удалилась"), path);
}

QCoro::Task<bool> EngineProcessRunner::endLeftoverEngine()
{
    co_await nextTurn();
    const QString path = processRecordPath();
    if (!QFileInfo::exists(path)) co_return false;
    Json record;
    {
        QFile file(path);
        try {
            if (file.open(QIODevice::ReadOnly)) record = parseJson(file.readAll());
        } catch (const std::exception& e) {
            swallowed(QStringLiteral("запись о процессе движка не читается"), e);
        }
    }
    const bool readable = record.is_object();
    const qint64 pid = readable ? recordNumber(record, "pid") : 0;
    // The engine this runner holds now is its own.
    if (pid > 0 && pid == m_recordedPid) co_return false;
    const Json client = readable ? record.value("client", Json::object()) : Json::object();
    // Another copy of the client that still runs keeps its engine.
    if (client.is_object() && sameProcess(recordNumber(client, "pid"), recordNumber(client, "started"))) co_return false;

    bool ended = false;
    bool gone = true;
    const QString program = readable ? jsonString(record, "program") : QString();
    if (sameProcess(pid, recordNumber(record, "started")) && !program.isEmpty() && platform::processProgramPath(pid) == program) {
        qDebug().noquote() << m_debugPrefix + QStringLiteral("движок прошлого запуска (pid %1) ещё работает — снимаем").arg(pid);
        const QStringList args{QStringLiteral("/F"), QStringLiteral("/T"), QStringLiteral("/PID"), QString::number(pid)};
        try {
            co_await platform::runTool(platform::toolPath(QStringLiteral("taskkill")), args, kEngineToolLimitMs,
                                       platform::OnLimit::Kill, Clock::system());
        } catch (const std::exception& e) {
            swallowed(QStringLiteral("снятие движка прошлого запуска"), e);
        }
        // Its ports are free once it is gone, on real time.
        const qint64 begin = Clock::system().monotonicMs();
        while (platform::processLiveness(pid) != platform::ProcessLiveness::gone
               && Clock::system().monotonicMs() - begin < kForcedExitWaitMs)
            co_await Clock::system().sleep(kStopPollMs);
        gone = platform::processLiveness(pid) == platform::ProcessLiveness::gone;
        ended = gone;
        if (!gone) swallowed(QStringLiteral("снятие движка прошлого запуска"), QStringLiteral("процесс не завершился"));
    }
    // A record that names nothing of ours that runs has done its job; one whose engine
    // would not end stays for the next start.
    if (gone && !QFile::remove(path)) swallowed(QStringLiteral("запись о процессе движка не удалилась"), path);
    co_return ended;
}

bool EngineProcessRunner::engineLives() const
{
    if (!m_process || !m_ready || m_process->state() == QProcess::NotRunning) return false;
    return platform::processLiveness(m_process->processId()) == platform::ProcessLiveness::running;
}

void EngineProcessRunner::onExit(QProcess* process, int exitCode)
{
    Held* h = held(process);
    QStringList rest;
    if (h) {
        removeProcessRecord(h->pid);
        // Whatever is left in the pipes, then the last unterminated lines.
        rest << h->out->feed(process->readAllStandardOutput()) << h->err->feed(process->readAllStandardError());
        rest << h->out->finish() << h->err->finish();
    }
    std::erase_if(m_children, [process](const Held& x) { return x.process == process; });
    process->deleteLater();

    // A late exit of an engine this runner let go changes nothing of a newer one.
    if (process != m_process) return;
    appendLines(rest);
    flushDayLog();
    m_process = nullptr;
    m_ready = false;
    // The end of a stop is no failure.
    if (exitCode != 0 && m_stopping != process && m_lastError.value_or(QString()).isEmpty())
        m_lastError = summariseRecentLines().value_or(m_engineName + QStringLiteral(" завершился с кодом %1").arg(exitCode));
    if (m_stopping != process) closeDayLog();
}

void EngineProcessRunner::dropHeldProcess()
{
    QProcess* process = m_process;
    m_process = nullptr;
    if (process && process->state() != QProcess::NotRunning) process->kill();
}

void EngineProcessRunner::appendLine(const QString& line) { appendLines({line}); }

void EngineProcessRunner::appendLines(const QStringList& lines)
{
    // Redaction is for what leaves the process: the day log (its writer redacts) and the
    // debug output. Without either a line is only kept and parsed.
    const bool toDebug = lcEngineLines().isDebugEnabled();
    QString error;
    bool kept = false;
    // Each line in order: kept, logged and parsed.
    for (const QString& line : lines) {
        if (line.isEmpty()) continue;
        kept = true;
        m_recentLines.append(line);
        while (m_recentLines.size() > kMaxRecentLines) m_recentLines.removeFirst();
        // Raw engine lines may carry credentials: the debug output gets the redacted form only.
        // A line the redaction cannot take is reported once, by the day log when there is one.
        if (toDebug) {
            if (const std::optional<QString> r = redactLogLineForDisk(line, &error))
                qCDebug(lcEngineLines).noquote() << m_debugPrefix + *r;
            else if (!m_dayLog)
                swallowed(QStringLiteral("строка движка не обезличилась"), error);
        }
        if (m_dayLog) {
            m_pendingLines.append(line);
            m_pendingChars += line.size();
        }
        onEngineLine(line);
    }
    if (kept) scheduleDayLogFlush();
}

QCoro::Task<> EngineProcessRunner::stopHeldProcess()
{
    QPointer<QProcess> process = m_process;
    if (!process) co_return;
    const Alive runner = alive();
    m_stopping = process;
    const qint64 started = m_clock.monotonicMs();
    const QString pid = QString::number(process->processId());

    QString signal;
    bool signalled = false;
    {
        QStringList args{QStringLiteral("/T"), QStringLiteral("/PID"), pid};
        const platform::ToolRun run = co_await platform::runTool(platform::toolPath(QStringLiteral("taskkill")), args,
                                                                 kEngineToolLimitMs, platform::OnLimit::Kill, Clock::system());
        if (!*runner) co_return;
        if (!run.started) {
            signal = QStringLiteral("мягкий сигнал: не удалось послать");
        } else {
            // A console engine has no window to close: taskkill refuses it without /F.
            signalled = run.finished && run.exitCode == 0;
            signal = QStringLiteral("мягкий сигнал: код %1, %2")
                         .arg(run.exitCode)
                         .arg(oneLine(decodeOutput(run.standardOutput) + QLatin1Char(' ') + decodeOutput(run.standardError)));
        }
    }

    auto ended = [&process]() { return !process || process->state() == QProcess::NotRunning; };
    while (signalled && !ended() && m_clock.monotonicMs() - started < kStopGraceMs) {
        co_await m_clock.sleep(qMin(kStopPollMs, kStopGraceMs - (m_clock.monotonicMs() - started)));
        if (!*runner) co_return;
    }

    QString outcome;
    if (!ended()) {
        QStringList args{QStringLiteral("/F"), QStringLiteral("/T"), QStringLiteral("/PID"), pid};
        try {
            co_await platform::runTool(platform::toolPath(QStringLiteral("taskkill")), args, kEngineToolLimitMs,
                                       platform::OnLimit::Kill, Clock::system());
        } catch (const std::exception& e) {
            swallowed(QStringLiteral("принудительная остановка движка"), e);
        }
        if (!*runner) co_return;
        // The engine's exit, on real time: its ports and adapter are free once it is gone.
        const qint64 forced = Clock::system().monotonicMs();
        while (!ended() && Clock::system().monotonicMs() - forced < kForcedExitWaitMs) {
            co_await Clock::system().sleep(kStopPollMs);
            if (!*runner) co_return;
        }
        if (!ended()) {
            swallowed(QStringLiteral("принудительная остановка движка"), QStringLiteral("процесс не завершился"));
            process->kill();
        }
        outcome = signalled ? QStringLiteral("не ушёл за 2000 мс — снят принудительно")
                            : QStringLiteral("не принял мягкий сигнал — снят принудительно");
    } else {
        outcome = QStringLiteral("ушёл сам за %1 мс").arg(m_clock.monotonicMs() - started);
    }
    writeStopNote(QStringLiteral("остановка: ") + signal + QStringLiteral("; ") + outcome);

    if (m_process == process.data()) m_process = nullptr;
    m_ready = false;
    m_stopping = nullptr;
    closeDayLog();
    afterStop();
    const QString config = configFilePath();
    if (QFileInfo::exists(config) && !QFile::remove(config))
        swallowed(QStringLiteral("файл конфигурации не удалился"), config);
}

QCoro::Task<bool> EngineProcessRunner::saveConfigOrReport(QByteArray content, QString errorPrefix)
{
    const Alive runner = alive();
    const QString path = configFilePath();
    std::optional<QString> error;
    try {
        co_await writeConfigFile(path, content);
    } catch (const std::exception& e) {
        error = QString::fromUtf8(e.what());
    }
    if (!*runner) co_return false;
    if (error) m_lastError = errorPrefix + *error;
    co_return !error;
}
