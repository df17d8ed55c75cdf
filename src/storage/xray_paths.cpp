/*
 * Builds the paths of the xray executable and its configuration file under the application's
 * folders, afresh on each call; only the executable has to exist for its path to be returned.
 */
#include "storage/xray_paths.h"

#include <QFileInfo>

#include "platform/platform.h"
#include "storage/singbox_paths.h"

namespace XrayPaths {

std::optional<QString> findXrayExe()
{
    const QString path = platform::joinPath(
        platform::joinPath(platform::joinPath(SingboxPaths::appDir(), QStringLiteral("binaries")), QStringLiteral("engines")),
        QStringLiteral("xray") + platform::exeSuffix());
    if (QFileInfo(path).isFile()) return path;
    return std::nullopt;
}

QString currentConfigFile() { return platform::joinPath(SingboxPaths::configDir(), QStringLiteral("xray-current.json")); }

}
