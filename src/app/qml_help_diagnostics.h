#pragma once
// The diagnostics map of a problem report: a snapshot of the connection, the backend ring,
// the account and this machine, member by member in its fixed order. The person's answers
// (user_category, user_when, user_message) are added after it by the report sheet.
#include <QCoroTask>
#include <QStringList>
#include <functional>
#include <optional>

#include "platform/os_release.h"
#include "core/clock.h"
#include "core/json.h"

class AuthService;
class BackendHost;
class ManualProfileService;
class PaymentController;
class VpnService;

struct ReportSources {
    VpnService* vpn = nullptr;                     // required
    AuthService* auth = nullptr;                   // required
    BackendHost* host = nullptr;                   // required
    ManualProfileService* manualProfiles = nullptr;
    PaymentController* payments = nullptr;
    // Whether the notification-area icon is up; unset: there is none ("missing").
    std::function<bool()> trayActive;
    // The connection kinds now; a throw gives "unknown". platform::connectionKinds when unset.
    std::function<QStringList()> connectionKinds;
    // platform::osVersion when unset.
    std::function<std::optional<platform::OsVersion>()> osVersion;
    // The toolkit's locale name ("ru_RU"); QLocale::system() when unset.
    std::function<QString()> localeName;
    Clock* clock = nullptr;                        // Clock::system() when null
};

// The 36 members before the person's answers.
QCoro::Task<Json> collectReportDiagnostics(ReportSources sources);
// {lines, collapsed, from?, to?} of the recent log.
Json reportLogTailMeta(const QStringList& recentLog);
