#pragma once
// Shared frame of the engine-configuration patches: JSON text in, JSON text out; the very
// input text comes back when nothing changed, the text is not a JSON object, or a step fails.
#include <QString>
#include <QStringList>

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
