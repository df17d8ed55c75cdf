#include "profiles/channel_display.h"

#include <QSet>

std::optional<QString> userFacingChannelName(const QString& name)
{
    static const QSet<QString> generic = {
        QStringLiteral("auto"),   QStringLiteral("proxy"),    QStringLiteral("select"),
        QStringLiteral("selector"), QStringLiteral("urltest"), QStringLiteral("fallback"),
        QStringLiteral("direct"), QStringLiteral("block"),    QStringLiteral("global"),
    };
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || generic.contains(trimmed.toLower())) return std::nullopt;
    return trimmed;
}

QString connectedStatusLine(const QString& channelName)
{
    const auto name = userFacingChannelName(channelName);
    if (!name) return QStringLiteral("Подключено");
    return QStringLiteral("Подключено через «") + *name + QStringLiteral("»");
}
