#pragma once
// The executable's folder, the engine executable's candidate places and the per-user
// data folder with its "config" and "logs" sub-folders. Nothing here creates a folder.
#include <QString>
#include <optional>

namespace SingboxPaths {
QString appDir();
QString userDataDir();
QString logsDir();
QString configDir();
QString currentConfigFile();
// First existing of appDir/binaries/engines, appDir/binaries, appDir; none when absent.
// An elevated process takes only one in the trusted location.
std::optional<QString> findSingboxExe();
// The same search for any engine executable name (without the platform suffix).
std::optional<QString> findEngineExe(const QString& baseName);
}
