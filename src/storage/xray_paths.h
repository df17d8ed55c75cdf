#pragma once
// Where the xray executable and its configuration file are.
#include <QString>
#include <optional>

namespace XrayPaths {
// appDir/binaries/engines/xray when that file exists; there is no other place.
std::optional<QString> findXrayExe();
QString currentConfigFile();
}
