#include "instance/uri_mask.h"

#include <QStringList>

namespace {

// Names of the query's parameters in their order; false when the query is not a
// well-formed list of name=value pairs.
bool queryNames(const QString& query, QStringList& names)
{
    for (const QString& pair : query.split(QLatin1Char('&'))) {
        if (pair.isEmpty()) continue;
        const QString name = pair.section(QLatin1Char('='), 0, 0);
        const QString decoded = QUrl::fromPercentEncoding(name.toUtf8());
        if (name.contains(QLatin1Char('%')) && decoded.contains(QChar::ReplacementCharacter)) return false;
        names << decoded;
    }
    return true;
}

}

QString maskUri(const QUrl& uri)
{
    QString out = uri.scheme() + QStringLiteral("://") + uri.host(QUrl::FullyEncoded) + uri.path(QUrl::FullyEncoded);
    if (!uri.hasQuery()) return out;
    QStringList names;
    if (!queryNames(uri.query(QUrl::FullyEncoded), names)) return out + QStringLiteral("?<скрыто>");
    if (names.isEmpty()) return out;
    return out + QStringLiteral("?<") + names.join(QLatin1Char(',')) + QStringLiteral(": скрыто>");
}
