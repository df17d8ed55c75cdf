// taskkill stand-in: "/PID n [/T] [/F]" ends a process (tree) by id, "/IM name [/T] [/F]"
// ends this user's processes by executable file name. /F kills (SIGKILL). Without /F only
// a process with a window is asked to end (SIGTERM; the stand-in's windowed processes carry
// TREVALUNE_STANDIN_WINDOW=1); a console process is refused, as the real tool does. Output lines and exit codes follow the real tool:
// 0 all done, 128 a process was not found, 1 another failure.
#include <QCoreApplication>
#include <QFile>
#include <QHash>
#include <QSet>

#include <cerrno>
#include <csignal>
#include <unistd.h>

#include "proc_table.h"
#include "tool_args.h"

namespace {
struct Target {
    qint64 pid = 0;
    QString image; // set when chosen by image name
};

bool imageMatches(const QString& image, const QString& wanted)
{
    if (image.compare(wanted, Qt::CaseInsensitive) == 0) return true;
    return wanted.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)
        && image.compare(wanted.left(wanted.size() - 4), Qt::CaseInsensitive) == 0;
}

// Each stand-in root is one simulated computer: a process started under another root
// (another test, another run) is not on this one.
bool onThisComputer(qint64 pid)
{
    const QByteArray root = qgetenv("TREVALUNE_STANDIN_ROOT");
    if (root.isEmpty()) return true;
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray wanted = "TREVALUNE_STANDIN_ROOT=" + root;
    for (const QByteArray& entry : file.readAll().split('\0'))
        if (entry == wanted) return true;
    return false;
}

bool hasWindow(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/environ").arg(pid));
    if (!file.open(QIODevice::ReadOnly)) return false;
    for (const QByteArray& entry : file.readAll().split('\0'))
        if (entry == "TREVALUNE_STANDIN_WINDOW=1") return true;
    return false;
}

int usageError(const QString& message)
{
    printErr(message);
    printErr(QStringLiteral("Type \"TASKKILL /?\" for usage."));
    return 1;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = toolArguments(argc, argv);
    QList<qint64> pids;
    QStringList images;
    bool tree = false;
    bool force = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (isSwitch(a, "?")) {
            printOut(QStringLiteral("TASKKILL [/PID processid | /IM imagename] [/T] [/F]"));
            return 0;
        } else if (isSwitch(a, "t")) {
            tree = true;
        } else if (isSwitch(a, "f")) {
            force = true;
        } else if (isSwitch(a, "pid") || isSwitch(a, "im")) {
            if (i + 1 >= args.size()) return usageError(QStringLiteral("ERROR: Invalid syntax. Value expected for '%1'.").arg(a));
            const QString value = args.at(++i);
            if (isSwitch(a, "im")) {
                images << value;
            } else {
                bool ok = false;
                const qint64 pid = value.toLongLong(&ok);
                if (!ok || pid < 0) return usageError(QStringLiteral("ERROR: Invalid syntax. Value expected for '/PID'."));
                pids << pid;
            }
        } else {
            return usageError(QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(a));
        }
    }
    if (pids.isEmpty() && images.isEmpty())
        return usageError(QStringLiteral("ERROR: Invalid syntax. Neither /FI nor /PID nor /IM were specified."));

    QList<ProcEntry> table = readProcTable();
    // Never this tool itself nor the programs that started it.
    const QList<qint64> ancestors = ancestorsOf(getpid(), table);
    const QSet<qint64> protectedPids(ancestors.begin(), ancestors.end());
    QHash<qint64, ProcEntry> byPid;
    for (const ProcEntry& e : table) byPid.insert(e.pid, e);

    int notFound = 0;
    int failed = 0;
    QList<Target> targets;
    QSet<qint64> chosen;
    for (qint64 pid : pids) {
        const auto it = byPid.constFind(pid);
        if (it == byPid.constEnd() || it->state == 'Z' || it->state == 'X') {
            printErr(QStringLiteral("ERROR: The process \"%1\" not found.").arg(pid));
            ++notFound;
        } else if (pid <= 1 || protectedPids.contains(pid)) {
            printErr(QStringLiteral("ERROR: The process with PID %1 could not be terminated.").arg(pid));
            printErr(QStringLiteral("Reason: This is critical system process. Taskkill cannot end this process."));
            ++failed;
        } else if (!chosen.contains(pid)) {
            chosen.insert(pid);
            targets << Target{pid, {}};
        }
    }
    // By image name only the processes of this user (ownProcesses) are candidates.
    const QList<ProcEntry> own = ownProcesses();
    for (const QString& image : images) {
        bool any = false;
        for (const ProcEntry& e : own) {
            if (!imageMatches(e.image, image) || protectedPids.contains(e.pid) || !onThisComputer(e.pid)) continue;
            any = true;
            if (chosen.contains(e.pid)) continue;
            chosen.insert(e.pid);
            targets << Target{e.pid, e.image};
        }
        if (!any) {
            printErr(QStringLiteral("ERROR: The process \"%1\" not found.").arg(image));
            ++notFound;
        }
    }

    const int sig = force ? SIGKILL : SIGTERM;
    auto signalOne = [&](qint64 pid, qint64 parent, const QString& image, bool isRoot) {
        if (!force && !hasWindow(pid) && ::kill(pid_t(pid), 0) == 0) {
            printErr(QStringLiteral("ERROR: The process with PID %1 could not be terminated.").arg(pid));
            printErr(QStringLiteral("Reason: This process can only be terminated forcefully (with /F option)."));
            ++failed;
            return false;
        }
        if (::kill(pid_t(pid), sig) != 0) {
            if (errno == ESRCH && !isRoot) return false; // ended by itself meanwhile
            if (errno == ESRCH) {
                printErr(QStringLiteral("ERROR: The process \"%1\" not found.").arg(pid));
                ++notFound;
            } else {
                printErr(QStringLiteral("ERROR: The process with PID %1 could not be terminated.").arg(pid));
                printErr(QStringLiteral("Reason: Access is denied."));
                ++failed;
            }
            return false;
        }
        if (force) {
            if (!isRoot)
                printOut(QStringLiteral("SUCCESS: The process with PID %1 (child process of PID %2) has been terminated.").arg(pid).arg(parent));
            else if (!image.isEmpty())
                printOut(QStringLiteral("SUCCESS: The process \"%1\" with PID %2 has been terminated.").arg(image).arg(pid));
            else
                printOut(QStringLiteral("SUCCESS: The process with PID %1 has been terminated.").arg(pid));
        } else {
            if (!isRoot)
                printOut(QStringLiteral("SUCCESS: Sent termination signal to the process with PID %1, child of PID %2.").arg(pid).arg(parent));
            else if (!image.isEmpty())
                printOut(QStringLiteral("SUCCESS: Sent termination signal to the process \"%1\" with PID %2.").arg(image).arg(pid));
            else
                printOut(QStringLiteral("SUCCESS: Sent termination signal to the process with PID %1.").arg(pid));
        }
        return true;
    };

    for (const Target& target : targets) {
        QList<qint64> frozen;
        QList<qint64> members;
        if (tree) {
            if (force) {
                // Freeze the tree first so that nobody in it starts new children meanwhile.
                if (::kill(pid_t(target.pid), SIGSTOP) == 0) frozen << target.pid;
                for (int round = 0; round < 3; ++round) {
                    table = readProcTable();
                    bool added = false;
                    for (qint64 d : descendantsDeepestFirst(target.pid, table)) {
                        if (protectedPids.contains(d) || frozen.contains(d)) continue;
                        if (::kill(pid_t(d), SIGSTOP) == 0) {
                            frozen << d;
                            added = true;
                        }
                    }
                    if (!added) break;
                }
            }
            table = readProcTable();
            for (qint64 d : descendantsDeepestFirst(target.pid, table))
                if (!protectedPids.contains(d)) members << d;
        }
        QHash<qint64, qint64> parentOf;
        for (const ProcEntry& e : table) parentOf.insert(e.pid, e.ppid);
        QSet<qint64> ended;
        for (qint64 d : members)
            if (signalOne(d, parentOf.value(d), {}, false)) ended.insert(d);
        if (signalOne(target.pid, 0, target.image, true)) ended.insert(target.pid);
        for (qint64 p : frozen)
            if (!ended.contains(p)) ::kill(pid_t(p), SIGCONT);
    }

    if (failed > 0) return 1;
    if (notFound > 0) return 128;
    return 0;
}
