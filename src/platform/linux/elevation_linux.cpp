// Elevation stand-in. Everything runs as one user here, so rights are a mark: a process
// is elevated when it was started through the stand-in's "runas" (which sets
// TREVALUNE_STANDIN_ELEVATED=1 for it and its children), never by its user id.
// The UAC prompt answers yes unless "shell.json" under the stand-in root holds
// {"runAsRefused": true}; every start is kept in "shell_launches.json".
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include "platform/elevation.h"
#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"
#include "platform/platform.h"

namespace platform {

namespace {
// Inherited through the environment: a process started by an elevated one carries the mark too,
// whatever its verb, because shellExecute adds this variable but does not remove it.
constexpr const char* kElevatedVar = "TREVALUNE_STANDIN_ELEVATED";
constexpr const char* kShowCmdVar = "TREVALUNE_STANDIN_SHOWCMD";
// The shell's codes.
constexpr long long kFileNotFound = 2;
constexpr long long kPathNotFound = 3;
constexpr long long kAccessDenied = 5;
constexpr long long kNoAssociation = 31;
// As with the Win32 ShellExecute result, success is a value above 32; each refusal above is 31 or
// less.
constexpr long long kStarted = 42;

QString settingsFile() { return standin::filePath(QStringLiteral("shell.json")); }
QString launchesFile() { return standin::filePath(QStringLiteral("shell_launches.json")); }

// Refuses only on a real JSON true. A missing or corrupt file, a document that is no object, or
// the string "true" all count as consent.
bool runAsRefused()
{
    Json doc;
    if (standin::readJsonFile(settingsFile(), doc) != standin::FileState::Ok || !doc.is_object()) return false;
    auto it = doc.find("runAsRefused");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// Rewrites the whole list with the new entry at its end. A missing or unreadable list starts again
// empty, and a failed write is not reported, so it does not change the result of a start.
void recordLaunch(const Json& launch)
{
    Json doc;
    if (standin::readJsonFile(launchesFile(), doc) != standin::FileState::Ok || !doc.is_array()) doc = Json::array();
    doc.push_back(launch);
    standin::writeJsonFile(launchesFile(), doc);
}
}

std::optional<bool> processTokenElevated()
{
    return qEnvironmentVariable(kElevatedVar) == QLatin1String("1");
}

// The checks run from verb to file to folder, and the prompt is asked last, so a refusal is
// reported only for a start that passed the others. Nothing is recorded unless the process
// started.
long long shellExecute(const QString& verb, const QString& file, const QString& parameters,
                       const QString& directory, int showCmd)
{
    const bool runAs = verb.compare(QLatin1String("runas"), Qt::CaseInsensitive) == 0;
    if (!runAs && !verb.isEmpty() && verb.compare(QLatin1String("open"), Qt::CaseInsensitive) != 0)
        return kNoAssociation;
    const QFileInfo exe(file);
    if (!exe.isFile()) return kFileNotFound;
    if (!exe.isExecutable()) return kNoAssociation;
    if (!directory.isEmpty() && !QFileInfo(directory).isDir()) return kPathNotFound;
    if (runAs && runAsRefused()) return kAccessDenied;

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TREVALUNE_STANDIN_ROOT"), standInRoot());
    if (runAs) env.insert(QLatin1String(kElevatedVar), QStringLiteral("1"));
    env.insert(QLatin1String(kShowCmdVar), QString::number(showCmd));
    if (showCmd == 0) env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen")); // no window

    QProcess process;
    process.setProgram(exe.absoluteFilePath());
    // One command string becomes separate arguments, with double quotes holding words together:
    // --in "a b" gives --in and a b.
    process.setArguments(QProcess::splitCommand(parameters));
    process.setWorkingDirectory(directory.isEmpty() ? QDir::currentPath() : directory);
    process.setProcessEnvironment(env);
    qint64 pid = 0;
    if (!process.startDetached(&pid)) return kFileNotFound;

    Json launch = Json::object();
    launch["pid"] = pid;
    launch["verb"] = toStd(verb);
    launch["file"] = toStd(exe.absoluteFilePath());
    launch["parameters"] = toStd(parameters);
    launch["directory"] = toStd(directory);
    launch["showCmd"] = showCmd;
    recordLaunch(launch);
    return kStarted;
}

namespace standin {

bool setRunAsRefused(bool refused)
{
    Json doc = Json::object();
    doc["runAsRefused"] = refused;
    return writeJsonFile(settingsFile(), doc);
}

// In order of start, since recordLaunch appends; an unreadable list looks the same as no launches.
QList<Json> shellLaunches()
{
    Json doc;
    QList<Json> out;
    if (readJsonFile(launchesFile(), doc) != FileState::Ok || !doc.is_array()) return out;
    for (const Json& j : doc) out << j;
    return out;
}

}

}
