#pragma once
// Shared frame of the engine-configuration patches: JSON text in, JSON text out; the very
// input text comes back when nothing changed, the text is not a JSON object, or a step fails.
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

#include "core/json.h"
#include "core/json_memo.h"
#include "core/swallowed.h"

namespace configpatch {

// Decodes input, runs edit on the root object and encodes the result when edit returns true.
// The decoded result stays remembered for the next step (jsonmemo), which then need not
// decode it again. Never throws; a failed step is logged as swallowed.
template<typename Edit>
QString apply(const QString& input, Edit&& edit)
{
    try {
        Json root = jsonmemo::take(input);
        if (!root.is_object()) return input;
        if (!edit(root)) return input;
        QString output = jsonText(root);
        jsonmemo::remember(output, std::move(root));
        return output;
    } catch (const Json::parse_error&) {
        // Not JSON: the text goes on as it came, and the engine says what is wrong with it.
        return input;
    } catch (...) {
        // The text holds node secrets and is not quoted; the error names the failed step.
        swallowed(QStringLiteral("конфигурация движка: правка не применилась"), std::current_exception());
        return input;
    }
}

// A configuration patched step by step on its way to one engine start: decoded once (the
// remembered value when there is one), each step an edit of the decoded value, encoded only
// when its text is asked for. Its text is at every step the one the steps' own text patches
// (apply above) give one after the other: a step that changes nothing leaves the text as it
// came, a text that is not a JSON object goes through the text patches, and when an edit
// fails the text patches are run again from the start, so the failed step is logged and
// skipped as apply does it.
class Draft {
public:
    using TextPatch = std::function<QString(const QString&)>;

    explicit Draft(QString text);

    // edit(Json& root) -> bool, true when it changed root; textPatch is the same step on text.
    template<typename Edit>
    void edit(Edit&& edit, TextPatch textPatch)
    {
        if (!decodeOnce()) {
            m_text = textPatch(m_text);
            return;
        }
        try {
            if (edit(*m_value)) m_changed = true;
        } catch (...) {
            replayAsText(std::move(textPatch));
            return;
        }
        m_steps.push_back(std::move(textPatch));
    }
    // A step that works on text: the configuration is text from here on.
    void patchText(const TextPatch& textPatch);
    // The text of the configuration; its decoded value, if any, is remembered with it
    // (jsonmemo) and the draft is text from here on.
    const QString& text();
    // The decoded value when a step changed it, for a runner that encodes it itself; null
    // when the text is the configuration (text() gives it).
    std::shared_ptr<Json> changedValue() const { return m_value && m_changed ? m_value : nullptr; }

private:
    // True when the configuration is decoded (an object), decoding it at the first edit.
    bool decodeOnce();
    void replayAsText(TextPatch failed);

    QString m_text; // the text as it came; in text mode the current text
    std::shared_ptr<Json> m_value;
    bool m_decodeTried = false;
    bool m_changed = false;
    std::vector<TextPatch> m_steps; // the text patches of the edits made on m_value
};

// The client's own executable, which split tunnelling always keeps in the tunnel.
inline const QString& ownExecutable()
{
    static const QString name = QStringLiteral("trevalune_desktop.exe");
    return name;
}

// Trimmed, non-empty names without the client's own executable; in include mode the
// client's executable is appended last.
QStringList splitTunnelPrograms(const QStringList& programs, bool includeMode);

// True for an entrance that listens on every address: "listen" absent, null, empty,
// "0.0.0.0", "::" or "[::]".
bool listensOnAllAddresses(const Json& inbound);

}
