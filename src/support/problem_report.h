#pragma once
// The person's side of a problem report: what happened and when (chip order, labels, wire
// strings), the one-line note and the clipboard form of the whole report.
#include <QString>
#include <QStringList>

#include "core/json.h"

namespace problemreport {

// Chip labels and wire strings in chip order; index -1 is no category.
const QStringList& categoryLabels();
const QStringList& categoryWires();
const QStringList& whenLabels();
const QStringList& whenWires();
// "unspecified" for -1 or an index out of range.
QString categoryWire(int index);
// "now" for an index out of range.
QString whenWire(int index);

inline constexpr int kNoteMessageMax = 200;
inline const QString kClipboardTag = QStringLiteral("#trevalune-report");

// "connection-report [category/when]" and ": " with the trimmed message (its first 200
// characters) when it is not empty.
QString note(const QString& categoryWire, const QString& whenWire, const QString& message);
// "#trevalune-report\n{"note"?, "diagnostics"}\n", the diagnostics through the clipboard redaction.
QString clipboardText(const QString& note, const Json& diagnostics);
// The three answers of the person added to the map (user_category, user_when, user_message).
void addAnswers(Json& diagnostics, const QString& categoryWire, const QString& whenWire, const QString& message);

}
