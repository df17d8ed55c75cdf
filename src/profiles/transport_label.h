#pragma once
// Short human labels of an outbound's transport ("Reality", "xHTTP", "WebSocket", ...),
// for sing-box and xray configurations alike. Pure; never throws.
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

#include "core/json.h"

// The label of one outbound object, or nullopt.
std::optional<QString> transportLabelForOutbound(const Json& outbound);

// Outbound tag → label, in array order; a later outbound with the same tag replaces the
// earlier label in its place. Outbounds without a text tag or a label are left out.
using TransportLabels = QList<QPair<QString, QString>>;
TransportLabels transportLabelsByTag(const QString& config);

// The label of the first outbound that has one.
std::optional<QString> primaryTransportLabel(const QString& config);

// Both of the above from one decode of the configuration.
struct ConfigTransportLabels {
    TransportLabels byTag;
    std::optional<QString> primary;
};
ConfigTransportLabels configTransportLabels(const QString& config);
