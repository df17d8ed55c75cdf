#include "windows/windows_admin.h"

#include <QDebug>
#include <QFileInfo>
#include <exception>

#include "platform/elevation.h"
#include "platform/platform.h"

bool WindowsAdmin::isElevated()
{
    try {
        return platform::processTokenElevated().value_or(false);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("WindowsAdmin.isElevated FFI error: ") + QString::fromUtf8(e.what());
        return false;
    }
}

long long WindowsAdmin::shellRunAs(const QString& arguments, int showCmd)
{
    try {
        const QString exe = platform::executablePath();
        return platform::shellExecute(QStringLiteral("runas"), exe, arguments, QFileInfo(exe).absolutePath(), showCmd);
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("WindowsAdmin.shellRunAs FFI error: ") + QString::fromUtf8(e.what());
        return -1;
    }
}

long long WindowsAdmin::restartAsAdminCode() { return shellRunAs(QStringLiteral("--after-elevation"), 1); }
