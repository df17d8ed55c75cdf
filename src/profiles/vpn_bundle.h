#pragma once
// A parsed subscription answer: alternative engine configurations in the order to try them.
#include <QList>
#include <QString>
#include <optional>

#include "profiles/vpn_profile.h"

struct VpnVariant {
    QString id;
    VpnEngineKind engine = VpnEngineKind::singbox;
    QString config;

    bool operator==(const VpnVariant&) const = default;
};

struct VpnBundle {
    QString schema;  // "bundle-1" or "legacy"
    QString profile; // mode key the backend served
    QList<VpnVariant> variants; // never empty

    bool operator==(const VpnBundle&) const = default;
    // The variants' ids, in bundle order.
    QStringList variantIds() const;
};

// The engine of a variant's "engine" spelling (exact), or nullopt.
std::optional<VpnEngineKind> vpnEngineFromSpelling(const QString& spelling);

// Parses a subscription answer for the requested profile. Throws Json::parse_error when
// the text is not JSON; every other input gives a bundle (the bare form as the fallback).
VpnBundle parseSubscriptionResponse(const QString& text, VpnProfile profile);

// The bare form: one variant "legacy" carrying text with the profile's engine.
VpnBundle wrapLegacyBundle(const QString& text, VpnProfile profile);
