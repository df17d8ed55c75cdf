#pragma once
// State of the problem-report routes that tests read and steer. The report is posted to four
// places: this backend (the primary origin), two more loopback origins (backup and proxy,
// each its own port) and the secure route's TLS listener, reached through this backend's DoH
// answer as the site "localhost". Reach it with DevFeedback::of(backend); startOrigins()
// opens the three extra listeners.
#include <QList>
#include <QObject>
#include <QString>
#include <QHash>
#include <QSslServer>
#include <QSslSocket>
#include <memory>
#include <optional>

#include "dev_backend.h"
#include "core/json.h"

class DevFeedback : public QObject {
    Q_OBJECT
public:
    enum Route { primary, backup, proxy, secure, routeCount };
    // What a route answers; status 0 closes the connection without an answer.
    struct Script {
        int status = 200;
        Json body = Json{{"ok", true}};
    };
    struct Report {
        Route route;
        QString authorization;
        Json body;
    };

    static DevFeedback& of(DevBackend& backend);
    // Opens the backup, proxy and secure listeners (once); throws when one cannot listen.
    void startOrigins();
    // The https origin of a route ("https://127.0.0.1:PORT"); the primary is the backend's.
    QString origin(Route route) const;
    quint16 securePort() const;
    // KEY=VALUE lines for the client's development override.
    QString overrideEnv() const;

    void script(Route route, Script s);
    static Script ok() { return {}; }
    static Script status(int code, Json body = Json::object()) { return {code, std::move(body)}; }
    static Script down() { return {0, Json()}; }
    void reset();

    QList<Report> reports; // every report received, in order

    // Adds the report route of one of the routes to a backend.
    void install(DevBackend& target, Route route);

private:
    explicit DevFeedback(DevBackend& backend);
    DevBackend* target(Route route) const;

    DevBackend& m_backend;
    void _onSecureData(QSslSocket* socket);

    std::unique_ptr<DevBackend> m_extra[2]; // backup, proxy
    // The secure route's site: a plain TLS listener that reads one request, answers and
    // closes, as the client's hand-written request expects.
    std::unique_ptr<QSslServer> m_secure;
    Script m_scripts[routeCount];
    QHash<QSslSocket*, QByteArray> m_secureReceived;
};
