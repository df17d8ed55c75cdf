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

// Limits of the one JSON reader. Nothing the client reads nests deeper than a few dozen
// levels; a deeper document would overflow the stack when the parsed value is copied.
inline constexpr int kJsonMaxDepth = 100;
// The largest text read by default: above the biggest engine bundle the backend sends.
inline constexpr qsizetype kJsonMaxBytes = 16 * 1024 * 1024;

namespace json_detail {
[[noreturn]] inline void refuse(std::size_t at, const std::string& why)
{
    throw Json::parse_error::create(101, at, why, nullptr);
}
}

// Parses text; throws Json::parse_error on bad input, on more than kJsonMaxDepth levels of
// arrays and objects, and on more than `maxBytes` bytes of text.
inline Json parseJson(const char* begin, const char* end, qsizetype maxBytes = kJsonMaxBytes)
{
    if (end - begin > maxBytes) json_detail::refuse(0, "the text is larger than " + std::to_string(maxBytes) + " bytes");
    const Json::parser_callback_t depthLimit = [](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) && depth >= kJsonMaxDepth)
            json_detail::refuse(0, "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
        return true;
    };
    return Json::parse(begin, end, depthLimit);
}
inline Json parseJson(const QByteArray& bytes, qsizetype maxBytes = kJsonMaxBytes)
{
    return parseJson(bytes.constData(), bytes.constData() + bytes.size(), maxBytes);
}
inline Json parseJson(const std::string& text, qsizetype maxBytes = kJsonMaxBytes)
{
    return parseJson(text.data(), text.data() + text.size(), maxBytes);
}
inline Json parseJson(const QString& text, qsizetype maxBytes = kJsonMaxBytes)
{
    // Every character is at least one byte of UTF-8: no conversion of an oversized text.
    if (text.size() > maxBytes) json_detail::refuse(0, "the text is larger than " + std::to_string(maxBytes) + " bytes");
    return parseJson(text.toUtf8(), maxBytes);
}

// The text of a string member, or the fallback when it is missing or not a string.
inline QString jsonString(const Json& obj, const char* key, const QString& fallback = {})
{
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return fallback;
    return QString::fromStdString(it->get<std::string>());
}
