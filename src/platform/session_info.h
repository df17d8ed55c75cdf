#pragma once
// Facts of the Windows session the process runs in: its session id, the account logged on
// to it, and account names to SIDs. Calls report failure with the system's last error.
#include <QString>
#include <QtGlobal>

namespace platform::session {

quint32 currentProcessId();

// ProcessIdToSessionId. Throws std::runtime_error when the call itself is not available.
bool processIdToSessionId(quint32 processId, quint32& sessionId, quint32& lastError);

// Information classes of WTSQuerySessionInformationW, with their system numbers.
enum class InfoClass : int { UserName = 5, DomainName = 7 };
// WTSQuerySessionInformationW on the current server; `text` is empty when the system gave
// no buffer.
bool querySessionString(quint32 sessionId, InfoClass infoClass, QString& text, quint32& lastError);

// The steps of an account lookup that can fail: the size probe and the lookup of
// LookupAccountNameW, and ConvertSidToStringSidW.
enum class LookupStep { SizeProbe, Lookup, Convert };
// The string SID of an account ("DOMAIN\user"); on failure the step and its last error.
bool lookupAccountSid(const QString& account, QString& sid, LookupStep& failedStep, quint32& lastError);

}
