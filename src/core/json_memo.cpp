/*
 * Holds one decoded value in a static: peek fills it, take moves it out, and both parse a text
 * that is not the held one.
 */
#include "core/json_memo.h"

namespace {
struct Memo {
    QString text;
    Json value;
    bool held = false;
};

Memo& memo()
{
    static Memo m;
    return m;
}

bool holds(const QString& text)
{
    const Memo& m = memo();
    // The same shared text is found without comparing; another copy of it compares whole.
    return m.held && (m.text.isSharedWith(text) || m.text == text);
}
}

namespace jsonmemo {

Json take(const QString& text)
{
    if (!holds(text)) return parseJson(text);
    Memo& m = memo();
    Json value = std::move(m.value);
    // The moved-from value must not be handed out again for this text.
    forget();
    return value;
}

const Json& peek(const QString& text)
{
    // A parse that throws leaves the earlier value in place.
    if (!holds(text)) remember(text, parseJson(text));
    return memo().value;
}

void remember(const QString& text, Json value)
{
    Memo& m = memo();
    m.text = text;
    m.value = std::move(value);
    m.held = true;
}

void forget()
{
    Memo& m = memo();
    m.held = false;
    m.text.clear();
    m.value = Json();
}

}
