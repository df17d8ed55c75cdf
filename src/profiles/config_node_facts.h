#pragma once
// Facts read out of an engine configuration without running it: the hosts and server names
// its nodes point at, and the single node of a one-node variant. Pure; never throws.
#include <QString>
#include <QStringList>
#include <optional>

#include "core/json.h"
#include "profiles/vpn_profile.h"

struct ConfigNodeFacts {
    int nodeCount = 0;
    std::optional<QString> nodeHost; // only when nodeCount is 1
    std::optional<QString> nodeSni;  // only when nodeCount is 1
    std::optional<QString> nodeTag;  // only when nodeCount is 1

    bool operator==(const ConfigNodeFacts&) const = default;
};

// Every non-empty host and server name of the node outbounds, trimmed, first-seen order,
// without repeats.
QStringList configNodeHosts(const QString& config, VpnEngineKind engine);

// Node count, and host, server name and tag when there is exactly one node with a host.
ConfigNodeFacts describeConfigNodes(const QString& config, VpnEngineKind engine);
// The same of a decoded configuration.
ConfigNodeFacts describeConfigNodes(const Json& root, VpnEngineKind engine);
