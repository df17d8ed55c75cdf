#pragma once
// The WinINet proxy of the person signed in to this Windows session: read, point at the
// local proxy port, put back, force off; and the restore record the connection manager
// keeps so that a proxy left behind by a killed process is reverted at the next start.
// Every operation is synchronous and never throws.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "core/json.h"

// The key that stands for the process owner's HKEY_CURRENT_USER.
inline const QString kProcessOwnerKey = QStringLiteral("__process_owner__");

// An insertion-ordered map from a session key (a string SID or kProcessOwnerKey).
template<typename V>
class PerSessionMap {
public:
    using Entry = std::pair<QString, V>;
    PerSessionMap() = default;
    PerSessionMap(std::initializer_list<Entry> entries)
    {
        for (const Entry& e : entries) insert(e.first, e.second);
    }
    // A key already present keeps its place and gets the new value.
    void insert(const QString& key, V value)
    {
        for (Entry& e : m_entries) {
            if (e.first == key) {
                e.second = std::move(value);
                return;
            }
        }
        m_entries.emplace_back(key, std::move(value));
    }
    const V* find(const QString& key) const
    {
        for (const Entry& e : m_entries)
            if (e.first == key) return &e.second;
        return nullptr;
    }
    bool contains(const QString& key) const { return find(key) != nullptr; }
    QStringList keys() const
    {
        QStringList out;
        for (const Entry& e : m_entries) out << e.first;
        return out;
    }
    int size() const { return int(m_entries.size()); }
    bool isEmpty() const { return m_entries.empty(); }
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    bool operator==(const PerSessionMap&) const = default;

private:
    std::vector<Entry> m_entries;
};

// How many sessions a per-session step succeeded in, and that as "N/M session(s)" for the log.
int sessionSuccesses(const PerSessionMap<bool>& results);
QString sessionsSummary(const PerSessionMap<bool>& results);

// The proxy state of one hive.
struct SystemProxySnapshot {
    bool enabled = false;
    std::optional<QString> server;
    std::optional<QString> override;
    // The automatic configuration script: WinINet prefers it to the server, so applying
    // clears it and restoring puts it back.
    std::optional<QString> autoConfigUrl;

    // {"enabled": bool[, "server": text][, "override": text][, "autoConfigUrl": text]}
    Json toJson() const;
    static SystemProxySnapshot fromJson(const Json& json);
    bool operator==(const SystemProxySnapshot&) const = default;
};
size_t qHash(const SystemProxySnapshot& snapshot, size_t seed = 0);

// The process that wrote a restore record.
struct SystemProxyRecordOwner {
    qint64 pid = 0;
    qint64 started = 0; // platform::processStartMark of that process
    bool operator==(const SystemProxyRecordOwner&) const = default;
};

// A decoded restore record.
struct SystemProxyRestoreRecord {
    std::optional<int> port;
    PerSessionMap<SystemProxySnapshot> snapshots;
    std::optional<SystemProxyRecordOwner> owner;
};

// Where the diagnostics of the session-user resolution go besides the debug output (the
// connection manager's log), and the redaction applied first; either may be empty.
struct SessionDiagnostics {
    std::function<void(const QString&)> sink;
    std::function<QString(const QString&)> mask;
};

// Finds the account logged on to this process's Windows session.
class UserSessionResolver {
public:
    // String SID of that account, or none (services session, sign-in screen, failed lookup).
    static std::optional<QString> launchingUserSid(const SessionDiagnostics& diagnostics = {});

private:
    friend class WindowsSystemProxy;
    static std::optional<quint32> processSessionId(const SessionDiagnostics& d);
    static std::optional<QString> _querySessionString(const SessionDiagnostics& d, quint32 sessionId, int infoClass);
    static std::optional<QString> _usernameToSidString(const SessionDiagnostics& d, const QString& account);
    // Prints the diagnostic and hands it to the sink; `forSink` is the same text with the
    // account names masked.
    static void diagnostic(const SessionDiagnostics& d, const QString& text, const QString& forSink);
    static void diagnostic(const SessionDiagnostics& d, const QString& text) { diagnostic(d, text, text); }
};

class WindowsSystemProxy {
public:
    // Each call that resolves the session user hands its diagnostics, the account and
    // domain names masked, to the given sink.
    static PerSessionMap<SystemProxySnapshot> readCurrentPerSession(const SessionDiagnostics& diagnostics = {});
    // Points the session user's proxy (or, failing that, the process owner's) at the port.
    // When `restoreSnapshots` is given and the hive written is not the one it describes,
    // it is replaced by that hive's state from before the write: the caller then stores
    // the record again, so that it restores the hive that really changed.
    static PerSessionMap<bool> applyPerSession(int port, PerSessionMap<SystemProxySnapshot>* restoreSnapshots = nullptr,
                                               const SessionDiagnostics& diagnostics = {});

    // The steps of an apply, for a caller that keeps the record of each hive before it is
    // written. The hives to try, in order: the session user's, then the process owner's.
    static QStringList applyTargets(const SessionDiagnostics& diagnostics = {});
    // Whether the hive's key opens for writing (nothing is written).
    static bool canWrite(const QString& key);
    static std::optional<SystemProxySnapshot> readHive(const QString& key);
    // Writes the local proxy into one hive, the switch last.
    static bool applyTo(const QString& key, int port);
    // Whether some hive (the current one, and those named by `keys`) has 127.0.0.1:port as
    // its server, switched on or not: what an apply cut short leaves.
    static bool holdsLocalServer(int port, const QStringList& keys = {}, const SessionDiagnostics& diagnostics = {});
    // Whether a current snapshot points at 127.0.0.1:port. The hives named by `keys` (a
    // restore record's) are looked at as well.
    static bool isPointingAt(int port, const QStringList& keys = {}, const SessionDiagnostics& diagnostics = {});
    static PerSessionMap<bool> restorePerSession(const PerSessionMap<SystemProxySnapshot>& snapshots);
    // Switches the proxy off; with a port, a server pointing at it is removed as well, since
    // some programs use the server whatever the switch says.
    static PerSessionMap<bool> forceDisablePerSession(const QStringList& keys, std::optional<int> port = std::nullopt);

    static QString encodeRestoreBlob(int port, const PerSessionMap<SystemProxySnapshot>& snapshots,
                                     const std::optional<SystemProxyRecordOwner>& owner = std::nullopt);
    static std::optional<SystemProxyRestoreRecord> decodeRestoreBlob(const QString& text);

    static std::optional<QString> qualifiedAccountName(const std::optional<QString>& domain,
                                                       const std::optional<QString>& user);

private:
    using SidPrefix = std::optional<QString>;
    static std::optional<SystemProxySnapshot> _readCurrentRaw(const SidPrefix& sidPrefix = std::nullopt);
    static bool _applyRaw(int port, const SidPrefix& sidPrefix = std::nullopt);
    static bool _restoreRaw(const SystemProxySnapshot& snapshot, const SidPrefix& sidPrefix = std::nullopt);
    static bool _forceDisableRaw(const SidPrefix& sidPrefix = std::nullopt, std::optional<int> port = std::nullopt);
    static void _broadcastChange();
};
