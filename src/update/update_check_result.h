#pragma once
// One verified desktop version manifest with the running version, and the three questions
// the client asks of it: is there an update, must the user update, can we install it.
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

struct UpdateCheckResult {
    QString currentVersion;
    QString latest;
    QString minSupported;
    QString windowsUrl;
    std::optional<QString> installerUrl;    // absent or empty: none
    std::optional<QString> installerSha256; // absent or empty: none
    QStringList installerMirrors;
    QString changelogRu;

    // Part by part up to the longer list: part(a) - part(b) at the first difference, or 0.
    static int _cmp(const QString& a, const QString& b);
    static bool versionGreater(const QString& a, const QString& b) { return _cmp(a, b) > 0; }

    bool hasUpdate() const { return versionGreater(latest, currentVersion); }
    // A minimum that the manifest's own latest does not reach never forces anything.
    bool mustUpdate() const
    {
        return versionGreater(minSupported, currentVersion) && !versionGreater(minSupported, latest);
    }
    bool hasInstaller() const
    {
        return installerUrl && !installerUrl->isEmpty() && installerSha256 && !installerSha256->isEmpty();
    }

    // The manifest object (already verified) read against the running version.
    static UpdateCheckResult parse(const Json& manifest, const QString& runningVersion);
};
