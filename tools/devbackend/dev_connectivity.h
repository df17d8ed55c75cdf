#pragma once
// State of the connectivity routes that tests read and steer: the policy answer and the
// reports received. Reach it with DevConnectivity::of(backend).
//
// To make the report endpoint refuse, use backend.closeConnection("/api/connectivity-report"):
// the connection is dropped without an answer and nothing is recorded.
#include <QByteArray>
#include <QList>
#include <QObject>
#include <optional>

#include "core/json.h"

class DevBackend;

class DevConnectivity : public QObject {
    Q_OBJECT
public:
    struct Report {
        Json body;
        bool authorized = false; // an "Authorization" header came with it
        QString authorization;   // its value
    };

    static DevConnectivity& of(DevBackend& backend);

    // The policy document served; replaced by a test as it likes. A "probe_url" that starts
    // with "/" is served on the backend's own base.
    Json policy;
    // When set, the exact bytes served instead of the document (bad JSON, empty body, a JSON text).
    std::optional<QByteArray> policyBody;
    QList<Report> reports;

    static Json defaultPolicy();
    void reset();

private:
    explicit DevConnectivity(DevBackend& backend);
};
