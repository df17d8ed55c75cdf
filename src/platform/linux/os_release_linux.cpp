/*
 * Parses up to 64 KiB of the first os-release file that opens, /etc first; nullopt if neither
 * opens.
 */
#include <QFile>

#include "platform/os_release.h"

namespace platform {

std::optional<OsVersion> osVersion()
{
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        QFile file(QString::fromLatin1(path));
        if (!file.open(QIODevice::ReadOnly)) continue;
        return osVersionFromOsRelease(QString::fromUtf8(file.read(64 * 1024)));
    }
    return std::nullopt;
}

}
