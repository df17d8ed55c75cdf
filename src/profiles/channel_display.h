#pragma once
// The name of the channel (outbound) that carries the traffic, as the status line shows it.
#include <QString>
#include <optional>

// The trimmed name; nullopt for a null or blank name and for the generic outbound names
// ("auto", "proxy", "selector", ... compared case-insensitively).
std::optional<QString> userFacingChannelName(const QString& name);

// "Подключено через «name»", or "Подключено" when the name is not user-facing.
QString connectedStatusLine(const QString& channelName);
