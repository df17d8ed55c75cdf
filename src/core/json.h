#pragma once
// The one JSON type of the code: keeps key order and tells integers from reals.
#include <nlohmann/json.hpp>
#include <QByteArray>
#include <QString>

using Json = nlohmann::ordered_json;
// Without key order, for the few documents keyed by thousands of names (the engine's map of
// outbounds): the ordered type looks a key up by a linear search, so building an object of
// n keys costs n * n / 2 comparisons.
using UnorderedJson = nlohmann::json;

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

// The library's own document builder with a limit on nesting. (Its callback parser can
// limit nesting too, but pays for a call and a check at every value of a document.)
template <class J> class DepthLimitedBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
    using Base = nlohmann::detail::json_sax_dom_parser<J>;

public:
    explicit DepthLimitedBuilder(J& result) : Base(result, true) {}
    bool start_object(std::size_t length)
    {
        enter();
        return Base::start_object(length);
    }
    bool end_object()
    {
        --m_depth;
        return Base::end_object();
    }
    bool start_array(std::size_t length)
    {
        enter();
        return Base::start_array(length);
    }
    bool end_array()
    {
        --m_depth;
        return Base::end_array();
    }

private:
    void enter()
    {
        if (m_depth >= kJsonMaxDepth) refuse(0, "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
        ++m_depth;
    }
    int m_depth = 0;
};
}

// Parses text; throws Json::parse_error on bad input, on more than kJsonMaxDepth levels of
// arrays and objects, and on more than `maxBytes` bytes of text.
// parseJsonAs<UnorderedJson> reads into the type without key order, under the same limits.
template <class J = Json> J parseJsonAs(const char* begin, const char* end, qsizetype maxBytes = kJsonMaxBytes)
{
    if (end - begin > maxBytes) json_detail::refuse(0, "the text is larger than " + std::to_string(maxBytes) + " bytes");
    J result;
    json_detail::DepthLimitedBuilder<J> builder(result);
    J::sax_parse(begin, end, &builder);
    return result;
}
inline Json parseJson(const char* begin, const char* end, qsizetype maxBytes = kJsonMaxBytes)
{
    return parseJsonAs<Json>(begin, end, maxBytes);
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
