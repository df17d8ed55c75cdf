/*
 * Picks xray and sing-box logs by the date in their file names, not by file times, and deletes
 * them. The coroutine lists the folder and leaves the choice to a pure function that gets the
 * clock as an argument.
 */
#include "engines/log_retention.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include "platform/platform.h"
#include "core/async.h"
#include "core/swallowed.h"

QStringList engineLogsToPrune(const QStringList& names, const QDateTime& now)
{
    static const QRegularExpression pattern(QStringLiteral("^(xray|sing-box)-(\\d{4})-(\\d{2})-(\\d{2})\\.log\\z"));
    const QDate today = now.toLocalTime().date();
    // Both sides of the comparison are UTC midnights of plain dates, so a clock change cannot
    // shift the limit. With today 2024-05-20 the cutoff is 05-13: the log of 05-12 goes, that of
    // 05-13 stays.
    const QDateTime cutoff = QDateTime(today, QTime(0, 0), Qt::UTC).addDays(-7);
    QStringList out;
    for (const QString& name : names) {
        const auto m = pattern.match(name);
        if (!m.hasMatch()) continue;
        const QDate date(m.captured(2).toInt(), m.captured(3).toInt(), m.captured(4).toInt());
        if (!date.isValid()) continue;
        if (QDateTime(date, QTime(0, 0), Qt::UTC) < cutoff) out << name;
    }
    return out;
}

QCoro::Task<> pruneEngineLogs(QString folder)
{
    co_await nextTurn();
    try {
        QDir dir(folder);
        if (!dir.exists()) co_return;
        const QStringList names = dir.entryList(QDir::Files | QDir::NoSymLinks | QDir::Hidden | QDir::System);
        for (const QString& name : engineLogsToPrune(names, QDateTime::currentDateTime())) {
            QFile::remove(platform::joinPath(folder, name));
        }
    } catch (...) {
        // The next start tries again.
        swallowed(QStringLiteral("журналы движка: старые не удалены"), std::current_exception());
    }
}
