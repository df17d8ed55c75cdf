#pragma once
// One entry of the backend's profile manifest, and the manifest as a whole.
#include <QList>
#include <QString>
#include <optional>
#include <stdexcept>

#include "core/json.h"

// A manifest entry that makes the whole manifest unreadable ("order" that is not a number).
class ManifestFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ServerProfile {
    QString id;
    QString mode;
    int order = 100;
    bool isDefault = false;
    bool visible = true;
    QString icon = QStringLiteral("tune");
    QString category = QStringLiteral("manual");
    QString name;
    QString subtitle;
    std::optional<QString> badge;
    std::optional<QString> quota;

    // Only a profile of the "smart" category may switch variants by itself.
    bool isSmart() const { return category == QLatin1String("smart"); }

    // The entry of a manifest object; nullopt when "id" or "mode" is missing or empty.
    // Throws ManifestFormatError when "order" is present but not a number.
    static std::optional<ServerProfile> parseJson(const Json& object);
    // The cache form of the entry.
    Json toJson() const;

    bool operator==(const ServerProfile&) const = default;
};

// The visible entries of a manifest object {"profiles": [...]}, sorted by order (stable);
// nullopt when "profiles" is not an array or nothing visible is left.
// Throws ManifestFormatError for a malformed entry.
std::optional<QList<ServerProfile>> parseProfilesManifest(const Json& object);

// The cached manifest: {"schema": "profiles-1", "profiles": [...]}.
Json profilesManifestCacheJson(const QList<ServerProfile>& profiles);

// The first entry whose mode equals mode, or nullopt.
std::optional<ServerProfile> profileByMode(const QList<ServerProfile>& profiles, const QString& mode);
