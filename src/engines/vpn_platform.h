#pragma once
// The one way the client drives a proxy engine: start it with a configuration, stop it,
// ask whether it runs, and read its latest failure, output lines and version.
#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "core/clock.h"
#include "core/json.h"

// A configuration on its way to an engine: its text, or its decoded object when the one who
// made it still holds that, so that a runner which writes the text itself encodes it once.
struct EngineConfig {
    QString text;
    std::shared_ptr<Json> value; // when set, the configuration (text is then not read)

    QString toText() const { return value ? jsonText(*value) : text; }
};

class VpnPlatform {
public:
    virtual ~VpnPlatform() = default;

    // Never throws; false leaves lastError set.
    virtual QCoro::Task<bool> start(QString config) = 0;
    // start() with the configuration in either form; by default start(its text). A runner
    // given the value may add its own sections to it.
    virtual QCoro::Task<bool> startConfig(EngineConfig config);
    // Never throws.
    virtual QCoro::Task<> stop() = 0;
    // Whether the engine process is up and still there, as the system reports the process;
    // its control API being slow or silent does not make it stopped.
    virtual QCoro::Task<bool> isRunning() = 0;
    virtual QCoro::Task<std::optional<QString>> lastError() = 0;
    // Latest output lines of the current start attempt, oldest first.
    virtual QStringList recentEngineLog() const = 0;
    virtual std::optional<QString> engineVersion() const = 0;
    // At start, before anything uses the engine's ports: ends an engine that an earlier run
    // of this client started and left behind when it was killed, as that run recorded it.
    // True when one was ended. Never throws.
    virtual QCoro::Task<bool> endLeftoverEngine();
};

// A simulated engine for runs without an engine executable.
class MockVpnPlatform final : public VpnPlatform {
public:
    explicit MockVpnPlatform(Clock& clock = Clock::system());

    QCoro::Task<bool> start(QString config) override;
    QCoro::Task<> stop() override;
    QCoro::Task<bool> isRunning() override;
    QCoro::Task<std::optional<QString>> lastError() override;
    QStringList recentEngineLog() const override { return {}; }
    std::optional<QString> engineVersion() const override { return std::nullopt; }

private:
    Clock& m_clock;
    bool m_running = false;
    std::optional<QString> m_lastError;
};
