#pragma once
// Text form of a JSON value, as the configuration and manifest readers take it.
#include <QString>
#include <optional>

#include "core/json.h"

// A string gives its content, null the empty text, anything else its compact JSON text.
inline QString jsonTextForm(const Json& value)
{
    if (value.is_string()) return QString::fromStdString(value.get_ref<const std::string&>());
    if (value.is_null()) return {};
    return QString::fromStdString(value.dump());
}

// The text form of obj[key]; nullopt when obj is not an object or the key is missing or null.
inline std::optional<QString> jsonMemberText(const Json& obj, const char* key)
{
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return jsonTextForm(*it);
}

// True when obj[key] is the string text.
inline bool jsonMemberIs(const Json& obj, const char* key, const char* text)
{
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}
