#pragma once
// Process rights and the shell's elevated start.
#include <QString>
#include <optional>

namespace platform {

// Whether this process's token is elevated; none when the token cannot be opened or
// queried. Throws std::runtime_error when the system calls cannot be reached.
std::optional<bool> processTokenElevated();

// ShellExecuteW(no window, verb, file, parameters, directory, showCmd): the shell's code,
// above 32 when the program was started, 5 when the user refused the UAC prompt of
// "runas". Throws std::runtime_error when the shell cannot be reached.
long long shellExecute(const QString& verb, const QString& file, const QString& parameters,
                       const QString& directory, int showCmd);

}
