#pragma once
// The decoded value of the latest configuration text that a step of a connect produced or
// read, so that the steps one after the other (transport labels, the account, selector and
// proxy-mode patches, the engine runner's own section) decode a large configuration once
// and not once each. One value at a time, on the one thread; the text is compared whole, so
// a value is only ever handed out for the very text it came from.
#include <QString>

#include "core/json.h"

namespace jsonmemo {

// The value the text decodes to, the caller's to change: the remembered one when the text
// is the remembered text (it is then no longer remembered), else parseJson(text), which
// throws as parseJson does.
Json take(const QString& text);
// The value the text decodes to, read only; it stays remembered. Valid until the next call
// into this memo. Throws as parseJson does.
const Json& peek(const QString& text);
// Remembers the value of the text, in place of any earlier one.
void remember(const QString& text, Json value);
// Drops the remembered value.
void forget();

}
