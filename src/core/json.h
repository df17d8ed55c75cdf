#pragma once
// The one JSON type of the code: keeps key order and tells integers from reals.
#include <nlohmann/json.hpp>
#include <QByteArray>
#include <QString>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

namespace json_detail {
// The document builder of the key-ordered type. Its objects are vectors of members with a
// constant key, which a vector cannot move: the library's own builder, adding each member in
// place, copies the members so far with all they hold whenever an object grows (the
// "outbounds" of 10,000 nodes again when the next member of the configuration comes). This
// one gathers an object's members apart and makes the object at its end, in one piece; the
// result is the same (a repeated key keeps its first place and takes the last value).
template <class J> class OrderedBuilder {
public:
    using number_integer_t = typename J::number_integer_t;
    using number_unsigned_t = typename J::number_unsigned_t;
    using number_float_t = typename J::number_float_t;
    using string_t = typename J::string_t;
    using binary_t = typename J::binary_t;

    explicit OrderedBuilder(J& result) : m_root(result) {}

    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(number_integer_t v) { return put(J(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(J(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(J(v)); }
    bool string(string_t& v) { return put(J(v)); }
    bool binary(binary_t& v) { return put(J(std::move(v))); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool key(string_t& k)
    {
        Level& level = m_levels[m_open - 1];
        for (std::size_t i = 0; i < level.members.size(); ++i) {
            if (level.members[i].first == k) {
                level.slot = i;
                return true;
            }
        }
        level.members.emplace_back(k, J());
        level.slot = level.members.size() - 1;
        return true;
    }
    bool end_object()
    {
        Level& level = m_levels[m_open - 1];
        J object(J::value_t::object);
        auto& members = object.template get_ref<typename J::object_t&>();
        members.reserve(level.members.size());
        for (auto& member : level.members) members.emplace_back(std::move(member.first), std::move(member.second));
        level.members.clear();
        --m_open;
        return put(std::move(object));
    }
    bool end_array()
    {
        J array = std::move(m_levels[m_open - 1].array);
        --m_open;
        return put(std::move(array));
    }
    template <class Exception> bool parse_error(std::size_t, const std::string&, const Exception& e) { throw e; }

private:
    struct Level {
        bool object = false;
        std::vector<std::pair<string_t, J>> members; // objects; kept for the next object at this depth
        std::size_t slot = 0;                         // objects: the member the next value is for
        J array;                                      // arrays
    };

    bool open(bool object)
    {
        if (m_open >= std::size_t(kJsonMaxDepth)) refuse(0, "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
        if (m_open == m_levels.size()) m_levels.emplace_back();
        Level& level = m_levels[m_open++];
        level.object = object;
        if (!object) level.array = J(J::value_t::array);
        return true;
    }
    bool put(J&& value)
    {
        if (m_open == 0) {
            m_root = std::move(value);
            return true;
        }
        Level& level = m_levels[m_open - 1];
        if (level.object) level.members[level.slot].second = std::move(value);
        else level.array.template get_ref<typename J::array_t&>().push_back(std::move(value));
        return true;
    }

    J& m_root;
    std::vector<Level> m_levels;
    std::size_t m_open = 0;
};

// The builder parseJsonAs uses: the key-ordered type gathers each object's members first.
template <class J>
using DocumentBuilder = std::conditional_t<std::is_same_v<typename J::object_t, Json::object_t>, OrderedBuilder<J>, DepthLimitedBuilder<J>>;
}

// Parses text; throws Json::parse_error on bad input, on more than kJsonMaxDepth levels of
// arrays and objects, and on more than `maxBytes` bytes of text.
// parseJsonAs<UnorderedJson> reads into the type without key order, under the same limits.
template <class J = Json> J parseJsonAs(const char* begin, const char* end, qsizetype maxBytes = kJsonMaxBytes)
{
    if (end - begin > maxBytes) json_detail::refuse(0, "the text is larger than " + std::to_string(maxBytes) + " bytes");
    J result;
    json_detail::DocumentBuilder<J> builder(result);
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
