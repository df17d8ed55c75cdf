/*
 * Builds log lines and writes each one whole to standard error or standard output. write() applies
 * the level filter and adds the level, time and colour, then hands the line to raw(), which
 * scenario text also enters directly and unfiltered. All output passes under one process-wide lock
 * that the flood writer shares. Elapsed times count from the construction of the log, and
 * configure() may change the settings later without restarting that clock.
 */
#include "engine_log.h"

#include <QDateTime>
#include <cstdio>

namespace {
const char* levelName(EngineLog::Level level)
{
    switch (level) {
    case EngineLog::Trace: return "TRACE";
    case EngineLog::Debug: return "DEBUG";
    case EngineLog::Info: return "INFO";
    case EngineLog::Warn: return "WARN";
    case EngineLog::Error: return "ERROR";
    case EngineLog::Fatal: return "FATAL";
    case EngineLog::Panic: return "PANIC";
    }
    return "INFO";
}

const char* levelColor(EngineLog::Level level)
{
    switch (level) {
    case EngineLog::Trace:
    case EngineLog::Debug: return "\x1b[37m";
    case EngineLog::Info: return "\x1b[36m";
    case EngineLog::Warn: return "\x1b[33m";
    // Error, Fatal and Panic share red.
    default: return "\x1b[31m";
    }
}

// Picks the unit by size: 999 gives "999ms", 1234 gives "1.23s" and 65432 gives "1m5s". Fractions
// are cut, not rounded.
QString duration(qint64 ms)
{
    if (ms < 1000) return QString::number(ms) + QStringLiteral("ms");
    if (ms < 60000) return QStringLiteral("%1.%2s").arg(ms / 1000).arg((ms % 1000) / 10); // hundredths unpadded
    return QStringLiteral("%1m%2s").arg(ms / 60000).arg((ms % 60000) / 1000);
}
}

EngineLog::EngineLog() { m_started.start(); }

std::mutex& EngineLog::outputLock()
{
    // A local static is created on first use, even with several threads, and is shared by every
    // log in the process.
    static std::mutex lock;
    return lock;
}

void EngineLog::configure(bool color, bool timestamp, Level minimum, bool disabled)
{
    m_color = color;
    m_timestamp = timestamp;
    m_minimum = minimum;
    m_disabled = disabled;
}

// Case does not matter, and "warning" is accepted for "warn". Empty or unknown text gives the
// fallback.
EngineLog::Level EngineLog::parseLevel(const QString& text, Level fallback)
{
    const QString t = text.toLower();
    if (t == QLatin1String("trace")) return Trace;
    if (t == QLatin1String("debug")) return Debug;
    if (t == QLatin1String("info")) return Info;
    if (t == QLatin1String("warn") || t == QLatin1String("warning")) return Warn;
    if (t == QLatin1String("error")) return Error;
    if (t == QLatin1String("fatal")) return Fatal;
    if (t == QLatin1String("panic")) return Panic;
    return fallback;
}

void EngineLog::write(Level level, const QString& message)
{
    // The comparison relies on the enum being declared from least to most severe; reordering it
    // would change what is filtered.
    if (m_disabled || level < m_minimum) return;
    QString name = QString::fromLatin1(levelName(level));
    // The colour is reset right after the level name, so the rest of the line stays plain.
    if (m_color) name = QString::fromLatin1(levelColor(level)) + name + QStringLiteral("\x1b[0m");
    QString line;
    if (m_timestamp) {
        const QDateTime now = QDateTime::currentDateTime();
        const int offsetMin = now.offsetFromUtc() / 60;
        // The sign is written apart from the digits, which use absolute values: an offset of -210
        // minutes becomes -0330.
        const QString zone = QStringLiteral("%1%2%3")
                                 .arg(offsetMin < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                                 .arg(qAbs(offsetMin) / 60, 2, 10, QLatin1Char('0'))
                                 .arg(qAbs(offsetMin) % 60, 2, 10, QLatin1Char('0'));
        line = zone + QLatin1Char(' ') + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QLatin1Char(' ') + name
            + QLatin1Char(' ') + message;
    } else {
        // Four digits are a minimum, not a limit: 75 seconds gives [0075] and 12345 gives [12345].
        line = name + QStringLiteral("[%1] ").arg(elapsedMs() / 1000, 4, 10, QLatin1Char('0')) + message;
    }
    raw(line);
}

void EngineLog::raw(const QString& line, bool toStdout, const QString& end)
{
    // The text and its ending are joined before the lock is taken, so they go out together and the
    // lock is held only for output.
    const QByteArray bytes = (line + end).toUtf8();
    FILE* out = toStdout ? stdout : stderr;
    const std::lock_guard lock(outputLock());
    fwrite(bytes.constData(), 1, size_t(bytes.size()), out);
    // Flushed while the lock is still held; otherwise buffered bytes could leave later, in the
    // middle of another writer's output.
    fflush(out);
}

QString EngineLog::connectionPrefix(quint32 id, qint64 startedMs) const
{
    // startedMs must be an earlier elapsedMs() of this same log. Connection 7, begun at 1000 and
    // logged at 2234, gets "[7 1.23s] ".
    return QStringLiteral("[%1 %2] ").arg(id).arg(duration(elapsedMs() - startedMs));
}
