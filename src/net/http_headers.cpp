#include "net/http_headers.h"

namespace {
bool sameName(const QByteArray& a, const QByteArray& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }
}

std::optional<QByteArray> HttpHeaders::find(const QByteArray& name) const
{
    for (const auto& e : m_entries)
        if (sameName(e.first, name)) return e.second;
    return std::nullopt;
}

QString HttpHeaders::value(const QByteArray& name, const QString& fallback) const
{
    const auto v = find(name);
    return v ? QString::fromUtf8(*v) : fallback;
}

void HttpHeaders::set(const QByteArray& name, const QByteArray& value)
{
    bool placed = false;
    for (qsizetype i = 0; i < m_entries.size();) {
        if (sameName(m_entries[i].first, name)) {
            if (!placed) {
                m_entries[i] = {name, value};
                placed = true;
                ++i;
            } else {
                m_entries.removeAt(i);
            }
        } else {
            ++i;
        }
    }
    if (!placed) m_entries.append({name, value});
}

void HttpHeaders::remove(const QByteArray& name)
{
    m_entries.removeIf([&](const Entry& e) { return sameName(e.first, name); });
}
