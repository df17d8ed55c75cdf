#pragma once
// The outside command-line tools the client runs (taskkill, tasklist, whoami, powershell,
// schtasks). On Windows these are the system's own; here they are stand-ins built with
// the client that take the same arguments and print the same shapes.
#include <QString>

namespace platform {

// The program to run for a tool given by its Windows name ("taskkill" or "taskkill.exe").
// Here: the stand-in in the application's folder, else in TREVALUNE_TOOLS_DIR. When
// neither holds it, the path in the application's folder is returned anyway, so the
// start fails clearly instead of running an unrelated program of the same name. An
// elevated process takes only a program in the trusted location (platform/program_location.h),
// and gets an empty path when there is none.
QString toolPath(const QString& name);

}
