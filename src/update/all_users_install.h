#pragma once
// The installer's machine-wide uninstall entry, read before and after a reinstall for all
// users, and the decision whether the machine-wide copy is now in place.
#include <QDateTime>
#include <QString>
#include <optional>

struct AllUsersInstallSnapshot {
    bool readOk = false; // read, or cleanly absent
    bool exists = false;
    std::optional<QString> version; // "DisplayVersion"
    std::optional<QDateTime> lastWrite;

    // "AllUsersInstallSnapshot(readOk: true, exists: ..., version: ..., lastWrite: ...)"
    QString toString() const;
};

enum class AllUsersInstallCheck { installed, notInstalled, unknown };
// "AllUsersInstallCheck.installed"
QString toString(AllUsersInstallCheck check);

// The installer's fixed application id, and its uninstall key under HKEY_LOCAL_MACHINE.
inline constexpr const char* kInstallerAppId = "{6F2B9C4E-3A1D-4E8B-9C7F-2D5A8E1B4C93}";
QString allUsersUninstallKey();

AllUsersInstallSnapshot readAllUsersInstall();
AllUsersInstallCheck decideAllUsersInstall(const AllUsersInstallSnapshot& after, const AllUsersInstallSnapshot& before,
                                           const QString& target);
