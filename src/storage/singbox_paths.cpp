#include "storage/singbox_paths.h"

#include <QFileInfo>

#include "platform/elevation.h"
#include "platform/platform.h"
#include "platform/program_location.h"

namespace SingboxPaths {

QString appDir() { return QFileInfo(platform::executablePath()).absolutePath(); }

QString userDataDir()
{
    const QString local = platform::envVar("LOCALAPPDATA");
    if (!local.isEmpty()) return platform::joinPath(local, QStringLiteral("Trevalune"));
    const QString profile = platform::envVarIsSet("USERPROFILE") ? platform::envVar("USERPROFILE") : QStringLiteral(".");
    return platform::joinPath(platform::joinPath(platform::joinPath(profile, QStringLiteral("AppData")), QStringLiteral("Local")),
                              QStringLiteral("Trevalune"));
}

QString logsDir() { return platform::joinPath(userDataDir(), QStringLiteral("logs")); }
QString configDir() { return platform::joinPath(userDataDir(), QStringLiteral("config")); }
QString currentConfigFile() { return platform::joinPath(configDir(), QStringLiteral("current.json")); }

std::optional<QString> findEngineExe(const QString& baseName)
{
    const QString exe = baseName + platform::exeSuffix();
    const QString dir = appDir();
    const QString binaries = platform::joinPath(dir, QStringLiteral("binaries"));
    const QString candidates[] = {
        platform::joinPath(platform::joinPath(binaries, QStringLiteral("engines")), exe),
        platform::joinPath(binaries, exe),
        platform::joinPath(dir, exe),
    };
    // With rights an engine runs only from the trusted location.
    const bool elevated = platform::processTokenElevated().value_or(false);
    for (const QString& c : candidates) {
        if (QFileInfo(c).isFile() && (!elevated || platform::isTrustedProgram(c))) return c;
    }
    return std::nullopt;
}

std::optional<QString> findSingboxExe() { return findEngineExe(QStringLiteral("sing-box")); }

}
