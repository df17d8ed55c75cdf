#pragma once
// Releases the TUN adapter that a stopped or crashed engine left behind.
#include <QString>

class WintunCleaner {
public:
    // The interface name the engine configuration gives the TUN adapter.
    static QString adapterName() { return QStringLiteral("Trevalune"); }

    // True when an adapter named "Trevalune" was found and released; never throws.
    // The driver library is looked for once per process.
    static bool deleteAdapter();

    // Tests: forget the load attempt and look for the library in appDir
    // (empty: SingboxPaths::appDir()) at the next call.
    static void resetForTests(const QString& appDir = {});

private:
    static bool ensureLoaded();
};
