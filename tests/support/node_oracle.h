#pragma once
// Runs a JavaScript reference script under node for differential tests.
#include <QString>

#include "core/json.h"

// The node executable, or empty when it is not installed.
QString nodeProgram();
// Feeds `input` as JSON on stdin to the script (a path under the source tree's tests/)
// and parses its stdout as JSON. On failure returns null and sets *failure.
Json runNodeScript(const QString& scriptPath, const Json& input, QString* failure);
