#pragma once
#include <QString>

// Compares two version texts by their part before the first "+", split at ".": each part
// is a decimal integer, a missing or non-integer part counts as 0. Gives part(a) - part(b)
// at the first part that differs, or 0.
int versionCompare(const QString& a, const QString& b);
inline bool versionGreater(const QString& a, const QString& b) { return versionCompare(a, b) > 0; }
// The text before the first "+", trimmed.
QString versionNumberOnly(const QString& version);
