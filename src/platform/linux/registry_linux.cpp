// Registry stand-in: each hive is a JSON file under the stand-in root (a missing one reads
// as a fresh installation has it),
//   {"keys": {"Software\\...": {"deny": <rights>, "last_write": <ms>, "values": {"Name": {"type": "REG_SZ", "data": "..."}}}}}
// Key and value names are matched without regard to case, as the registry does.
#include <QFile>
#include <QRegularExpression>
#include <csignal>

#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"
#include "platform/registry.h"

namespace platform::registry {

namespace {

// What locate makes of a root and a path. When error is not Success the other fields may be half
// filled and must not be used.
struct Location {
    QString file;
    QString path;           // inside the hive, normalised
    Root root = Root::CurrentUser;
    // Set for HKEY_USERS: a missing file there means the hive is not loaded, whereas for the other
    // roots it stands for a fresh hive.
    bool hiveMustExist = false;
    long error = status::Success;
};

// The name becomes part of a file path, so it may hold no separator. "." and ".." pass the pattern
// and are refused by name.
bool validHiveName(const QString& name)
{
    static const QRegularExpression re(QStringLiteral("^[A-Za-z0-9._-]+$"));
    return re.match(name).hasMatch() && name != QLatin1String(".") && name != QLatin1String("..");
}

// For Users the first part names the hive: "S-1-5-21\Software\X" gives the file of hive S-1-5-21
// and the path "Software\X". For the other roots the whole path lies inside the hive.
Location locate(Root root, const QString& path)
{
    Location loc;
    loc.root = root;
    QStringList parts = path.split(QLatin1Char('\\'));
    // Splitting an empty text yields one empty part, which the loop below would refuse; an empty
    // path is valid and means the root key.
    if (path.isEmpty()) parts.clear();
    for (const QString& p : parts) {
        // A leading, trailing or doubled backslash leaves an empty part and is an error, so each
        // key has one spelling apart from case.
        if (p.isEmpty()) {
            loc.error = status::InvalidParameter;
            return loc;
        }
    }
    if (root == Root::Users) {
        if (parts.isEmpty() || !validHiveName(parts.first())) {
            loc.error = status::InvalidParameter;
            return loc;
        }
        loc.file = standin::hiveFile(root, parts.takeFirst());
        loc.hiveMustExist = true;
    } else {
        loc.file = standin::hiveFile(root);
    }
    loc.path = parts.join(QLatin1Char('\\'));
    return loc;
}

// Declared ahead because freshHive builds its keys and values through these two.
Json& ensureKey(Json& doc, const QString& path);

Json encodeValue(const Value& v);

// A hive as a fresh Windows installation has it: the Internet Settings key of a user
// profile; the Program Files folders of the machine.
Json freshHive(Root root = Root::CurrentUser)
{
    Json doc = Json::object();
    doc["keys"] = Json::object();
    if (root == Root::LocalMachine) {
        Json& values = ensureKey(doc, QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"))["values"];
        values["ProgramFilesDir"] = encodeValue(Value::sz(QStringLiteral("C:\\Program Files")));
        values["ProgramW6432Dir"] = encodeValue(Value::sz(QStringLiteral("C:\\Program Files")));
        values["ProgramFilesDir (x86)"] = encodeValue(Value::sz(QStringLiteral("C:\\Program Files (x86)")));
        return doc;
    }
    ensureKey(doc, QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings"));
    return doc;
}

// On Success doc["keys"] is an object, which findKey, ensureKey and deleteTree rely on. Call it
// before any of them.
long loadHive(const Location& loc, Json& doc)
{
    switch (standin::readJsonFile(loc.file, doc)) {
    case standin::FileState::Missing:
        if (loc.hiveMustExist) return status::FileNotFound;
        // The fresh hive exists only in memory; its file appears with the first save, so merely
        // opening or querying keys writes nothing.
        doc = freshHive(loc.root);
        return status::Success;
    case standin::FileState::Corrupt:
        return status::BadDb;
    case standin::FileState::Ok:
        break;
    }
    if (!doc.is_object()) return status::BadDb;
    if (!doc.contains("keys")) doc["keys"] = Json::object();
    if (!doc["keys"].is_object()) return status::BadDb;
    return status::Success;
}

// TREVALUNE_STANDIN_KILL_AT_WRITE=N: the process kills itself just before its Nth write to
// a hive, so tests can stop it between any two registry writes.
void killAtWriteIfAsked()
{
    // Read once per process, and the count spans the hives together. With 3, two saves complete
    // and the third does not begin. loadUserHive writes without saveHive and is not counted.
    static const int killAt = qEnvironmentVariableIntValue("TREVALUNE_STANDIN_KILL_AT_WRITE");
    static int writes = 0;
    if (killAt > 0 && ++writes == killAt) ::raise(SIGKILL);
}

// Writes the whole hive, so each change is a load, an edit in memory and one save.
long saveHive(const Location& loc, const Json& doc)
{
    killAtWriteIfAsked();
    return standin::writeJsonFile(loc.file, doc) ? status::Success : status::IoFailed;
}

bool sameName(const std::string& a, const QString& b)
{
    return QString::fromStdString(a).compare(b, Qt::CaseInsensitive) == 0;
}

// The key object, or null. The hive's root key always exists (it may have no entry yet).
Json* findKey(Json& doc, const QString& path)
{
    // Keys form a flat map from full path to key object, not a tree; a parent has no entry of its
    // own unless something made one.
    Json& keys = doc["keys"];
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        if (sameName(it.key(), path)) return it->is_object() ? &it.value() : nullptr;
    }
    return nullptr;
}

// The root key passes without an entry, so after a true result findKey can still return null for
// an empty path.
bool keyExists(Json& doc, const QString& path) { return path.isEmpty() || findKey(doc, path); }

// A key's last-write time, in ms since the epoch.
void stampKey(Json& key) { key["last_write"] = QDateTime::currentMSecsSinceEpoch(); }

// Adds only the path it is given, not its parents; create calls it once for each level. The
// reference points into doc and is good only while doc keeps that entry.
Json& ensureKey(Json& doc, const QString& path)
{
    if (Json* k = findKey(doc, path)) return *k;
    Json& k = doc["keys"][path.toStdString()];
    k = Json::object();
    k["deny"] = 0;
    k["values"] = Json::object();
    stampKey(k);
    return k;
}

// Looks at the key's own mask only: a denial on "Software" is not inherited by "Software\X". A
// missing or malformed mask denies nothing.
quint32 deniedRights(Json& doc, const QString& path)
{
    const Json* k = findKey(doc, path);
    if (!k || !k->contains("deny") || !(*k)["deny"].is_number_unsigned()) return 0;
    return (*k)["deny"].get<quint32>();
}

const char* typeName(Type t)
{
    switch (t) {
    case Type::Sz: return "REG_SZ";
    case Type::ExpandSz: return "REG_EXPAND_SZ";
    case Type::Link: return "REG_LINK";
    case Type::Dword: return "REG_DWORD";
    case Type::Qword: return "REG_QWORD";
    }
    return "REG_SZ";
}

// Inverse of typeName, found by trying each type. A new type must be added to this list as well as
// to the switch, or its stored values fail to decode.
bool typeFromName(const std::string& name, Type& out)
{
    for (Type t : {Type::Sz, Type::ExpandSz, Type::Link, Type::Dword, Type::Qword}) {
        if (name == typeName(t)) {
            out = t;
            return true;
        }
    }
    return false;
}

// Returns false for anything encodeValue would not produce. The type is assigned before the data
// is checked, so out may be partly changed on failure and must not be used.
bool decodeValue(const Json& j, Value& out)
{
    if (!j.is_object() || !j.contains("type") || !j["type"].is_string() || !j.contains("data")) return false;
    if (!typeFromName(j["type"].get<std::string>(), out.type)) return false;
    const Json& data = j["data"];
    if (out.isNumber()) {
        // Negative numbers, fractions and numbers written as text are refused here.
        if (!data.is_number_unsigned()) return false;
        out.number = data.get<quint64>();
        // 4294967295 still fits a DWORD; 4294967296 is refused, not cut to 0.
        if (out.type == Type::Dword && out.number > 0xFFFFFFFFull) return false;
        out.text.clear();
    } else {
        if (!data.is_string()) return false;
        out.text = QString::fromStdString(data.get<std::string>());
        out.number = 0;
    }
    return true;
}

Json encodeValue(const Value& v)
{
    Json j = Json::object();
    j["type"] = typeName(v.type);
    if (v.isNumber()) j["data"] = v.number;
    else j["data"] = v.text.toStdString();
    return j;
}

}

QString statusText(long code)
{
    // Kept for a code that has no case below, which then reads as its number followed by
    // "(error)".
    const char* name = "error";
    switch (code) {
    case status::Success: name = "success"; break;
    case status::FileNotFound: name = "not found"; break;
    case status::AccessDenied: name = "access denied"; break;
    case status::InvalidHandle: name = "invalid handle"; break;
    case status::InvalidParameter: name = "invalid parameter"; break;
    case status::BadDb: name = "registry database is corrupt"; break;
    case status::IoFailed: name = "registry I/O failed"; break;
    case status::KeyDeleted: name = "key marked for deletion"; break;
    }
    return QStringLiteral("%1 (%2)").arg(code).arg(QLatin1String(name));
}

QString keyName(Root root, const QString& path)
{
    QString r;
    switch (root) {
    case Root::CurrentUser: r = QStringLiteral("HKEY_CURRENT_USER"); break;
    case Root::Users: r = QStringLiteral("HKEY_USERS"); break;
    case Root::LocalMachine: r = QStringLiteral("HKEY_LOCAL_MACHINE"); break;
    }
    return path.isEmpty() ? r : r + QLatin1Char('\\') + path;
}

// A Key holds no system handle, only root, path, rights and an open flag. Moving closes the
// source; without the self check, assigning a key to itself would close it.
Key& Key::operator=(Key&& other) noexcept
{
    if (this != &other) {
        m_root = other.m_root;
        m_path = std::move(other.m_path);
        m_access = other.m_access;
        m_open = other.m_open;
        other.m_open = false;
    }
    return *this;
}

// out is closed first, so it stays closed on any failure. Success stores no hive data: the other
// methods load the file again on each call.
long Key::open(Root root, const QString& path, quint32 accessMask, Key& out)
{
    out.close();
    const Location loc = locate(root, path);
    if (loc.error) return loc.error;
    Json doc;
    if (const long rc = loadHive(loc, doc)) return rc;
    if (!keyExists(doc, loc.path)) return status::FileNotFound;
    // One shared bit is enough to refuse: asking for 3 where 2 is denied gives 3 & 2 = 2, access
    // denied.
    if (deniedRights(doc, loc.path) & accessMask) return status::AccessDenied;
    out.m_root = root;
    // The path as given, not loc.path: under HKEY_USERS later calls pass it to locate again, which
    // needs the hive name at its front.
    out.m_path = path;
    out.m_access = accessMask;
    out.m_open = true;
    return status::Success;
}

// Makes the missing levels in memory and saves once at the end, so a denial halfway leaves the
// file unchanged. An existing key causes no write.
long Key::create(Root root, const QString& path, quint32 accessMask, Key& out)
{
    out.close();
    const Location loc = locate(root, path);
    if (loc.error) return loc.error;
    Json doc;
    const long rc = loadHive(loc, doc);
    if (rc == status::FileNotFound) return status::AccessDenied; // no new hives under HKEY_USERS
    if (rc) return rc;
    if (!keyExists(doc, loc.path)) {
        const QStringList parts = loc.path.split(QLatin1Char('\\'));
        // For "A\B\C" the levels tried are "A", "A\B" and "A\B\C".
        for (int i = 1; i <= parts.size(); ++i) {
            const QString sub = parts.mid(0, i).join(QLatin1Char('\\'));
            if (!keyExists(doc, sub)) {
                // The right is checked on the direct parent of each missing level; for the first
                // level that is the root key, with an empty path.
                if (deniedRights(doc, parts.mid(0, i - 1).join(QLatin1Char('\\'))) & access::CreateSubKey)
                    return status::AccessDenied;
                ensureKey(doc, sub);
            }
        }
        if (const long w = saveHive(loc, doc)) return w;
    }
    // Opening reads the saved file again and applies the key's denied rights, so create can still
    // return AccessDenied for a key that exists.
    return open(root, path, accessMask, out);
}

// With a flat map the subkeys are found by their path prefix. Only the top key's Delete right is
// checked, not those of its subkeys, and the top key needs an entry of its own.
long Key::deleteTree(Root root, const QString& path)
{
    const Location loc = locate(root, path);
    if (loc.error) return loc.error;
    if (loc.path.isEmpty()) return status::InvalidParameter;
    Json doc;
    if (const long rc = loadHive(loc, doc)) return rc;
    if (!findKey(doc, loc.path)) return status::FileNotFound;
    if (deniedRights(doc, loc.path) & access::Delete) return status::AccessDenied;
    Json& keys = doc["keys"];
    // The closing backslash spares siblings: deleting "A\B" takes "A\B\C" but leaves "A\BC".
    const QString prefix = loc.path + QLatin1Char('\\');
    Json kept = Json::object();
    for (auto it = keys.begin(); it != keys.end(); ++it) {
        const QString name = QString::fromStdString(it.key());
        if (name.compare(loc.path, Qt::CaseInsensitive) == 0 || name.startsWith(prefix, Qt::CaseInsensitive)) continue;
        kept[it.key()] = it.value();
    }
    keys = std::move(kept);
    return saveHive(loc, doc);
}

// Works on the hive as it is now, so changes by other processes are seen. Rights are those granted
// at open; a denial added since is not checked.
long Key::query(const QString& name, Value& out) const
{
    if (!m_open) return status::InvalidHandle;
    if (!(m_access & access::QueryValue)) return status::AccessDenied;
    const Location loc = locate(m_root, m_path);
    if (loc.error) return loc.error;
    Json doc;
    // The key was there when it was opened, so a hive file now missing is reported as a deleted
    // key, not as a missing value.
    if (const long rc = loadHive(loc, doc)) return rc == status::FileNotFound ? status::KeyDeleted : rc;
    if (!keyExists(doc, loc.path)) return status::KeyDeleted;
    const Json* key = findKey(doc, loc.path);
    // Covers the root key without an entry too: it exists but has no values.
    if (!key || !key->contains("values") || !(*key)["values"].is_object()) return status::FileNotFound;
    const Json& values = (*key)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (sameName(it.key(), name)) return decodeValue(it.value(), out) ? status::Success : status::BadDb;
    }
    return status::FileNotFound;
}

long Key::set(const QString& name, const Value& value)
{
    if (!m_open) return status::InvalidHandle;
    if (!(m_access & access::SetValue)) return status::AccessDenied;
    // decodeValue refuses a larger DWORD, so storing one would make the value read back as
    // corrupt.
    if (value.type == Type::Dword && value.number > 0xFFFFFFFFull) return status::InvalidParameter;
    const Location loc = locate(m_root, m_path);
    if (loc.error) return loc.error;
    Json doc;
    if (const long rc = loadHive(loc, doc)) return rc == status::FileNotFound ? status::KeyDeleted : rc;
    if (!keyExists(doc, loc.path)) return status::KeyDeleted;
    // keyExists has passed, so this normally just finds the key; it creates an entry for a root
    // key that had none.
    Json& key = ensureKey(doc, loc.path);
    if (!key.contains("values") || !key["values"].is_object()) key["values"] = Json::object();
    Json& values = key["values"];
    // An existing value keeps its spelling: setting "proxyserver" where "ProxyServer" is stored
    // overwrites that one. Writing under the new spelling would leave two entries for one name.
    std::string stored = name.toStdString();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (sameName(it.key(), name)) {
            stored = it.key();
            break;
        }
    }
    values[stored] = encodeValue(value);
    stampKey(key);
    return saveHive(loc, doc);
}

long Key::remove(const QString& name)
{
    if (!m_open) return status::InvalidHandle;
    if (!(m_access & access::SetValue)) return status::AccessDenied;
    const Location loc = locate(m_root, m_path);
    if (loc.error) return loc.error;
    Json doc;
    if (const long rc = loadHive(loc, doc)) return rc == status::FileNotFound ? status::KeyDeleted : rc;
    if (!keyExists(doc, loc.path)) return status::KeyDeleted;
    Json* key = findKey(doc, loc.path);
    if (!key || !key->contains("values") || !(*key)["values"].is_object()) return status::FileNotFound;
    Json& values = (*key)["values"];
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (sameName(it.key(), name)) {
            values.erase(it);
            stampKey(*key);
            return saveHive(loc, doc);
        }
    }
    // Nothing matched: the hive is not saved and the key's last-write time stays as it was.
    return status::FileNotFound;
}

long Key::lastWriteTime(QDateTime& out) const
{
    // Cleared first, so a failure leaves an invalid time. Success can leave one too, when the key
    // has no stamp or is a root key without an entry.
    out = QDateTime();
    if (!m_open) return status::InvalidHandle;
    if (!(m_access & access::QueryValue)) return status::AccessDenied;
    const Location loc = locate(m_root, m_path);
    if (loc.error) return loc.error;
    Json doc;
    if (const long rc = loadHive(loc, doc)) return rc == status::FileNotFound ? status::KeyDeleted : rc;
    const Json* key = findKey(doc, loc.path);
    if (!key) return loc.path.isEmpty() ? status::Success : status::KeyDeleted;
    auto it = key->find("last_write");
    if (it != key->end() && it->is_number_integer()) out = QDateTime::fromMSecsSinceEpoch(it->get<qint64>(), Qt::UTC);
    return status::Success;
}

}

namespace platform::standin {

// hiveName matters only for Users, which has one file per hive. It goes into the path unchecked,
// so callers validate it first.
QString hiveFile(registry::Root root, const QString& hiveName)
{
    switch (root) {
    case registry::Root::CurrentUser: return filePath(QStringLiteral("registry/HKEY_CURRENT_USER.json"));
    case registry::Root::LocalMachine: return filePath(QStringLiteral("registry/HKEY_LOCAL_MACHINE.json"));
    case registry::Root::Users: break;
    }
    return filePath(QStringLiteral("registry/HKEY_USERS/") + hiveName + QStringLiteral(".json"));
}

// Creating the file is what loads the hive, since loadHive refuses a missing one under HKEY_USERS.
// Any file already there counts as loaded and is not overwritten.
bool loadUserHive(const QString& sid)
{
    if (!registry::validHiveName(sid)) return false;
    Json doc;
    if (readJsonFile(hiveFile(registry::Root::Users, sid), doc) != FileState::Missing) return true;
    doc = registry::freshHive();
    return writeJsonFile(hiveFile(registry::Root::Users, sid), doc);
}

// Deletes the hive with its contents; one that is not there counts as unloaded. Keys still open in
// it report KeyDeleted on their next use.
bool unloadUserHive(const QString& sid)
{
    if (!registry::validHiveName(sid)) return false;
    QFile f(hiveFile(registry::Root::Users, sid));
    return !f.exists() || f.remove();
}

// Replaces the key's whole mask, so 0 lifts the denial. The key must exist, and its last-write
// time is not touched. Keys already open keep the rights they were granted, as only open and the
// tree operations read the mask.
bool setKeyDenied(registry::Root root, const QString& path, quint32 deniedAccess)
{
    const registry::Location loc = registry::locate(root, path);
    if (loc.error) return false;
    Json doc;
    if (registry::loadHive(loc, doc)) return false;
    if (!registry::keyExists(doc, loc.path)) return false;
    registry::ensureKey(doc, loc.path)["deny"] = deniedAccess;
    return registry::saveHive(loc, doc) == registry::status::Success;
}

}
