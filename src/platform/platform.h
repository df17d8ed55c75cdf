#pragma once
// The operating-system seam: facts and folders the client reads from the system.
// One implementation per platform lives in platform/<name>/ (chosen in CMake).
#include <QString>
#include <optional>

namespace platform {

// Environment variable as the client sees it. On this machine LOCALAPPDATA and
// USERPROFILE fall back to their per-user counterparts when they are not set
// (the XDG data folder and HOME), so the Windows folder rules keep working.
QString envVar(const char* name);
bool envVarIsSet(const char* name);

// Joins two path pieces with the platform separator.
QString joinPath(const QString& a, const QString& b);
// Suffix of executable files: ".exe" on Windows, none here.
QString exeSuffix();
// The resolved path of the running executable.
QString executablePath();

// Folder that holds the state the platform stand-ins keep in place of Windows
// (registry hives, session facts, elevation marks). A setting: TREVALUNE_STANDIN_ROOT,
// else a folder in the per-user data folder; tests point it at a temp folder.
QString standInRoot();
void setStandInRoot(const QString& path);

// When a running process started, in an opaque unit: the same process always gives the
// same mark, a later process that reuses the id another. None when no such process runs.
std::optional<qint64> processStartMark(qint64 pid);

// What the system says of a process: it runs; it is stopped (suspended: it does nothing
// until resumed); or it is gone (ended, reaped or not, or never there).
enum class ProcessLiveness { running, stopped, gone };
ProcessLiveness processLiveness(qint64 pid);
// The resolved path of the program a running process runs; empty when it is gone or its
// program cannot be read.
QString processProgramPath(qint64 pid);

struct PackageInfo {
    QString version;     // "1.0.0"
    QString buildNumber; // "1"
};
PackageInfo packageInfo();

struct DeviceInfo {
    QString productName;    // operating system product, e.g. "Debian GNU/Linux 12 (bookworm)"
    QString displayVersion; // e.g. "12"
    QString build;          // kernel or OS build
    QString computerName;
    QString userName;
    QString model;          // hardware model where known
};
DeviceInfo deviceInfo();

}
