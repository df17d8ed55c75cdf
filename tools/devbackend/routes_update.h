#pragma once
// The desktop version manifest and the installer the local backend serves.
#include <QByteArray>

#include "core/json.h"

class DevBackend;

// The installer's bytes: the "installerBytes" property when set, else the stand-in
// installer beside the tools; empty when neither is there.
QByteArray devInstallerBytes(const DevBackend& backend);
// Installs the manifest and installer routes (again, after a test replaced one).
void addUpdateRoutes(DevBackend& backend);
// The demo manifest: a newer version than the running one with the installer on this backend.
Json defaultVersionManifest(const DevBackend& backend);
