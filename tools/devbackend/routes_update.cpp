// The signed desktop version manifest and the installer. A test may replace the manifest
// with backend.setProperty("versionManifestDocument", jsonText) ("signed_at" is added when
// missing) and the installer with setProperty("installerBytes", bytes).
#include "routes_update.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>

#include "dev_backend.h"

namespace {
// Serves a signed version manifest and the installer it points to, both put together anew on each
// request. The manifest's hash and the download route get the bytes from the same function, so
// replacing the installer changes both at once.
constexpr const char* kManifestPath = "/desktop/version.json";
}

QByteArray devInstallerBytes(const DevBackend& backend)
{
    const QVariant custom = backend.property("installerBytes");
    // Validity is tested, not size: a property set to an empty array still counts and yields no
    // bytes, instead of falling back to the file.
    if (custom.isValid()) return custom.toByteArray();
    QFile f(QStringLiteral(TREVALUNE_FAKE_INSTALLER_PATH));
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

Json defaultVersionManifest(const DevBackend& backend)
{
    const std::string base = backend.baseUrl().toStdString();
    Json doc{{"latest", "1.1.0"},
             {"min_supported", "1.0.0"},
             {"windows_url", base + "/download"},
             {"changelog_ru", "Быстрее подключение и исправления."}};
    const QByteArray installer = devInstallerBytes(backend);
    // Without bytes there is nothing to hash and the download route answers 404, so the manifest
    // then names no installer.
    if (!installer.isEmpty()) {
        doc["installer_url"] = base + "/desktop/installer/trevalune-setup.exe";
        doc["installer_sha256"] = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex().toStdString();
        doc["installer_mirrors"] = Json::array();
    }
    return doc;
}

void addUpdateRoutes(DevBackend& backend)
{
    DevBackend* b = &backend;
    backend.addRoute("GET", QLatin1String(kManifestPath), [b](const DevRequest&) {
        Json doc = defaultVersionManifest(*b);
        const QString custom = b->property("versionManifestDocument").toString();
        // The custom document replaces the default one whole; no keys are merged.
        if (!custom.isEmpty()) doc = parseJson(custom);
        // Has to happen before signedJson, which is given the finished document. A custom
        // signed_at is kept, even an old one.
        if (!doc.contains("signed_at")) doc["signed_at"] = QDateTime::currentSecsSinceEpoch();
        return b->signedJson(QLatin1String(kManifestPath), doc);
    });
    backend.addRoute("GET", QStringLiteral("/desktop/installer/*"), [b](const DevRequest&) {
        const QByteArray bytes = devInstallerBytes(*b);
        if (bytes.isEmpty()) return DevReply::empty(404);
        return DevReply::bytes(bytes, "application/octet-stream");
    });
}
