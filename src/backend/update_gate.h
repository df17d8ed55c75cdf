#pragma once
// The app configuration's demand for a minimum or recommended client version.
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

#include "core/json.h"

enum class UpdateGateVerdict { none, recommend, block };

struct UpdateGate {
    std::optional<QString> minVersion;
    std::optional<QString> recommendedVersion;
    std::optional<QString> title;
    std::optional<QString> message;
    std::optional<QString> url;
    QList<QPair<QString, QString>> links; // name -> https URL, document order

    // Always a gate; the empty one for anything that is not an object.
    static UpdateGate parse(const Json& value);
};

UpdateGateVerdict decideUpdateGate(const QString& running, const UpdateGate& gate, const QString& published);
bool updateGateMinVersionImpossible(const UpdateGate& gate, const QString& published);
QString updateGateVerdictName(UpdateGateVerdict verdict);
