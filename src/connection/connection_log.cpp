#include "connection/connection_log.h"

#include <QDebug>
#include <QRegularExpression>

#include "privacy/report_redaction.h"
#include "core/server_time.h"

namespace {
const QString kStampFormat = QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz");

// Position of the two spaces that end a line's stamp, or -1 when the line has no stamp.
qsizetype stampEnd(const QString& line)
{
    const qsizetype at = line.indexOf(QLatin1String("  "));
    return at >= 1 ? at : -1;
}

QString messageOf(const QString& line)
{
    const qsizetype at = stampEnd(line);
    return at < 0 ? line : line.mid(at + 2);
}

// The eight characters after the first "T" when they read as HH:mm:ss.
std::optional<QString> clockTimeOf(const QString& line)
{
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d$"));
    const qsizetype t = line.indexOf(QLatin1Char('T'));
    if (t < 0) return std::nullopt;
    const QString candidate = line.mid(t + 1, 8);
    if (candidate.size() != 8 || !time.match(candidate).hasMatch()) return std::nullopt;
    return candidate;
}
}

ConnectionLog::ConnectionLog(Clock& clock) : m_clock(clock) {}

void ConnectionLog::log(const QString& message)
{
    const QString masked = maskHomeDir(maskUuids(maskPersonalLinks(message)));
    const QString line = m_clock.nowLocal().toString(kStampFormat) + QStringLiteral("  ") + masked;
    m_recent.append(line);
    while (m_recent.size() > kRecentLimit) m_recent.removeFirst();
    if (m_attemptOpen && m_attempt.size() < kAttemptLimit) m_attempt.append(line);
    qDebug().noquote() << QStringLiteral("VpnService: ") + line;
}

void ConnectionLog::beginAttempt(const QString& text)
{
    m_attempt.clear();
    m_attemptOpen = true;
    log(QStringLiteral("connect attempt start: ") + text);
}

void ConnectionLog::endAttempt(const QString& outcome)
{
    if (!m_attemptOpen) return;
    log(QStringLiteral("connect attempt outcome: ") + outcome);
    m_attemptOpen = false;
}

std::optional<QString> ConnectionLog::logStampToUtcIso(const QString& line)
{
    const qsizetype at = stampEnd(line);
    if (at < 0) return std::nullopt;
    const QDateTime stamp = QDateTime::fromString(line.left(at), Qt::ISODateWithMs);
    if (!stamp.isValid()) return std::nullopt;
    return utcTimeText(stamp);
}

QStringList ConnectionLog::collapseRepeatedLogLines(const QStringList& lines)
{
    QStringList out;
    QString first, last, message;
    int count = 0;
    const auto close = [&]() {
        if (count == 0) return;
        if (count < 2) {
            out << first;
            return;
        }
        const auto until = clockTimeOf(last);
        out << (until ? first + QStringLiteral(" [× %1, до %2]").arg(count).arg(*until)
                      : first + QStringLiteral(" [× %1]").arg(count));
    };
    for (const QString& line : lines) {
        const QString m = messageOf(line);
        if (count > 0 && m == message) {
            ++count;
            last = line;
            continue;
        }
        close();
        first = last = line;
        message = m;
        count = 1;
    }
    close();
    return out;
}
