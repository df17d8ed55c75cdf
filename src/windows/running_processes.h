#pragma once
// The programs that run right now, for the split-tunnel program picker, and the merge of
// the user's picks with the earlier selection.
#include <QByteArray>
#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include "core/clock.h"

struct RunningProcess {
    QString name;           // file name with ".exe", as first seen
    bool hasWindow = false; // a main window with a non-empty title
    bool operator==(const RunningProcess&) const = default;
};

class RunningProcesses {
public:
    // PowerShell first, then tasklist; empty when both give nothing. Never throws.
    static QCoro::Task<QList<RunningProcess>> list(Clock& clock = Clock::system());

    // ticked: lower-cased names shown as ticked; earlier: the earlier selection as it came
    // in; listed: the names of the listed programs.
    static QStringList mergeSelection(const QSet<QString>& ticked, const QStringList& earlier,
                                      const QStringList& listed);

    static QList<RunningProcess> parsePowershellCsv(const QString& output);
    static QList<RunningProcess> parseTasklistCsv(const QString& output);

    // Bytes as UTF-8 (malformed sequences become U+FFFD); one leading BOM removed.
    static QString decodeProcessOutput(const QByteArray& output);
    static QString decodeProcessOutput(const QString& output);

    // Limit of each tool run.
    static constexpr qint64 kToolLimitMs = 10000;
    // The PowerShell command text.
    static QString powershellCommand();

private:
    struct Seen {
        QString written;
        bool hasWindow = false;
    };
    static QStringList splitCsvLine(const QString& line);
    static QList<RunningProcess> finalise(const QStringList& order, const QHash<QString, Seen>& seen);
    static QCoro::Task<QList<RunningProcess>> viaPowershell(Clock& clock);
    static QCoro::Task<QList<RunningProcess>> viaTasklist(Clock& clock);
};
