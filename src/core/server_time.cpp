#include "core/server_time.h"

#include <QRegularExpression>
#include <QTimeZone>

std::optional<QDateTime> parseServerTime(const std::optional<QString>& text)
{
    if (!text) return std::nullopt;
    QString t = text->trimmed();
    if (t.isEmpty()) return std::nullopt;

    static const QRegularExpression hasZone(QStringLiteral("(Z|z|[+-]\\d\\d(:?\\d\\d)?)\\z"));
    if (!hasZone.match(t).hasMatch()) t += QLatin1Char('Z');

    static const QRegularExpression iso(QStringLiteral(
        "^([+-]?\\d{4,6})-?(\\d\\d)-?(\\d\\d)(?:[ T](\\d\\d)(?::?(\\d\\d)(?::?(\\d\\d)(?:[.,](\\d+))?)?)?"
        "( ?[zZ]| ?([-+])(\\d\\d)(?::?(\\d\\d))?)?)?\\z"));
    const auto m = iso.match(t);
    if (!m.hasMatch()) return std::nullopt;

    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    if (!date.isValid()) return std::nullopt;
    if (!m.hasCaptured(4)) return QDateTime(date, QTime(0, 0), Qt::LocalTime);

    const int hour = m.captured(4).toInt();
    const int minute = m.hasCaptured(5) ? m.captured(5).toInt() : 0;
    const int second = m.hasCaptured(6) ? m.captured(6).toInt() : 0;
    const int ms = m.hasCaptured(7) ? (m.captured(7) + QStringLiteral("00")).left(3).toInt() : 0;
    QTime time(hour, minute, second, ms);
    int extraDays = 0;
    if (hour == 24 && minute == 0 && second == 0 && ms == 0) {
        time = QTime(0, 0);
        extraDays = 1;
    }
    if (!time.isValid()) return std::nullopt;

    if (!m.hasCaptured(8)) return QDateTime(date.addDays(extraDays), time, Qt::LocalTime);
    int offsetSeconds = 0;
    if (m.hasCaptured(9)) {
        const int h = m.captured(10).toInt();
        const int mi = m.hasCaptured(11) ? m.captured(11).toInt() : 0;
        offsetSeconds = (h * 3600 + mi * 60) * (m.captured(9) == QLatin1String("-") ? -1 : 1);
    }
    QDateTime utc(date.addDays(extraDays), time, Qt::UTC);
    return utc.addSecs(-offsetSeconds);
}

QDateTime parseServerTimeOrThrow(const std::optional<QString>& text)
{
    if (auto t = parseServerTime(text)) return *t;
    throw FormatError(QStringLiteral("server time"), text.value_or(QString()));
}

QString utcTimeText(const QDateTime& time)
{
    // QDateTime keeps milliseconds, so the fraction always has three digits.
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}
