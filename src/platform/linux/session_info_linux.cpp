// Session stand-in: the facts come from "session.json" under the stand-in root; what it
// leaves out is this machine's own: session 1, the current user on this computer.
#include <QRegularExpression>
#include <QSysInfo>

#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"
#include "platform/session_info.h"

#include <pwd.h>
#include <unistd.h>

namespace platform {

namespace {
// Win32 error numbers that lookupAccountSid gives in lastError: 1332 when no account matches, 1337
// when the SID text has the wrong form.
constexpr quint32 kErrorNoneMapped = 1332;
constexpr quint32 kErrorInvalidSid = 1337;

QString factsFile() { return standin::filePath(QStringLiteral("session.json")); }

// Reads the file anew on each call, so a change made by writeSessionFacts shows in the next query.
// A missing, corrupt or non-object file gives an empty object, on which find() simply misses and
// the defaults apply.
Json facts()
{
    Json doc;
    if (standin::readJsonFile(factsFile(), doc) != standin::FileState::Ok || !doc.is_object()) return Json::object();
    return doc;
}

// True means the query must fail with the number found. A negative number or a string doesn't
// count, and lastError then stays as it was.
bool errorMember(const Json& doc, const char* key, quint32& lastError)
{
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_unsigned()) return false;
    lastError = it->get<quint32>();
    return true;
}
}

namespace standin {

QString defaultUserName()
{
    // getpwuid gives null when the user id has no passwd entry.
    if (const passwd* pw = getpwuid(getuid())) return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("user");
}

QString defaultDomainName()
{
    // Only the first label counts: "build01.example.org" becomes "BUILD01".
    const QString host = QSysInfo::machineHostName().section(QLatin1Char('.'), 0, 0).toUpper();
    return host.isEmpty() ? QStringLiteral("LOCALHOST") : host;
}

QString defaultSid()
{
    // User id 1000 gives a SID that ends in -2000.
    return QStringLiteral("S-1-5-21-1000000001-1000000002-1000000003-%1").arg(1000 + getuid());
}

bool writeSessionFacts(const Json& doc) { return writeJsonFile(factsFile(), doc); }

}

namespace session {

quint32 currentProcessId() { return quint32(getpid()); }

bool processIdToSessionId(quint32, quint32& sessionId, quint32& lastError)
{
    const Json doc = facts();
    if (errorMember(doc, "sessionIdError", lastError)) return false;
    auto it = doc.find("sessionId");
    sessionId = (it != doc.end() && it->is_number_unsigned()) ? it->get<quint32>() : 1;
    return true;
}

bool querySessionString(quint32, InfoClass infoClass, QString& text, quint32& lastError)
{
    const Json doc = facts();
    const bool user = infoClass == InfoClass::UserName;
    // The error is looked up first, so it wins when the file holds both it and the value.
    if (errorMember(doc, user ? "userNameError" : "domainNameError", lastError)) return false;
    const char* key = user ? "userName" : "domainName";
    auto it = doc.find(key);
    // Only an absent member takes the default; one that isn't a string gives an empty text and
    // still succeeds.
    if (it == doc.end()) text = user ? standin::defaultUserName() : standin::defaultDomainName();
    else text = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
    return true;
}

bool lookupAccountSid(const QString& account, QString& sid, LookupStep& failedStep, quint32& lastError)
{
    const Json doc = facts();
    Json accounts = Json::object();
    if (auto it = doc.find("accounts"); it != doc.end() && it->is_object()) {
        accounts = *it;
    } else {
        accounts[toStd(standin::defaultDomainName() + QLatin1Char('\\') + standin::defaultUserName())] =
            toStd(standin::defaultSid());
    }
    for (auto it = accounts.begin(); it != accounts.end(); ++it) {
        // Case is ignored, and the first match decides: a bad SID there fails the lookup without
        // trying later entries.
        if (QString::fromStdString(it.key()).compare(account, Qt::CaseInsensitive) != 0) continue;
        const QString found = it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
        static const QRegularExpression sidRe(QStringLiteral("^S-1-\\d+(-\\d+)*$"));
        if (!sidRe.match(found).hasMatch()) {
            failedStep = LookupStep::Convert;
            lastError = kErrorInvalidSid;
            return false;
        }
        sid = found;
        return true;
    }
    // An unknown account fails at the size probe, a malformed SID at the conversion, so callers
    // can tell the two apart.
    failedStep = LookupStep::SizeProbe;
    lastError = kErrorNoneMapped;
    return false;
}

}

}
