#pragma once
// Administrator rights of the running process, and the client started again through the
// shell's "runas" verb (the UAC prompt). Synchronous; never throws.
#include <QString>

class WindowsAdmin {
public:
    // Whether the process token is elevated; false whenever that cannot be told.
    static bool isElevated();
    // Starts the client's own executable elevated with the given arguments. The shell's
    // code: above 32 started, 5 the user refused the prompt, other values up to 32 failed;
    // -1 when the shell could not be called. showCmd 0 hides the window.
    static long long shellRunAs(const QString& arguments, int showCmd = 1);
    // shellRunAs("--after-elevation") with a normal window.
    static long long restartAsAdminCode();
};
