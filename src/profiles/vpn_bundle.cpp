/*
 * Decodes a subscription answer into a list of engine configurations while putting off work on
 * those that may never be used. One streaming parse builds the document but leaves null in place
 * of later variants' object or array configurations and notes their byte spans. The variants are
 * then walked beside those spans: the first one kept gets its text at once, while a later one with
 * a span takes a copy of its raw bytes, which are encoded when its text is first read. JSON that
 * is not a usable "bundle-1" is wrapped whole as a single legacy variant.
 */
#include "profiles/vpn_bundle.h"

#include <QDebug>
#include <iterator>
#include <vector>

#include "core/json.h"
#include "core/json_memo.h"
#include "core/json_text.h"

namespace {

void bundleLog(const QString& line)
{
    qDebug().noquote() << line;
}

// Where in the answer a configuration's value lies, in bytes.
struct Span {
    qsizetype begin = 0;
    qsizetype end = 0;
};

// A character iterator over the answer that tells how far the reader has read.
class ReadCursor {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    ReadCursor(const char* at, const char** readUpTo) : m_at(at), m_readUpTo(readUpTo) {}
    reference operator*() const { return *m_at; }
    // The parser works on its own copies of the iterator, so the position is published through the
    // shared pointer, where AnswerReader can see it. It is one past the last character read.
    ReadCursor& operator++()
    {
        *m_readUpTo = ++m_at;
        return *this;
    }
    bool operator==(const ReadCursor& other) const { return m_at == other.m_at; }

private:
    const char* m_at;
    const char** m_readUpTo;
};

// Decodes an answer as parseJson does (same errors and limits), except the object or array
// "config" of every variant after the first: that one is checked by the parser but not
// built; the document holds null in its place and its span is noted.
class AnswerReader {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    AnswerReader(Json& root, const char* text, const char* const* readUpTo)
        : m_builder(root), m_text(text), m_readUpTo(readUpTo)
    {
    }

    // The spans of the configurations left undecoded, by the variant's index.
    const std::vector<std::optional<Span>>& skipped() const { return m_skipped; }

    // While a value is being skipped, these callbacks only return true, which keeps the parser
    // going. Otherwise the comma expression counts the value first and then returns the builder's
    // answer.
    bool null() { return m_skipDepth > 0 || (element(), m_builder.null()); }
    bool boolean(bool v) { return m_skipDepth > 0 || (element(), m_builder.boolean(v)); }
    bool number_integer(number_integer_t v) { return m_skipDepth > 0 || (element(), m_builder.number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return m_skipDepth > 0 || (element(), m_builder.number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) { return m_skipDepth > 0 || (element(), m_builder.number_float(v, s)); }
    bool string(string_t& v) { return m_skipDepth > 0 || (element(), m_builder.string(v)); }
    bool binary(binary_t& v) { return m_skipDepth > 0 || (element(), m_builder.binary(v)); }
    bool start_object(std::size_t length) { return open(true, length); }
    bool start_array(std::size_t length) { return open(false, length); }
    bool end_object() { return close(true); }
    bool end_array() { return close(false); }
    bool key(string_t& k)
    {
        // A skipped object has no frame, so the back frame is still the variant. Without this
        // return, a nested "config" key would be taken for the variant's own member and the
        // builder would receive a key out of place.
        if (m_skipDepth > 0) return true;
        Frame& frame = m_frames.back();
        if (m_frames.size() == 1) {
            frame.variants = k == "variants";
            // A repeated member replaces the earlier one.
            if (frame.variants) m_skipped.clear();
        } else if (inVariant()) {
            // Recomputed at each key of the variant, so the flag holds only for the value that
            // follows "config".
            frame.config = k == "config";
            // A repeated "config" drops the earlier span. If the second value is a text, it is
            // built normally and no stale span hides it.
            if (frame.config) noteSkipped(variantIndex(), std::nullopt);
        }
        return m_builder.key(k);
    }
    template<class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& e)
    {
        // Thrown as its own type, so a syntax error leaves sax_parse as an exception; readAnswer
        // does not look at the returned bool.
        throw e;
    }

private:
    // One frame exists for each container being built. Containers inside a skipped value are
    // counted in m_skipDepth alone.
    struct Frame {
        bool object = false;
        std::size_t values = 0; // arrays: the values so far
        bool variants = false;  // the root: the current member is "variants"
        bool config = false;    // a variant: the current member is "config"
    };

    // A value of the array of variants, counted.
    void element()
    {
        // This counts for whichever array is innermost. It runs before a container's own frame is
        // pushed, so an open variant is already included in the count.
        if (!m_frames.empty() && !m_frames.back().object) ++m_frames.back().values;
    }
    // Inside an object of the root's array "variants".
    bool inVariant() const
    {
        // The size must be exactly 3 (root, array, variant), so a "config" deeper inside a variant
        // is not matched.
        return m_frames.size() == 3 && m_frames[0].object && m_frames[0].variants && !m_frames[1].object && m_frames[2].object;
    }
    // Valid only inside a variant: while the second one is open, values is 2 and the index is 1.
    std::size_t variantIndex() const { return m_frames[1].values - 1; }
    void noteSkipped(std::size_t index, std::optional<Span> span)
    {
        // Grows only as far as the index needed, so the vector can be shorter than the array of
        // variants and readers must check the bounds.
        if (m_skipped.size() <= index) m_skipped.resize(index + 1);
        m_skipped[index] = span;
    }
    void enter() const
    {
        // Skipped levels count too, so the depth limit is the same whether or not a value is
        // built. With 3 frames and a skip depth of 2, the container being opened would be level 6.
        if (m_frames.size() + std::size_t(m_skipDepth) >= std::size_t(kJsonMaxDepth))
            json_detail::refuse(0, "nested deeper than " + std::to_string(kJsonMaxDepth) + " levels");
    }
    bool open(bool object, std::size_t length)
    {
        enter();
        if (m_skipDepth > 0) {
            ++m_skipDepth;
            return true;
        }
        element();
        // Only objects and arrays come through here; a text "config" goes to string() and is
        // always built. Index 0 is left out so that the first variant is decoded right away.
        if (inVariant() && m_frames.back().config && variantIndex() > 0) {
            // The value's first character was the last one read.
            m_skipBegin = *m_readUpTo - 1 - m_text;
            // Depth 1 stands for the container just opened. The null keeps the "config" member in
            // the document, which parseSubscriptionResponse relies on when it dereferences it.
            m_skipDepth = 1;
            return m_builder.null();
        }
        m_frames.push_back(Frame{object});
        return object ? m_builder.start_object(length) : m_builder.start_array(length);
    }
    bool close(bool object)
    {
        if (m_skipDepth > 0) {
            // The end is exclusive. For "[1]" starting at byte 40, opening sees offset 41 and
            // stores 40, and closing sees offset 43, so the span is 40 to 43. No frame was pushed
            // or popped meanwhile, so variantIndex still names the same variant.
            if (--m_skipDepth == 0) noteSkipped(variantIndex(), Span{m_skipBegin, *m_readUpTo - m_text});
            return true;
        }
        m_frames.pop_back();
        return object ? m_builder.end_object() : m_builder.end_array();
    }

    json_detail::OrderedBuilder<Json> m_builder;
    const char* m_text;
    const char* const* m_readUpTo;
    std::vector<Frame> m_frames;
    int m_skipDepth = 0;
    qsizetype m_skipBegin = 0;
    std::vector<std::optional<Span>> m_skipped;
};

// The answer decoded; the configurations of the variants after the first as spans of bytes.
Json readAnswer(const QByteArray& bytes, std::vector<std::optional<Span>>& skipped)
{
    if (bytes.size() > kJsonMaxBytes)
        json_detail::refuse(0, "the text is larger than " + std::to_string(kJsonMaxBytes) + " bytes");
    const char* const begin = bytes.constData();
    const char* readUpTo = begin;
    Json root;
    AnswerReader reader(root, begin, &readUpTo);
    Json::sax_parse(ReadCursor(begin, &readUpTo), ReadCursor(begin + bytes.size(), &readUpTo), &reader);
    skipped = reader.skipped();
    return root;
}

}

// Nothing is parsed here, so bytes that are not valid JSON would throw only at the first text()
// call.
VariantConfig VariantConfig::encodedOnRead(QByteArray json)
{
    VariantConfig config;
    config.m_later = std::make_shared<Later>();
    config.m_later->json = std::move(json);
    return config;
}

const QString& VariantConfig::text() const
{
    if (!m_later) return m_text;
    if (!m_later->encoded) {
        // The flag is set last: if parsing throws, the bytes are still there and the next call
        // tries again. On success they are released, and all copies sharing this state see the
        // text.
        m_later->text = jsonText(parseJson(m_later->json));
        m_later->json = QByteArray();
        m_later->encoded = true;
    }
    return m_later->text;
}

QStringList VpnBundle::variantIds() const
{
    QStringList ids;
    for (const VpnVariant& v : variants) ids << v.id;
    return ids;
}

std::optional<VpnEngineKind> vpnEngineFromSpelling(const QString& spelling)
{
    if (spelling == QLatin1String("singbox") || spelling == QLatin1String("sing-box")) return VpnEngineKind::singbox;
    if (spelling == QLatin1String("xray") || spelling == QLatin1String("xray-core")) return VpnEngineKind::xray;
    return std::nullopt;
}

VpnBundle wrapLegacyBundle(const QString& text, VpnProfile profile)
{
    VpnBundle b;
    b.schema = QStringLiteral("legacy");
    b.profile = vpnProfileMode(profile);
    // The answer's text is stored as received, without being re-encoded.
    b.variants << VpnVariant{QStringLiteral("legacy"), vpnProfileEngine(profile), text};
    return b;
}

VpnBundle parseSubscriptionResponse(const QString& text, VpnProfile profile)
{
    // Every character is at least one byte of UTF-8: no conversion of an oversized text.
    if (text.size() > kJsonMaxBytes)
        json_detail::refuse(0, "the text is larger than " + std::to_string(kJsonMaxBytes) + " bytes");
    // The spans are offsets into this buffer, so it must stay unchanged until the loop below is
    // done.
    const QByteArray bytes = text.toUtf8();
    std::vector<std::optional<Span>> skipped;
    Json root = readAnswer(bytes, skipped);
    if (!root.is_object()) return wrapLegacyBundle(text, profile);

    auto schema = root.find("schema");
    // An answer without a schema is taken as the bare form without logging; only an unknown schema
    // is logged.
    if (schema == root.end() || schema->is_null()) return wrapLegacyBundle(text, profile);
    if (!(schema->is_string() && schema->get_ref<const std::string&>() == "bundle-1")) {
        bundleLog(QStringLiteral("VpnBundle: unknown schema \"") + jsonTextForm(*schema)
                  + QStringLiteral("\" — falling back to legacy"));
        return wrapLegacyBundle(text, profile);
    }

    auto variants = root.find("variants");
    if (variants == root.end() || !variants->is_array() || variants->empty()) {
        bundleLog(QStringLiteral("VpnBundle: bundle-1 with missing/empty variants — falling back to legacy"));
        return wrapLegacyBundle(text, profile);
    }

    QList<VpnVariant> kept;
    std::size_t index = 0;
    for (Json& element : *variants) {
        const std::optional<Span> later = index < skipped.size() ? skipped[index] : std::nullopt;
        ++index;
        // Call only when later holds a span.
        const auto decodeLater = [&] { return parseJson(bytes.constData() + later->begin, bytes.constData() + later->end); };
        if (!element.is_object()) {
            bundleLog(QStringLiteral("VpnBundle: skipping malformed variant ") + jsonTextForm(element));
            continue;
        }
        const auto id = jsonMemberText(element, "id");
        const auto engine = jsonMemberText(element, "engine");
        auto config = element.find("config");
        // A null "config" normally means a missing configuration, but with a span it is the
        // placeholder left by AnswerReader.
        if (!id || id->isEmpty() || !engine || config == element.end() || (config->is_null() && !later)) {
            // Puts the real value back in place of the placeholder, so the log line shows the
            // variant as it was received.
            if (later) *config = decodeLater();
            bundleLog(QStringLiteral("VpnBundle: skipping malformed variant ") + jsonTextForm(element));
            continue;
        }
        const auto kind = vpnEngineFromSpelling(*engine);
        if (!kind) {
            bundleLog(QStringLiteral("VpnBundle: skipping variant \"") + *id + QStringLiteral("\" with unknown engine \"")
                      + *engine + QStringLiteral("\""));
            continue;
        }
        // The bytes are copied out by sliced, so the variant does not depend on the answer's
        // buffer.
        if (later && !kept.isEmpty()) {
            kept << VpnVariant{*id, *kind, VariantConfig::encodedOnRead(bytes.sliced(later->begin, later->end - later->begin))};
            continue;
        }
        // Reached with a span only when the earlier variants were all dropped: if variant 0 has an
        // unknown engine, variant 1 becomes the first kept and is decoded now.
        if (later) *config = decodeLater();
        // A text configuration is taken by its content, without JSON quotes; other values become
        // JSON text.
        const QString configText = config->is_string() ? toQString(config->get_ref<const std::string&>())
                                                       : jsonText(*config);
        // The first variant is the usual pick: its labels and patches start from this value.
        if (kept.isEmpty() && !config->is_string()) jsonmemo::remember(configText, std::move(*config));
        // The value in *config may have been moved into the memo by now, so only configText may be
        // used from here on.
        kept << VpnVariant{*id, *kind, configText};
    }

    if (kept.isEmpty()) {
        bundleLog(QStringLiteral("VpnBundle: bundle-1 had variants but all malformed — falling back to legacy"));
        return wrapLegacyBundle(text, profile);
    }
    VpnBundle b;
    b.schema = QStringLiteral("bundle-1");
    // The answer's own "profile" wins; the requested profile's mode key fills in when it gives
    // none.
    b.profile = jsonMemberText(root, "profile").value_or(vpnProfileMode(profile));
    b.variants = kept;
    return b;
}
