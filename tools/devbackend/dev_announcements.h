#pragma once
// State of the announcement routes that tests read and steer. Reach it with
// DevAnnouncements::of(backend).
//
// GET /api/announcement: {"announcement": announcement} (null: none published).
// POST /api/announcement/event: the JSON body is kept in events, answered {"ok": true};
// with refuseEvents set it is answered 503 and not kept.
#include <QList>
#include <QObject>

#include "core/json.h"

class DevBackend;

class DevAnnouncements : public QObject {
    Q_OBJECT
public:
    static DevAnnouncements& of(DevBackend& backend);

    Json announcement; // null: none
    QList<Json> events;
    bool refuseEvents = false;

    static Json sample(const char* id = "7");

private:
    explicit DevAnnouncements(DevBackend& backend);
};

void addAnnouncementRoutes(DevBackend& backend);
