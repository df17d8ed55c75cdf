#include "platform/platform_tools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include "platform/platform.h"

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
}

QString toolPath(const QString& name)
{
    QString base = name;
    if (base.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) base.chop(4);
    base = base.toLower();

    const QString beside = QDir(appFolder()).filePath(base);
    if (isExecutableFile(beside)) return beside;

    const QString toolsDir = qEnvironmentVariable("TREVALUNE_TOOLS_DIR");
    if (!toolsDir.isEmpty()) {
        const QString candidate = QDir(toolsDir).filePath(base);
        if (isExecutableFile(candidate)) return candidate;
    }
    return beside;
}

}
