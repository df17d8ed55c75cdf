#pragma once
// The Wintun driver library, narrowed to what the client uses of it: open a TUN adapter
// by name and close (release) it. Here the "library" is a marker file of that name and
// the adapters are files under platform::standInRoot() + "/wintun/", one per adapter name.
#include <QByteArray>
#include <QString>
#include <memory>

namespace platform {

class WintunLibrary {
public:
    using Adapter = quintptr; // 0: no adapter

    virtual ~WintunLibrary() = default;
    // The adapter of that name, or 0 when there is none.
    virtual Adapter openAdapter(const QString& name) = 0;
    // Closes a handle from openAdapter, which releases the adapter; throws std::runtime_error.
    virtual void closeAdapter(Adapter adapter) = 0;
};

// File name of the library in the application folder.
QString wintunLibraryFileName();
// Loads the library file at path; throws std::runtime_error when it cannot be loaded.
std::unique_ptr<WintunLibrary> loadWintunLibrary(const QString& path);

// The stand-in's own side: what an engine creates when it opens its TUN inbound, and
// what tests look at.
namespace wintun_standin {
// Text a file must begin with to load as the library.
QByteArray libraryMarker();
QString adaptersDir();
// Creates the adapter, noting its owner; false when one of that name exists already
// or the name cannot be an adapter name.
bool createAdapter(const QString& name, qint64 ownerPid);
bool adapterExists(const QString& name);
// Removes the adapter; true when none is left afterwards.
bool removeAdapter(const QString& name);
}

}
