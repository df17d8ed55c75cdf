#pragma once
#include <QDateTime>
#include <QString>
#include <optional>
#include <stdexcept>

// A timestamp the backend sent. One without a zone designator is UTC; a bare date is
// local midnight; unreadable text gives none. Fractions are kept to the millisecond.
std::optional<QDateTime> parseServerTime(const std::optional<QString>& text);

class FormatError : public std::runtime_error {
public:
    FormatError(const QString& message, QString source)
        : std::runtime_error(message.toStdString()), m_source(std::move(source)) {}
    QString source() const { return m_source; }

private:
    QString m_source;
};

// UTC with milliseconds and a "Z": "2026-12-15T14:44:30.123Z".
QString utcTimeText(const QDateTime& time);

// parseServerTime, or a FormatError("server time", text).
QDateTime parseServerTimeOrThrow(const std::optional<QString>& text);
