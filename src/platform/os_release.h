#pragma once
// The operating system's product name and build number, as a problem report names them.
#include <QString>
#include <optional>

namespace platform {

struct OsVersion {
    QString productName; // "Debian GNU/Linux 12 (bookworm)"
    QString build;       // "12"

    bool operator==(const OsVersion&) const = default;
};

// The running system's; none when it cannot be read.
std::optional<OsVersion> osVersion();
// From the text of an os-release file: PRETTY_NAME (else NAME) and BUILD_ID (else
// VERSION_ID); none when either is missing.
std::optional<OsVersion> osVersionFromOsRelease(const QString& text);

}
