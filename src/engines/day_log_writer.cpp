#include "engines/day_log_writer.h"

#include <QStringEncoder>

#include "core/swallowed.h"
#include "privacy/report_redaction.h"

DayLogWriter::DayLogWriter(std::unique_ptr<QFile> file)
    : m_file(std::move(file)), m_thread(QThread::create([this] { run(); }))
{
    m_thread->setObjectName(QStringLiteral("day log"));
    m_thread->start();
}

DayLogWriter::~DayLogWriter()
{
    {
        const std::lock_guard lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_one();
    m_thread->wait();
    m_file->close();
}

void DayLogWriter::addLines(QStringList lines)
{
    if (lines.isEmpty()) return;
    Batch batch{std::move(lines), true, 0};
    for (const QString& line : std::as_const(batch.lines)) batch.chars += line.size();
    enqueue(std::move(batch));
}

void DayLogWriter::addText(const QString& text) { enqueue(Batch{QStringList{text}, false, text.size()}); }

void DayLogWriter::enqueue(Batch batch)
{
    {
        std::unique_lock lock(m_mutex);
        // An empty queue takes a batch of any size.
        m_drained.wait(lock, [this, &batch] { return m_queue.empty() || m_queuedChars + batch.chars <= kMaxQueuedChars; });
        m_queuedChars += batch.chars;
        m_queue.push_back(std::move(batch));
    }
    m_wake.notify_one();
}

void DayLogWriter::sync()
{
    std::unique_lock lock(m_mutex);
    m_drained.wait(lock, [this] { return m_queue.empty() && !m_writing; });
}

QStringList DayLogWriter::takeReports()
{
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_reports, {});
}

void DayLogWriter::run()
{
    // The redaction's own reports of this thread wait for the owner to pass them on.
    SwallowedCollector collector;
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return !m_queue.empty() || m_ending; });
        if (m_queue.empty()) return; // ending, with everything written
        Batch batch = std::move(m_queue.front());
        m_queue.pop_front();
        m_writing = true;
        lock.unlock();
        write(batch);
        lock.lock();
        m_writing = false;
        m_queuedChars -= batch.chars;
        m_reports << collector.take();
        m_drained.notify_all();
    }
}

void DayLogWriter::write(const Batch& batch)
{
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray out;
    out.reserve(batch.chars + batch.lines.size());
    const auto append = [&out, &encoder](QStringView text) {
        const qsizetype at = out.size();
        out.resize(at + encoder.requiredSpace(text.size()) + 1);
        char* end = encoder.appendToBuffer(out.data() + at, text);
        *end++ = '\n';
        out.resize(end - out.constData());
    };
    if (batch.redact) {
        QStringList errors;
        const QList<std::optional<QString>> redacted = redactLogLinesForDisk(batch.lines, &errors);
        for (qsizetype k = 0; k < redacted.size(); ++k) {
            if (redacted.at(k)) append(*redacted.at(k));
            else swallowed(QStringLiteral("строка движка не обезличилась"), errors.at(k));
        }
    } else {
        for (const QString& line : batch.lines) append(line);
    }
    m_file->write(out);
    m_file->flush();
}
