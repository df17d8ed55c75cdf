#pragma once
// Ordered header list of a request or an answer; names compare without regard to case.
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

class HttpHeaders {
public:
    using Entry = QPair<QByteArray, QByteArray>;

    HttpHeaders() = default;
    HttpHeaders(std::initializer_list<Entry> entries) : m_entries(entries) {}

    // The first value of the header, or none.
    std::optional<QByteArray> find(const QByteArray& name) const;
    // The first value of the header as UTF-8 text, or the fallback.
    QString value(const QByteArray& name, const QString& fallback = {}) const;
    bool contains(const QByteArray& name) const { return find(name).has_value(); }

    // Replaces every header of that name with one entry, kept at the first one's place.
    void set(const QByteArray& name, const QByteArray& value);
    void set(const QByteArray& name, const QString& value) { set(name, value.toUtf8()); }
    void set(const QByteArray& name, const char* value) { set(name, QByteArray(value)); }
    // Adds one more entry, keeping those already present.
    void add(const QByteArray& name, const QByteArray& value) { m_entries.append({name, value}); }
    void remove(const QByteArray& name);

    const QList<Entry>& entries() const { return m_entries; }
    bool isEmpty() const { return m_entries.isEmpty(); }
    qsizetype size() const { return m_entries.size(); }

private:
    QList<Entry> m_entries;
};
