#include "update/update_check_result.h"

#include "core/json_text.h"
#include "core/version_compare.h"

int UpdateCheckResult::_cmp(const QString& a, const QString& b) { return versionCompare(a, b); }

namespace {
std::optional<QString> nonEmptyText(const Json& obj, const char* key)
{
    auto t = jsonMemberText(obj, key);
    if (!t || t->isEmpty()) return std::nullopt;
    return t;
}
}

UpdateCheckResult UpdateCheckResult::parse(const Json& manifest, const QString& runningVersion)
{
    UpdateCheckResult r;
    r.currentVersion = runningVersion;
    r.latest = jsonMemberText(manifest, "latest").value_or(runningVersion);
    r.minSupported = jsonMemberText(manifest, "min_supported").value_or(runningVersion);
    r.windowsUrl = jsonMemberText(manifest, "windows_url").value_or(QString());
    r.installerUrl = nonEmptyText(manifest, "installer_url");
    r.installerSha256 = nonEmptyText(manifest, "installer_sha256");
    r.changelogRu = jsonMemberText(manifest, "changelog_ru").value_or(QString());
    if (manifest.is_object()) {
        auto mirrors = manifest.find("installer_mirrors");
        if (mirrors != manifest.end() && mirrors->is_array()) {
            for (const Json& item : *mirrors) {
                const QString text = jsonTextForm(item);
                if (!text.isEmpty()) r.installerMirrors << text;
            }
        }
    }
    return r;
}
