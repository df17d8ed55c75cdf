#pragma once
// The engine stand-in: reads a sing-box configuration and a scenario, opens the local
// inbounds and the control API, and plays the scenario.
#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <QByteArrayList>
#include <QStringList>
#include <atomic>
#include <memory>
#include <vector>

#include "engine_log.h"
#include "core/json.h"

class ControlApi;
class ProxyInbound;

struct OutboundState {
    QString tag;
    QString configType; // as in the configuration: "selector", "vless", ...
    QStringList members; // groups only
    QString now;         // groups only
    QString testUrl;     // urltest groups: the address the group tests its members with
    Json history = Json::array();
    bool isGroup() const { return configType == QLatin1String("selector") || configType == QLatin1String("urltest"); }
    bool isSelector() const { return configType == QLatin1String("selector"); }
};

// A member of a JSON object (scenarios, configurations, request bodies); the fallback when it
// is absent or of another type.
QString jsonText(const Json& obj, const char* key);
qint64 jsonInt(const Json& obj, const char* key, qint64 fallback);
bool jsonBool(const Json& obj, const char* key);

class Engine : public QObject {
    Q_OBJECT
public:
    Engine(QString configPath, bool color, QObject* parent = nullptr);
    ~Engine() override;

    // Loads everything and starts; false with the exit code when the start failed.
    bool start(int& exitCode);
    // A soft stop (SIGTERM) or an interrupt (SIGINT).
    void onSignal(int signal);
    // Closes the listeners and removes the TUN adapters this engine created.
    void releaseResources();

    EngineLog& log() { return m_log; }
    QString version() const { return m_version; }
    QString secret() const { return m_secret; }
    bool refusesSecret() const { return m_refuseSecret; }

    // Forwarding can be stopped: connections are then accepted but carry nothing.
    bool isStalled() const { return m_stalled; }
    void setStalled(bool stalled);
    // The address outgoing connections to loopback destinations are made from.
    QHostAddress dialFrom() const { return m_dialFrom; }

    std::vector<OutboundState>& outbounds() { return m_outbounds; }
    OutboundState* findOutbound(const QString& tag);
    QString defaultOutbound() const;
    // The leaf outbound a new connection goes through (groups resolved by "now").
    const OutboundState* routeOutbound();
    // The leaf an outbound stands for: a group by its current member, to any depth.
    OutboundState* realOutbound(const QString& tag);
    // The address a delay test uses when it is given none or a plain-http one; a scenario
    // may point it at a local server ("defaultDelayUrl").
    QString defaultDelayUrl() const { return m_defaultDelayUrl; }
    // A selector's member was chosen through the control API.
    void selected(const QString& group, const QString& member);
    // Every choice so far, as [group, member] pairs, for GET /fake/selections.
    const Json& selections() const { return m_selections; }
    // True while reads of one outbound are still to fail (scenario "outboundReadFailures").
    bool takeOutboundReadFailure();

    static QString displayType(const QString& configType);

    // Prints `count` of `lines` to standard error on a thread of its own, the way a busy engine
    // logs beside its other work, and writes its figures (FloodStats) to `statsFile`; false
    // while an earlier flood still runs.
    bool startFlood(QByteArrayList lines, long count, long linesPerS, const QString& statsFile);

private:
    bool fail(int& exitCode, const QString& fatalMessage, int code = 1);
    bool loadConfig(int& exitCode);
    bool loadScenario(int& exitCode);
    bool startInbounds(int& exitCode);
    // False after the FATAL line when the controller address cannot be taken.
    bool startControlApi();
    void finishStart();
    void scheduleScenario();
    void printScenarioLine(const Json& item);
    void shutdown(int code);

    QString m_configPath;
    bool m_color;
    EngineLog m_log;
    Json m_config;
    Json m_scenario = Json::object();
    QString m_version = QStringLiteral("1.12.4");
    QString m_controller;
    QString m_secret;
    bool m_refuseSecret = false;
    bool m_ignoreSoftStop = false;
    bool m_stallOnSelect = false;
    bool m_stalled = false;
    int m_outboundReadFailures = 0;
    Json m_selections = Json::array();
    QHostAddress m_dialFrom{QStringLiteral("127.0.0.2")};
    QString m_defaultDelayUrl = QStringLiteral("https://www.gstatic.com/generate_204");
    QString m_routeFinal;
    std::vector<OutboundState> m_outbounds;
    QHash<QString, std::size_t> m_outboundAt; // the first outbound of each tag
    std::vector<std::unique_ptr<ProxyInbound>> m_inbounds;
    std::unique_ptr<ControlApi> m_api;
    QStringList m_tunAdapters;
    std::shared_ptr<std::atomic_bool> m_flooding = std::make_shared<std::atomic_bool>(false);
};
