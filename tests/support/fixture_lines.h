#pragma once
// Published engine outputs kept under tests/fixtures/engine_lines: their lines as printed,
// without the source note on the first line.
#include <QFile>
#include <QString>
#include <QStringList>

inline QStringList fixtureLines(const char* name)
{
    QFile file(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/fixtures/engine_lines/") + QString::fromLatin1(name));
    if (!file.open(QIODevice::ReadOnly)) qFatal("fixture %s is missing", name);
    QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n');
    if (!lines.isEmpty() && lines.first().startsWith(QLatin1String("# Source: "))) lines.removeFirst();
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return lines;
}
