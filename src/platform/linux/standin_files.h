#pragma once
// The files in which the stand-ins keep the state Windows would hold.
#include <QString>

#include "core/json.h"

namespace platform::standin {

enum class FileState { Missing, Ok, Corrupt };

// Path of a file under the stand-in root.
QString filePath(const QString& relative);
// Reads a JSON file; Corrupt when it exists but cannot be read or parsed.
FileState readJsonFile(const QString& path, Json& out);
// Writes a JSON file atomically, creating its folder; false when that fails.
bool writeJsonFile(const QString& path, const Json& value);

}
