#pragma once
// Output lines in sing-box's shapes: "LEVEL[SSSS] message" (seconds since start, at least
// four digits), or "-0700 2006-01-02 15:04:05 LEVEL message" with log.timestamp; ANSI
// colours unless --disable-color. Written to standard error, as sing-box does by default.
#include <QElapsedTimer>
#include <QString>
#include <mutex>

class EngineLog {
public:
    enum Level { Trace, Debug, Info, Warn, Error, Fatal, Panic };

    EngineLog();
    void configure(bool color, bool timestamp, Level minimum, bool disabled);
    static Level parseLevel(const QString& text, Level fallback = Info);

    void write(Level level, const QString& message);
    // A line as given, to standard error or standard output.
    // The line and its end ("\n" unless a scenario asks for another, or for none).
    void raw(const QString& line, bool toStdout = false, const QString& end = QStringLiteral("\n"));

    // Held around every write to the output, which a flood (Engine::startFlood) shares.
    static std::mutex& outputLock();

    qint64 elapsedMs() const { return m_started.elapsed(); }
    // "[ID DUR] " of a connection that began at startedMs.
    QString connectionPrefix(quint32 id, qint64 startedMs) const;

private:
    QElapsedTimer m_started;
    bool m_color = true;
    bool m_timestamp = false;
    bool m_disabled = false;
    Level m_minimum = Info;
};
