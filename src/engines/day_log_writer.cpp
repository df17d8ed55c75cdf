#include "engines/day_log_writer.h"

#include <QStringEncoder>

#include "core/swallowed.h"
#include "privacy/report_redaction.h"

DayLogWriter::DayLogWriter(std::unique_ptr<QFile> file) : m_file(std::move(file)) {}

DayLogWriter::~DayLogWriter() { m_file->close(); }

void DayLogWriter::addLines(const QStringList& lines)
{
    if (!lines.isEmpty()) write(lines, true);
}

void DayLogWriter::addText(const QString& text) { write(QStringList{text}, false); }

void DayLogWriter::sync() { m_file->flush(); }

void DayLogWriter::write(const QStringList& lines, bool redact)
{
    qsizetype chars = 0;
    for (const QString& line : lines) chars += line.size() + 1;
    QStringEncoder encoder(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
    QByteArray out;
    out.reserve(chars);
    const auto append = [&out, &encoder](QStringView text) {
        const qsizetype at = out.size();
        out.resize(at + encoder.requiredSpace(text.size()) + 1);
        char* end = encoder.appendToBuffer(out.data() + at, text);
        *end++ = '\n';
        out.resize(end - out.constData());
    };
    if (redact) {
        QStringList errors;
        const QList<std::optional<QString>> redacted = redactLogLinesForDisk(lines, &errors);
        for (qsizetype k = 0; k < redacted.size(); ++k) {
            if (redacted.at(k)) append(*redacted.at(k));
            else swallowed(QStringLiteral("строка движка не обезличилась"), errors.at(k));
        }
    } else {
        for (const QString& line : lines) append(line);
    }
    m_file->write(out);
}
