#pragma once
// An engine's day log on a thread of its own. Engine lines are handed over in batches,
// redacted there and appended to the file in the order they were handed over, so a busy
// engine costs the event loop only the splitting and parsing of its output.
#include <QFile>
#include <QStringList>
#include <QThread>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

class DayLogWriter {
public:
    // At most this much text (UTF-16 units) waits for the writer; a caller that hands over
    // more waits for room, so an engine that prints faster than its lines can be redacted is
    // held back by its pipe instead of growing the queue. About as much output as the pipe
    // itself takes (2 MB): the writer's short pauses (the disk, the scheduler) then stay
    // within it, and a busy engine is not held back by them.
    static constexpr qsizetype kMaxQueuedChars = 1024 * 1024;

    // Takes the open file.
    explicit DayLogWriter(std::unique_ptr<QFile> file);
    // Writes everything handed over, then closes the file.
    ~DayLogWriter();
    DayLogWriter(const DayLogWriter&) = delete;
    DayLogWriter& operator=(const DayLogWriter&) = delete;

    // Engine lines, each redacted for the disk before it is written; one that cannot be is
    // left out.
    void addLines(QStringList lines);
    // One line, written as it is.
    void addText(const QString& text);
    // Waits until everything handed over is in the file.
    void sync();
    // What the redaction reported on the writer's thread since the last call, as
    // swallowed() words it; the caller passes it on (reportSwallowedLines).
    QStringList takeReports();

private:
    struct Batch {
        QStringList lines;
        bool redact = true;
        qsizetype chars = 0;
    };
    void enqueue(Batch batch);
    void run();
    void write(const Batch& batch);

    std::unique_ptr<QFile> m_file;
    std::mutex m_mutex;
    std::condition_variable m_wake;    // work or the end for the writer
    std::condition_variable m_drained; // room in the queue, or all of it written
    std::deque<Batch> m_queue;
    qsizetype m_queuedChars = 0;
    bool m_writing = false;
    bool m_ending = false;
    QStringList m_reports;
    std::unique_ptr<QThread> m_thread;
};
