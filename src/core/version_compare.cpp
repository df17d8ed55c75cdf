#include "core/version_compare.h"

#include <QStringList>

QString versionNumberOnly(const QString& version)
{
    const qsizetype plus = version.indexOf(QLatin1Char('+'));
    return (plus < 0 ? version : version.left(plus)).trimmed();
}

int versionCompare(const QString& a, const QString& b)
{
    const QStringList pa = versionNumberOnly(a).split(QLatin1Char('.'));
    const QStringList pb = versionNumberOnly(b).split(QLatin1Char('.'));
    const auto part = [](const QStringList& parts, qsizetype i) {
        if (i >= parts.size()) return qint64(0);
        bool ok = false;
        const qint64 v = parts.at(i).toLongLong(&ok);
        return ok ? v : qint64(0);
    };
    for (qsizetype i = 0; i < std::max(pa.size(), pb.size()); ++i) {
        const qint64 d = part(pa, i) - part(pb, i);
        if (d != 0) return d > 0 ? 1 : -1;
    }
    return 0;
}
