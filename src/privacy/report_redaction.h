#pragma once
// Privacy rules for every text that leaves the machine or goes to a log file: engine
// lines, error texts, crash heads and report copies. None of these operations throws;
// when a pattern cannot be evaluated the text is withheld ("<скрыто>"), never passed on.
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"

// The node hosts of the running configuration and the private names of this computer
// and account; both ordered, without duplicates.
class RedactionContext {
public:
    RedactionContext() = default;
    RedactionContext(const QStringList& nodeHosts, const QStringList& privateNames);

    // The private names of this machine (machinePrivateNames from the platform's facts).
    static RedactionContext forMachine(const QStringList& nodeHosts = {});

    const QStringList& nodeHosts() const { return m_nodeHosts; }
    const QStringList& privateNames() const { return m_privateNames; }
    // The node hosts as redaction::bareHost gives them.
    const QSet<QString>& bareNodeHosts() const { return m_bareNodeHosts; }

private:
    QStringList m_nodeHosts;
    QStringList m_privateNames;
    QSet<QString> m_bareNodeHosts;
};

namespace redaction {
// Placeholders.
inline const QString kName = QStringLiteral("<имя>");
inline const QString kHidden = QStringLiteral("<скрыто>");
inline const QString kMail = QStringLiteral("<почта>");
inline const QString kPersonalLink = QStringLiteral("/sub/u/<личная ссылка>");
inline const QString kProgram = QStringLiteral("<программа>");
inline const QString kNode = QStringLiteral("<node>");
inline const QString kHost = QStringLiteral("<host>");
inline const QString kId = QStringLiteral("<id>");
inline const QString kFakeIp = QStringLiteral("<подставной>");
inline const QString kAddress = QStringLiteral("<адрес>");

// The service's own domains: web site, API, the two fallback domains of the host ring, one more.
const QStringList& ownDomains();
// Host names that begin the module paths of the engines' Go dependencies.
const QStringList& goModuleHosts();
}

// Candidates: hostName, then COMPUTERNAME, USERNAME, USERDOMAIN, USER of the environment;
// each trimmed, kept when it has 3 or more characters and is not a generic name.
QStringList machinePrivateNames(const QHash<QString, QString>& environment, const std::optional<QString>& hostName);
// The same from this machine's facts (platform::deviceInfo() and the environment).
QStringList machinePrivateNames();

QString redactEngineLine(const QString& line, const RedactionContext& ctx = {});
QStringList redactEngineLog(const QStringList& lines, const RedactionContext& ctx = {});
// The form in which engine runners write one engine output line to the daily log.
QString redactLogLineForDisk(const QString& line);
// The same for many lines, in their order; a line that cannot be redacted is withheld as
// redactLogLineForDisk withholds it. Any other failure gives none for its line and its text
// in `errors` (one entry per line, empty for the others).
QList<std::optional<QString>> redactLogLinesForDisk(const QStringList& lines, QStringList* errors = nullptr);
// The same for one line: none on any other failure, with its text in `error`.
std::optional<QString> redactLogLineForDisk(const QString& line, QString* error);

QString maskSecrets(const QString& text);
QString maskPersonalLinks(const QString& text);
QString maskHomeDir(const QString& text);
QString maskUuids(const QString& text);

// A redacted error text of any length, at most `max` characters.
QString redactErrorDetail(const QString& text, const RedactionContext& ctx = {}, int max = 500);
// The crash line(s) and the first frame of the engine's own code, or none without a crash.
std::optional<QString> engineCrashHead(const QStringList& lines, const RedactionContext& ctx = {});
// The engine's failure reason with its newest output lines (oldest first), at most `max`.
std::optional<QString> engineFailureDetail(const std::optional<QString>& reason, const QStringList& lines,
                                           const RedactionContext& ctx = {}, int max = 500);
// One stack-frame line: hosts hidden, code names kept.
QString redactFrame(const QString& line, const RedactionContext& ctx = {});
// The first 6 hexadecimal digits of the SHA-256 of the tag; none for an empty tag.
std::optional<QString> nodeRefFromTag(const std::optional<QString>& tag);
// A copy with "node_configured" and "sni_configured" hidden at any depth of nested maps.
Json redactReportForClipboard(const Json& report);

// Single rules, exposed for tests and for callers that need one of them alone.
namespace redaction {
QString maskPrivateNames(const QString& text, const QStringList& names);
QString maskPrograms(const QString& text);
QString bareHost(const QString& host);
bool isOwn(const QString& host);
bool looksLikeFile(const QString& name);
bool looksLikeAuthKey(const QString& value);
QString classifyDestination(const QString& destination);
QString clipRawDetail(const QString& text);
bool isStackFrameLine(const QString& line);
QString maskHostsInFrame(const QString& text);
QString maskNodeHostsInFrame(const QString& text, const QStringList& nodeHosts);
bool isStartErrorMarker(const QString& reason);
}
