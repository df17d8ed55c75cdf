#pragma once
// The one JSON type of the code: keeps key order and tells integers from reals.
#include <nlohmann/json.hpp>
#include <QByteArray>
#include <QString>

using Json = nlohmann::ordered_json;

inline QString toQString(const std::string& s) { return QString::fromStdString(s); }
inline std::string toStd(const QString& s) { return s.toStdString(); }

// Compact text, as the wire and the store expect it.
inline QString jsonText(const Json& j) { return QString::fromStdString(j.dump()); }
inline QByteArray jsonBytes(const Json& j) { return QByteArray::fromStdString(j.dump()); }

// Parses text; throws Json::parse_error on bad input.
inline Json parseJson(const QString& text) { return Json::parse(text.toStdString()); }
inline Json parseJson(const QByteArray& bytes) { return Json::parse(bytes.constData(), bytes.constData() + bytes.size()); }

// The text of a string member, or the fallback when it is missing or not a string.
inline QString jsonString(const Json& obj, const char* key, const QString& fallback = {})
{
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}
