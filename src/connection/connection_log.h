#pragma once
// The connection manager's own text log: a ring of the newest lines and the first lines of
// the current (or last) connect attempt, both masked as they are written.
#include <QString>
#include <QStringList>
#include <optional>

#include "core/clock.h"

class ConnectionLog {
public:
    static constexpr int kRecentLimit = 400;
    static constexpr int kAttemptLimit = 120;

    explicit ConnectionLog(Clock& clock = Clock::system());

    // One line: local time (ISO 8601 with milliseconds, no zone), two spaces, the message
    // with personal links, UUIDs and the home folder masked. Also printed as "VpnService: " + line.
    void log(const QString& message);
    // Empties the attempt log, opens it and logs "connect attempt start: " + text.
    void beginAttempt(const QString& text);
    // When open: logs "connect attempt outcome: " + outcome and closes the attempt log.
    void endAttempt(const QString& outcome);
    bool attemptOpen() const { return m_attemptOpen; }

    QStringList recentLogTail() const { return m_recent; }
    QStringList lastConnectAttemptLog() const { return m_attempt; }

    // The stamp of a log line in UTC ("…Z"), or none when the line has no readable stamp.
    static std::optional<QString> logStampToUtcIso(const QString& line);
    // Consecutive lines with the same message become the first of them with " [× n]"
    // (", до HH:mm:ss" of the last one when it has a clock time).
    static QStringList collapseRepeatedLogLines(const QStringList& lines);

private:
    Clock& m_clock;
    QStringList m_recent;
    QStringList m_attempt;
    bool m_attemptOpen = false;
};
