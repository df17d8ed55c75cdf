#include "platform/platform_tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/elevation.h"
#include "platform/platform.h"
#include "platform/program_location.h"

namespace platform {

namespace {
QString appFolder()
{
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
    return QFileInfo(executablePath()).absolutePath();
}

bool isExecutableFile(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// With rights, only a program in the trusted location may run: a folder the user can
// write to could hold a planted one.
bool mayRun(const QString& path)
{
    if (!isExecutableFile(path)) return false;
    return !processTokenElevated().value_or(false) || isTrustedProgram(path);
}
}

QString toolPath(const QString& name)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) base.chop(4);
    base = base.toLower();

    const QString beside = QDir(appFolder()).filePath(base);
    if (mayRun(beside)) return beside;

    const QString toolsDir = qEnvironmentVariable("TREVALUNE_TOOLS_DIR");
    if (!toolsDir.isEmpty()) {
        const QString candidate = QDir(toolsDir).filePath(base);
        if (mayRun(candidate)) return candidate;
    }
    if (processTokenElevated().value_or(false)) return {}; // nothing trusted: nothing runs
    return beside;
}

}
