#pragma once
// An engine's day log. Engine lines arrive in batches, are redacted for the disk and are
// appended to the file in the order they arrived, with one write per batch.
#include <QFile>
#include <QStringList>
#include <memory>

class DayLogWriter {
public:
    // Takes the open file.
    explicit DayLogWriter(std::unique_ptr<QFile> file);
    // Flushes and closes the file.
    ~DayLogWriter();
    DayLogWriter(const DayLogWriter&) = delete;
    DayLogWriter& operator=(const DayLogWriter&) = delete;

    // Engine lines, each redacted for the disk before it is written; one that cannot be is
    // withheld and reported.
    void addLines(const QStringList& lines);
    // One line, written as it is.
    void addText(const QString& text);
    // Hands everything written so far to the system.
    void sync();

private:
    void write(const QStringList& lines, bool redact);

    std::unique_ptr<QFile> m_file;
};
