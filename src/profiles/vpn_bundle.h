#pragma once
// A parsed subscription answer: alternative engine configurations in the order to try them.
#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <optional>

#include "profiles/vpn_profile.h"

// The text of a variant's configuration. A variant after the first of an answer keeps the
// JSON of its value instead and is encoded when its text is first read: a connect mostly
// starts the first variant, and the others of a large answer are then never encoded.
class VariantConfig {
public:
    VariantConfig() = default;
    VariantConfig(QString text) : m_text(std::move(text)) {}
    VariantConfig(const char* text) : m_text(QString::fromUtf8(text)) {}
    // The compact text of the JSON value in json (valid JSON), made when first asked for.
    static VariantConfig encodedOnRead(QByteArray json);

    const QString& text() const;
    operator const QString&() const { return text(); }
    bool operator==(const VariantConfig& other) const { return text() == other.text(); }

private:
    struct Later {
        QByteArray json;
        QString text;
        bool encoded = false;
    };
    QString m_text;
    // Shared by the copies, so that the first read encodes it for all of them.
    std::shared_ptr<Later> m_later;
};

struct VpnVariant {
    QString id;
    VpnEngineKind engine = VpnEngineKind::singbox;
    VariantConfig config;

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
