#pragma once
// The process table of this machine, read from /proc.
#include <QList>
#include <QString>
#include <sys/types.h>

struct ProcEntry {
    qint64 pid = 0;
    qint64 ppid = 0;
    uid_t uid = 0;     // real user id
    QString image;     // file name of the executable; empty for kernel threads and unreadable ones
    char state = '?';  // as in /proc/PID/stat ('Z' zombie)
    qint64 rssKb = 0;
};

// Every process whose entry could be read.
QList<ProcEntry> readProcTable();
// Live processes of the current user that have an executable image.
QList<ProcEntry> ownProcesses();
// pid and its ancestors up to init.
QList<qint64> ancestorsOf(qint64 pid, const QList<ProcEntry>& table);
// Descendants of pid, deepest first (children before their parents).
QList<qint64> descendantsDeepestFirst(qint64 pid, const QList<ProcEntry>& table);
// Memory in the shape of the Windows tools: "14,108 K".
QString formatMemoryK(qint64 kb);
