#include "platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QSysInfo>

#include <unistd.h>
#include <pwd.h>

namespace platform {

namespace {
QString& standInOverride()
{
    static QString s;
    return s;
}

QString homeDir()
{
    const QByteArray home = qgetenv("HOME");
    if (!home.isEmpty()) return QString::fromLocal8Bit(home);
    if (const passwd* pw = getpwuid(getuid())) return QString::fromLocal8Bit(pw->pw_dir);
    return QStringLiteral(".");
}

QString readFirstLine(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readLine()).trimmed();
}
}

// Must agree with envVar: the two names it can derive count as set. A variable that is set but
// empty also counts, and envVar then returns the empty text.
bool envVarIsSet(const char* name)
{
    const QByteArray n(name);
    if (qEnvironmentVariableIsSet(name)) return true;
    return n == "LOCALAPPDATA" || n == "USERPROFILE";
}

QString envVar(const char* name)
{
    if (qEnvironmentVariableIsSet(name)) return qEnvironmentVariable(name);
    const QByteArray n(name);
    if (n == "USERPROFILE") return homeDir();
    if (n == "LOCALAPPDATA") {
        const QByteArray xdg = qgetenv("XDG_DATA_HOME");
        if (!xdg.isEmpty()) return QString::fromLocal8Bit(xdg);
        return homeDir() + QStringLiteral("/.local/share");
    }
    return {};
}

QString joinPath(const QString& a, const QString& b) { return a + QLatin1Char('/') + b; }

QString exeSuffix() { return {}; }

QString executablePath()
{
    // applicationFilePath needs the application object; before it exists the kernel's link to the
    // running program is used.
    const QString p = QCoreApplication::instance() ? QCoreApplication::applicationFilePath()
                                                   : QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    const QString canonical = QFileInfo(p).canonicalFilePath();
    // canonicalFilePath is empty for a file that no longer exists, so the unresolved path is kept
    // then.
    return canonical.isEmpty() ? p : canonical;
}

QString standInRoot()
{
    if (!standInOverride().isEmpty()) return standInOverride();
    const QString env = qEnvironmentVariable("TREVALUNE_STANDIN_ROOT");
    if (!env.isEmpty()) return env;
    return joinPath(envVar("LOCALAPPDATA"), QStringLiteral("Trevalune-standin"));
}

void setStandInRoot(const QString& path) { standInOverride() = path; }

PackageInfo packageInfo() { return {QStringLiteral(TREVALUNE_VERSION), QStringLiteral(TREVALUNE_BUILD)}; }

DeviceInfo deviceInfo()
{
    DeviceInfo info;
    info.productName = QSysInfo::prettyProductName();
    info.displayVersion = QSysInfo::productVersion();
    info.build = QSysInfo::kernelVersion();
    info.computerName = QSysInfo::machineHostName();
    if (const passwd* pw = getpwuid(getuid())) info.userName = QString::fromLocal8Bit(pw->pw_name);
    info.model = readFirstLine(QStringLiteral("/sys/devices/virtual/dmi/id/product_name"));
    return info;
}

namespace {
// The fields of /proc/PID/stat after the name, from the state on; empty when unreadable.
QList<QByteArray> statFields(qint64 pid)
{
    if (pid <= 0) return {};
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray line = f.readAll();
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    const int close = line.lastIndexOf(')');
    if (close < 0) return {};
    // Cutting at the last parenthesis keeps odd names out: "42 (a) b) S 1" gives "S", "1".
    return line.mid(close + 1).simplified().split(' ');
}

bool endedState(const QByteArray& state) { return state == "Z" || state == "X" || state == "x"; }
}

// Pids are reused; the start time tells a later process from the earlier one with the same pid.
std::optional<qint64> processStartMark(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    // Field 3 is the state, field 22 the start time in ticks since boot.
    if (fields.size() < 20) return std::nullopt;
    if (endedState(fields[0])) return std::nullopt; // ended, not yet reaped
    bool ok = false;
    // Index is field number minus 3, so field 22 is at 19 and at least 20 entries are needed.
    const qint64 start = fields[19].toLongLong(&ok);
    if (!ok) return std::nullopt;
    return start;
}

ProcessLiveness processLiveness(qint64 pid)
{
    const QList<QByteArray> fields = statFields(pid);
    // A stat file that cannot be read counts as gone, as do a pid of 0 or less and a zombie.
    if (fields.isEmpty() || endedState(fields[0])) return ProcessLiveness::gone;
    // Stopped by a signal, or held by a tracer.
    if (fields[0] == "T" || fields[0] == "t") return ProcessLiveness::stopped;
    return ProcessLiveness::running;
}

QString processProgramPath(qint64 pid)
{
    if (pid <= 0 || processLiveness(pid) == ProcessLiveness::gone) return {};
    return QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath();
}

}
