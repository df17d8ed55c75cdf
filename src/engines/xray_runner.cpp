#include "engines/xray_runner.h"

#include "storage/singbox_paths.h"
#include "core/swallowed.h"
#include "storage/xray_paths.h"
#include "core/async.h"
#include "core/json.h"

namespace {
constexpr qint64 kXrayLeftoverPauseMs = 200;

// xray chains an error's causes with " > ", outermost first; the last segment that says
// something is the cause. Retry summaries and segments that end at their colon say nothing.
QString lastMeaningfulSegment(const QString& line)
{
    const QStringList parts = line.split(QStringLiteral(" > "));
    if (parts.size() < 2) return line;
    for (auto it = parts.crbegin(); it != parts.crend(); ++it) {
        QString part = it->trimmed();
        while (part.startsWith(u'[')) part.remove(0, 1);
        while (part.endsWith(u']') && part.count(u'[') < part.count(u']')) part.chop(1);
        part = part.trimmed();
        const QString lower = part.toLower();
        if (part.isEmpty() || part.endsWith(u':') || lower.endsWith(QLatin1String("all retry attempts failed"))) continue;
        return part;
    }
    return line;
}

bool isFatal(const QString& lower)
{
    return lower.contains(QLatin1String("failed to start")) || lower.contains(QLatin1String("panic:"))
        || lower.contains(QLatin1String("fatal"));
}
}

XrayRunner::XrayRunner(QString exePath, Clock& clock)
    : EngineProcessRunner(std::move(exePath), QStringLiteral("xray"), clock)
{
}

QString XrayRunner::configFilePath() const { return XrayPaths::currentConfigFile(); }

bool XrayRunner::sawStartedLine(const QStringList& lines)
{
    for (const QString& line : lines) {
        const QString lower = line.toLower();
        if (lower.contains(QLatin1String("xray ")) && lower.contains(QLatin1String("started"))) return true;
        if (lower.contains(QLatin1String("started: ")) && lower.contains(QLatin1String("inbound"))) return true;
    }
    return false;
}

bool XrayRunner::sawFatalLine(const QStringList& lines)
{
    for (const QString& line : lines)
        if (isFatal(line.toLower())) return true;
    return false;
}

std::optional<QString> XrayRunner::summariseStderr(const QStringList& lines)
{
    if (lines.isEmpty()) return std::nullopt;
    for (auto it = lines.crbegin(); it != lines.crend(); ++it)
        if (isFatal(it->toLower())) return lastMeaningfulSegment(it->trimmed());
    return lastMeaningfulSegment(lines.last());
}

QCoro::Task<bool> XrayRunner::start(QString config)
{
    // A named value, not a temporary inside the awaited call: the compiler in use destroys
    // such a temporary of a class with a destructor twice.
    const EngineConfig engineConfig{config, nullptr};
    const bool started = co_await startAttempt(engineConfig);
    co_return started;
}

QCoro::Task<std::optional<EngineProcessRunner::LaunchPlan>> XrayRunner::prepareLaunch(EngineConfig engineConfig)
{
    const QString config = engineConfig.toText();
    std::optional<QString> parseError;
    bool isObject = true;
    try {
        isObject = parseJson(config).is_object();
    } catch (const std::exception& e) {
        parseError = QString::fromUtf8(e.what());
    }
    if (parseError || !isObject) {
        m_lastError = parseError ? QStringLiteral("Не удалось разобрать конфиг xhttp: ") + *parseError
                                 : QStringLiteral("Конфиг xhttp: корень не объект");
        co_await nextTurn();
        co_return std::nullopt;
    }

    const Alive runner = alive();
    if (!co_await saveConfigOrReport(config.toUtf8(), QStringLiteral("Не удалось сохранить конфиг xhttp: "))) co_return std::nullopt;
    if (!*runner) co_return std::nullopt;

    openDayLog();

    if (co_await killLeftovers() && *runner) co_await m_clock.sleep(kXrayLeftoverPauseMs);
    if (!*runner) co_return std::nullopt;

    LaunchPlan plan;
    plan.arguments = QStringList{QStringLiteral("run"), QStringLiteral("-c"), XrayPaths::currentConfigFile()};
    plan.environment = QProcessEnvironment::systemEnvironment();
    co_return plan;
}

QCoro::Task<bool> XrayRunner::waitUntilReady(QProcess* process)
{
    const Alive runner = alive();
    const qint64 begin = m_clock.monotonicMs();
    while (m_clock.monotonicMs() - begin < kReadinessDeadlineMs && m_process && m_process == process) {
        if (sawStartedLine(m_recentLines)) co_return true;
        if (m_clock.monotonicMs() - begin >= kGraceMs && !sawFatalLine(m_recentLines)) co_return true;
        co_await m_clock.sleep(kPollMs);
        if (!*runner) co_return false;
    }
    co_return false;
}

std::optional<QString> XrayRunner::summariseRecentLines() const { return summariseStderr(m_recentLines); }

QString XrayRunner::notReadyText() const { return QStringLiteral("xray не сообщил о готовности"); }

QCoro::Task<bool> XrayRunner::isRunning()
{
    co_await nextTurn();
    co_return engineLives();
}

void XrayRunner::writeStopNote(const QString& note)
{
    try {
        writeDayLog(logTime() + QStringLiteral(" [приложение] ") + note);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("заметка в журнал xray"), e);
    }
}
