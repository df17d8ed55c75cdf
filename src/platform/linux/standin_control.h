#pragma once
// Controls of the stand-ins for tests and people on this machine: set up the state that
// Windows would hold, and look at what the client did to it.
#include <QList>
#include <QString>
#include <QStringList>

#include "platform/registry.h"
#include "core/json.h"

namespace platform::standin {

// Registry. HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE are one file each; every loaded
// HKEY_USERS hive is a file named by its SID.
QString hiveFile(registry::Root root, const QString& hiveName = {});
bool loadUserHive(const QString& sid);
bool unloadUserHive(const QString& sid);
// Opening the key with any of these rights is then refused with AccessDenied.
bool setKeyDenied(registry::Root root, const QString& path, quint32 deniedAccess);

// Session facts ("session.json"): members "sessionId" or "sessionIdError", "userName" or
// "userNameError", "domainName" or "domainNameError", and "accounts" (account to SID).
// A member left out takes its default: session 1, the current user on this computer.
bool writeSessionFacts(const Json& facts);
QString defaultUserName();
QString defaultDomainName();
QString defaultSid();
// Membership in the Administrators group: "adminGroupMember" of session.json, else true
// for root and for members of sudo, wheel or admin.
bool adminGroupMember();

// WinINet: the options passed to InternetSetOption, one line each, oldest first.
QStringList wininetCalls();

// Shell: whether the UAC prompt of "runas" is refused, and the processes started.
bool setRunAsRefused(bool refused);
// One object per start: "pid", "verb", "file", "parameters", "directory", "showCmd".
QList<Json> shellLaunches();

// Task Scheduler ("tasks.json"): the registered tasks by name, each with "xml" (the
// definition as given), "userId", "runLevel", "multipleInstances", "enabled", "command",
// "arguments", "workingDirectory", and "lastPid" once it ran.
Json scheduledTasks();
// Makes schtasks fail: verb ("create", "query", "run", "delete") to the exit code it
// gives; code 0 removes the failure.
bool setSchtasksFailure(const QString& verb, int exitCode);

}
