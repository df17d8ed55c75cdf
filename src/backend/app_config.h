#pragma once
// The signed remote configuration: sub-hosts, discovery anchors, allowed engines,
// the real-traffic health probe, and the raw pay and update sections.
#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

#include "backend/pay_manifest.h"
#include "backend/update_gate.h"
#include "core/json.h"

struct SubHost {
    QString base; // as written in the document
    qint64 priority = 0;
    std::optional<QString> region;
    bool getOnly = false;
};

struct RealHealth {
    QList<QUrl> probeUrls;         // https, at least one
    QList<QUrl> probeUrlsInsecure; // http, possibly none
    qint64 minBytes = 512;
    QString bodyContains;
    qint64 timeoutSec = 5;
    Json toJson() const;
};

struct AppConfig {
    qint64 version = 0;
    qint64 ttlSeconds = 3600;
    QList<SubHost> subHosts;
    QList<SubHost> subGetHosts;
    QList<QUrl> discoveryAnchors;
    QUrl failoverProbe;
    qint64 failoverTimeoutMs = 8000;
    qint64 failoverThreshold = 3;
    QString failoverOrder = QStringLiteral("priority");
    std::optional<QString> minSupportedApp;
    std::optional<RealHealth> realHealth;
    QStringList engineOrder;
    std::optional<Json> paySection;
    std::optional<Json> updateSection;

    QList<SubHost> mergedSubHosts() const;
    bool engineAllowed(const QString& engine) const;
    // The "X-Engine-Allowed" header value.
    QString engineAllowedHeader() const;
    UpdateGate updateGate() const;
    std::optional<PayManifest> pay() const;
    Json toJson() const;

    // The document parser; none when the document is rejected.
    static std::optional<AppConfig> parse(const Json& doc);
    static const AppConfig& hardcodedFallback();
    // The public connectivity-trace page used as the default failover probe.
    static QUrl fallbackProbe();
    // The built-in anchors: the first three built-in backend bases + "/api/app-config".
    static QList<QUrl> builtInAnchors();
};
