#pragma once
// The Windows registry as the client uses it: keys under three roots, typed values, Win32
// status codes. On this machine the hives live in files under platform::standInRoot().
#include <QDateTime>
#include <QString>
#include <QtGlobal>

namespace platform::registry {

enum class Root { CurrentUser, Users, LocalMachine };

// Value types, numbered as the registry numbers them.
enum class Type : quint32 { Sz = 1, ExpandSz = 2, Link = 6, Dword = 4, Qword = 11 };

struct Value {
    Type type = Type::Sz;
    quint64 number = 0; // DWORD and QWORD
    QString text;       // SZ, EXPAND_SZ and LINK

    static Value dword(quint32 n) { return {Type::Dword, n, {}}; }
    static Value qword(quint64 n) { return {Type::Qword, n, {}}; }
    static Value sz(const QString& s) { return {Type::Sz, 0, s}; }
    static Value expandSz(const QString& s) { return {Type::ExpandSz, 0, s}; }
    static Value link(const QString& s) { return {Type::Link, 0, s}; }
    bool isNumber() const { return type == Type::Dword || type == Type::Qword; }
    bool isString() const { return !isNumber(); }
    bool operator==(const Value&) const = default;
};

// Access rights, with the registry's bit values.
namespace access {
constexpr quint32 QueryValue = 0x0001;
constexpr quint32 SetValue = 0x0002;
constexpr quint32 CreateSubKey = 0x0004;
constexpr quint32 EnumerateSubKeys = 0x0008;
constexpr quint32 Notify = 0x0010;
constexpr quint32 Delete = 0x00010000;
constexpr quint32 ReadControl = 0x00020000;
constexpr quint32 WriteDac = 0x00040000;
constexpr quint32 WriteOwner = 0x00080000;
constexpr quint32 Read = ReadControl | QueryValue | EnumerateSubKeys | Notify; // KEY_READ
constexpr quint32 AllAccess = 0x000F003F;                                    // KEY_ALL_ACCESS
}

// Status codes (Win32 error numbers).
namespace status {
constexpr long Success = 0;
constexpr long FileNotFound = 2;
constexpr long AccessDenied = 5;
constexpr long InvalidHandle = 6;
constexpr long InvalidParameter = 87;
constexpr long BadDb = 1009;    // the hive cannot be read
constexpr long IoFailed = 1016; // the hive cannot be written
constexpr long KeyDeleted = 1018;
}

// "2 (not found)": a status for messages.
QString statusText(long code);
// "HKEY_USERS\S-1-...\Software\...": a key's full name for messages.
QString keyName(Root root, const QString& path);

// An open key. For Root::Users the path starts with the hive's name (a SID).
class Key {
public:
    Key() = default;
    ~Key() { close(); }
    Key(Key&& other) noexcept { *this = std::move(other); }
    Key& operator=(Key&& other) noexcept;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    // Opens an existing key with the given rights; never creates it.
    static long open(Root root, const QString& path, quint32 access, Key& out);
    // Opens the key, creating it and its missing parents first.
    static long create(Root root, const QString& path, quint32 access, Key& out);
    // Deletes the key with everything below it.
    static long deleteTree(Root root, const QString& path);

    bool isOpen() const { return m_open; }
    void close() { m_open = false; }

    // FileNotFound when the value is missing.
    long query(const QString& name, Value& out) const;
    long set(const QString& name, const Value& value);
    // FileNotFound when the value is missing.
    long remove(const QString& name);
    // When the key or one of its values last changed (UTC); null when the store kept none.
    long lastWriteTime(QDateTime& out) const;

private:
    Root m_root = Root::CurrentUser;
    QString m_path;
    quint32 m_access = 0;
    bool m_open = false;
};

}
