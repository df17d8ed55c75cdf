#pragma once
#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <utility>

// The one logger for an error a component decided to ignore:
// "[проглочено] " + what + ": " + the error's text.
void swallowed(const QString& what, const QString& error);
void swallowed(const QString& what, const std::exception& error);
void swallowed(const QString& what, const std::exception_ptr& error);

// The text of an error: what() of a standard exception, else "неизвестная ошибка".
QString errorText(const std::exception_ptr& error);

// Tests capture the lines through this hook; null restores the debug output.
void setSwallowedSink(std::function<void(const QString& line)> sink);

// While one lives, swallowed() on its thread gathers its lines here instead of reporting
// them: work on a thread of its own hands them to the thread that owns it, which passes
// them on with reportSwallowedLines.
class SwallowedCollector {
public:
    SwallowedCollector();
    ~SwallowedCollector();
    SwallowedCollector(const SwallowedCollector&) = delete;
    SwallowedCollector& operator=(const SwallowedCollector&) = delete;
    QStringList take() { return std::exchange(m_lines, {}); }

    void add(const QString& line) { m_lines << line; }

private:
    SwallowedCollector* m_outer;
    QStringList m_lines;
};

// Reports lines that a collector gathered, as swallowed() reports its own.
void reportSwallowedLines(const QStringList& lines);
