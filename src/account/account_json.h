#pragma once
// Reading the backend's account answers: "absent" is a missing key or JSON null; a value
// "as text" is its JSON text form (numbers and booleans included). A number key holding
// something other than a number is a format error.
#include <QString>
#include <optional>

#include "core/json.h"
#include "core/server_time.h"

namespace accountJson {

inline bool isAbsent(const Json& obj, const char* key)
{
    if (!obj.is_object()) return true;
    const auto it = obj.find(key);
    return it == obj.end() || it->is_null();
}

// The value's text form, or none when absent.
inline std::optional<QString> asText(const Json& obj, const char* key)
{
    if (isAbsent(obj, key)) return std::nullopt;
    const Json& v = obj.at(key);
    if (v.is_string()) return toQString(v.get<std::string>());
    return toQString(v.dump());
}

// As text, with empty text counted as absent.
inline std::optional<QString> asNonEmptyText(const Json& obj, const char* key)
{
    auto t = asText(obj, key);
    if (t && t->isEmpty()) return std::nullopt;
    return t;
}

inline QString asTextOr(const Json& obj, const char* key, const QString& fallback)
{
    return asText(obj, key).value_or(fallback);
}

// A number truncated toward zero; none when absent; FormatError for another type.
inline std::optional<qint64> asInt(const Json& obj, const char* key)
{
    if (isAbsent(obj, key)) return std::nullopt;
    const Json& v = obj.at(key);
    if (v.is_number_integer()) return v.get<qint64>();
    if (v.is_number_float()) return qint64(v.get<double>());
    throw FormatError(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(key)), toQString(v.dump()));
}

inline std::optional<double> asReal(const Json& obj, const char* key)
{
    if (isAbsent(obj, key)) return std::nullopt;
    const Json& v = obj.at(key);
    if (v.is_number()) return v.get<double>();
    throw FormatError(QStringLiteral("\"%1\" is not a number").arg(QLatin1String(key)), toQString(v.dump()));
}

// True only when the value is exactly true.
inline bool isTrue(const Json& obj, const char* key)
{
    if (!obj.is_object()) return false;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

inline bool isFalse(const Json& obj, const char* key)
{
    if (!obj.is_object()) return false;
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && !it->get<bool>();
}

}
