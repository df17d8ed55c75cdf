/*
 * Turns os-release text into a product name and a build. Each line is split at its first "=", its
 * value is unquoted and put in a table, and the wanted fields are then picked with their
 * fallbacks.
 */
#include "platform/os_release.h"

#include <QHash>
#include <QStringList>

namespace platform {

namespace {

// A value of the shell-like assignment: quotes removed, backslash escapes undone.
QString unquote(QString value)
{
    value = value.trimmed();
    // Quotes go only as a matching pair, and the size check keeps a lone quote from counting as
    // both ends.
    if (value.size() >= 2 && (value.front() == QLatin1Char('"') || value.front() == QLatin1Char('\''))
        && value.back() == value.front())
        value = value.mid(1, value.size() - 2);
    QString out;
    for (qsizetype i = 0; i < value.size(); ++i) {
        // The character after a backslash is taken as it is: a\"b gives a"b. A backslash at the
        // very end stays.
        if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size()) ++i;
        out += value.at(i);
    }
    return out.trimmed();
}

}

std::optional<OsVersion> osVersionFromOsRelease(const QString& text)
{
    QHash<QString, QString> fields;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0) continue;
        // When a name occurs twice, the later line wins.
        fields.insert(line.left(eq).trimmed(), unquote(line.mid(eq + 1)));
    }
    OsVersion v;
    v.productName = fields.value(QStringLiteral("PRETTY_NAME"));
    // An empty value falls back just as an absent one does.
    if (v.productName.isEmpty()) v.productName = fields.value(QStringLiteral("NAME"));
    v.build = fields.value(QStringLiteral("BUILD_ID"));
    if (v.build.isEmpty()) v.build = fields.value(QStringLiteral("VERSION_ID"));
    if (v.productName.isEmpty() || v.build.isEmpty()) return std::nullopt;
    return v;
}

}
