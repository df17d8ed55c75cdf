#include "engines/config_patch_support.h"

namespace configpatch {

Draft::Draft(QString text) : m_text(std::move(text)) {}

bool Draft::decodeOnce()
{
    if (m_decodeTried) return m_value != nullptr;
    m_decodeTried = true;
    try {
        Json root = jsonmemo::take(m_text);
        if (root.is_object()) m_value = std::make_shared<Json>(std::move(root));
    } catch (...) {
        // Not JSON (or not decodable here): the text patches say what becomes of it.
    }
    return m_value != nullptr;
}

void Draft::replayAsText(TextPatch failed)
{
    m_value.reset();
    m_changed = false;
    for (const TextPatch& step : m_steps) m_text = step(m_text);
    m_steps.clear();
    m_text = failed(m_text);
}

void Draft::patchText(const TextPatch& textPatch)
{
    const QString current = text();
    m_text = textPatch(current);
}

const QString& Draft::text()
{
    if (m_value) {
        if (m_changed) m_text = jsonText(*m_value);
        jsonmemo::remember(m_text, std::move(*m_value));
        m_value.reset();
        m_changed = false;
        m_steps.clear();
    }
    return m_text;
}

QStringList splitTunnelPrograms(const QStringList& programs, bool includeMode)
{
    QStringList names;
    for (const QString& p : programs) {
        const QString t = p.trimmed();
        if (!t.isEmpty()) names << t;
    }
    if (names.isEmpty()) return {};
    QStringList kept;
    for (const QString& n : names) {
        if (n.toLower() != ownExecutable()) kept << n;
    }
    if (includeMode) kept << ownExecutable();
    return kept;
}

bool listensOnAllAddresses(const Json& inbound)
{
    auto it = inbound.find("listen");
    if (it == inbound.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    const std::string& l = it->get_ref<const std::string&>();
    return l.empty() || l == "0.0.0.0" || l == "::" || l == "[::]";
}

}
