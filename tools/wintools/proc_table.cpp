/*
 * Builds process lists by reading Linux's /proc, one entry per numeric directory. A full table
 * comes first; the filter for the caller's own running programs reads a fresh one, while the
 * ancestor and descendant walks work on a table passed in, so both can use the same snapshot.
 * Nothing is cached between calls.
 */
#include "proc_table.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <functional>
#include <unistd.h>

namespace {
QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}
}

QList<ProcEntry> readProcTable()
{
    QList<ProcEntry> table;
    const QStringList names = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        bool ok = false;
        const qint64 pid = name.toLongLong(&ok);
        if (!ok || pid <= 0) continue;
        const QString dir = QStringLiteral("/proc/") + name;
        // "pid (comm) state ppid ..."; comm may itself hold blanks and parentheses.
        const QByteArray stat = readAll(dir + QStringLiteral("/stat"));
        // Searching from the end finds the parenthesis that closes comm even for "7 (a) b) S 1",
        // where close + 2 lands on "S" and the next field is the ppid. A process that exited after
        // the listing reads as empty and is skipped.
        const qsizetype close = stat.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> rest = stat.mid(close + 2).split(' ');
        if (rest.size() < 2) continue;
        ProcEntry e;
        e.pid = pid;
        e.state = rest.at(0).isEmpty() ? '?' : rest.at(0).at(0);
        e.ppid = rest.at(1).toLongLong();
        bool haveUid = false;
        for (const QByteArray& line : readAll(dir + QStringLiteral("/status")).split('\n')) {
            if (line.startsWith("Uid:")) {
                e.uid = uid_t(line.mid(4).simplified().split(' ').value(0).toULongLong());
                haveUid = true;
            } else if (line.startsWith("VmRSS:")) {
                e.rssKb = line.mid(6).simplified().split(' ').value(0).toLongLong();
            }
        }
        if (!haveUid) continue;
        QString target = QFile::symLinkTarget(dir + QStringLiteral("/exe"));
        // Linux appends this 10-character suffix once the running binary has been unlinked or
        // replaced.
        if (target.endsWith(QLatin1String(" (deleted)"))) target.chop(10);
        if (!target.isEmpty()) e.image = QFileInfo(target).fileName();
        table << e;
    }
    return table;
}

QList<ProcEntry> ownProcesses()
{
    const uid_t me = getuid();
    QList<ProcEntry> own;
    // Entries whose exe link could not be resolved, such as kernel threads, have no image and drop
    // out here.
    for (const ProcEntry& e : readProcTable())
        if (e.uid == me && !e.image.isEmpty() && e.state != 'Z' && e.state != 'X') own << e;
    return own;
}

QList<qint64> ancestorsOf(qint64 pid, const QList<ProcEntry>& table)
{
    QHash<qint64, qint64> parent;
    for (const ProcEntry& e : table) parent.insert(e.pid, e.ppid);
    QList<qint64> chain;
    QSet<qint64> seen;
    // The chain starts with pid itself, even if the table lacks it; seen ends the loop should
    // parent links form a cycle.
    for (qint64 p = pid; p > 0 && !seen.contains(p); p = parent.value(p, 0)) {
        seen.insert(p);
        chain << p;
    }
    return chain;
}

QList<qint64> descendantsDeepestFirst(qint64 pid, const QList<ProcEntry>& table)
{
    QHash<qint64, QList<qint64>> children;
    for (const ProcEntry& e : table)
        if (e.state != 'Z' && e.state != 'X') children[e.ppid] << e.pid;
    QList<qint64> out;
    QSet<qint64> seen{pid};
    // Adding c after its own subtree puts children before parents: for 10 > 20 > 30, walking from
    // 10 gives 30, 20. The starting pid is left out.
    std::function<void(qint64)> walk = [&](qint64 p) {
        for (qint64 c : children.value(p)) {
            if (seen.contains(c)) continue;
            seen.insert(c);
            walk(c);
            out << c;
        }
    };
    walk(pid);
    return out;
}

QString formatMemoryK(qint64 kb)
{
    QString digits = QString::number(kb);
    // Working from the right keeps earlier positions valid: 1234567 becomes 1234,567, then
    // 1,234,567. Stopping at 0 avoids a leading comma for 999.
    for (qsizetype i = digits.size() - 3; i > 0; i -= 3) digits.insert(i, QLatin1Char(','));
    return digits + QStringLiteral(" K");
}
