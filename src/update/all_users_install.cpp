/*
 * Reads the installer's uninstall entry under HKEY_LOCAL_MACHINE into a snapshot and compares two
 * snapshots to tell whether the machine-wide copy was installed. A snapshot separates "could not
 * be read" from "not there": the first makes the decision unknown, the second is a normal answer.
 * The caller takes one snapshot before the installer runs and one after it.
 */
#include "update/all_users_install.h"

#include <QDebug>

#include "platform/registry.h"
#include "update/update_check_result.h"

namespace reg = platform::registry;

namespace {
QString orNull(const std::optional<QString>& s) { return s ? *s : QStringLiteral("null"); }
// A version of spaces only counts as none.
bool blank(const std::optional<QString>& s) { return !s || s->trimmed().isEmpty(); }
}

QString AllUsersInstallSnapshot::toString() const
{
    const auto flag = [](bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); };
    return QStringLiteral("AllUsersInstallSnapshot(readOk: ") + flag(readOk) + QStringLiteral(", exists: ") + flag(exists) +
           QStringLiteral(", version: ") + orNull(version) + QStringLiteral(", lastWrite: ") +
           (lastWrite ? lastWrite->toString(Qt::ISODateWithMs) : QStringLiteral("null")) + QStringLiteral(")");
}

QString toString(AllUsersInstallCheck check)
{
    switch (check) {
    case AllUsersInstallCheck::installed: return QStringLiteral("AllUsersInstallCheck.installed");
    case AllUsersInstallCheck::notInstalled: return QStringLiteral("AllUsersInstallCheck.notInstalled");
    case AllUsersInstallCheck::unknown: break;
    }
    return QStringLiteral("AllUsersInstallCheck.unknown");
}

// The "_is1" suffix belongs to the key name that Inno Setup writes, so the id alone would not find
// the entry.
QString allUsersUninstallKey()
{
    return QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + QLatin1String(kInstallerAppId) +
           QStringLiteral("_is1");
}

AllUsersInstallSnapshot readAllUsersInstall()
{
    AllUsersInstallSnapshot s;
    reg::Key key;
    const long rc = reg::Key::open(reg::Root::LocalMachine, allUsersUninstallKey(), reg::access::Read, key);
    // A missing key is a successful read with exists false; any other error leaves readOk false.
    if (rc == reg::status::FileNotFound) {
        s.readOk = true;
        return s;
    }
    if (rc != reg::status::Success) {
        qDebug().noquote() << "all_users_install: не открыл запись удаления: " + reg::statusText(rc);
        return s;
    }
    reg::Value value;
    const long vrc = key.query(QStringLiteral("DisplayVersion"), value);
    QDateTime lastWrite;
    const long trc = key.lastWriteTime(lastWrite);
    // A missing DisplayVersion is no failure: the entry then exists without a version. A failed
    // time query makes the whole read fail.
    const long failed = (vrc != reg::status::Success && vrc != reg::status::FileNotFound) ? vrc : trc;
    if (failed != reg::status::Success || (vrc == reg::status::Success && !value.isString())) {
        qDebug().noquote() << "all_users_install: не прочитал запись удаления: " +
                                  reg::statusText(failed ? failed : reg::status::InvalidParameter);
        // Returned untouched, so a half-read entry is never taken for a real one.
        return s;
    }
    s.readOk = true;
    s.exists = true;
    if (vrc == reg::status::Success) s.version = value.text;
    if (lastWrite.isValid()) s.lastWrite = lastWrite;
    return s;
}

AllUsersInstallCheck decideAllUsersInstall(const AllUsersInstallSnapshot& after, const AllUsersInstallSnapshot& before,
                                           const QString& target)
{
    if (!after.readOk || !before.readOk) return AllUsersInstallCheck::unknown;
    if (!after.exists || blank(after.version)) return AllUsersInstallCheck::notInstalled;
    // With target 2.1, an entry still at 2.0 afterwards means the installer did not finish its
    // work.
    if (UpdateCheckResult::versionGreater(target, *after.version)) return AllUsersInstallCheck::notInstalled;
    if (!before.exists || blank(before.version)) return AllUsersInstallCheck::installed;
    if (UpdateCheckResult::versionGreater(target, *before.version)) return AllUsersInstallCheck::installed;
    if (!after.lastWrite || !before.lastWrite) return AllUsersInstallCheck::notInstalled;
    // Both versions already reached the target, so the version proves nothing. Only a later write
    // to the key shows that the installer ran again; equal times mean it did not.
    return *after.lastWrite > *before.lastWrite ? AllUsersInstallCheck::installed : AllUsersInstallCheck::notInstalled;
}
