#pragma once
// State of the telemetry batch route that tests read and steer: every batch received with
// the status it was answered, and a script of statuses for the next batches. Reach it
// with DevTelemetry::of(backend).
#include <QList>
#include <QObject>
#include <QString>

#include "core/json.h"

class DevBackend;

class DevTelemetry : public QObject {
    Q_OBJECT
public:
    struct Batch {
        Json body;
        QString authorization;
        int status = 200; // what the route answered
    };

    static DevTelemetry& of(DevBackend& backend);

    // Statuses for the next batches, first first; 200 once it is empty.
    QList<int> script;
    QList<Batch> batches;

    // Events of the batches answered 2xx, in arrival order.
    QList<Json> acceptedEvents() const;
    void reset();

private:
    explicit DevTelemetry(DevBackend& backend);
};
