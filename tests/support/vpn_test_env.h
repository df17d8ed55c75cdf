#pragma once
// The connection manager end to end on loopback: a signed-in demo account on the local
// backend, the engine stand-in and a virtual clock that moves kSpeed times as fast as real
// time while nothing real is under way, and no faster than real time while a transfer or an
// engine start is (see ClockPacer), so the waits never run ahead of the real processes. The
// temp folder is one computer of its own (the
// stand-in registry and process table live under it).
#include <QList>
#include <QPair>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "auth_test_env.h"
#include "dev_connectivity.h"
#include "engine_test_support.h"
#include "connection/connection_history_service.h"
#include "engines/singbox_runner.h"
#include "connection/vpn_service.h"

class VpnTestEnv {
public:
    static constexpr qint64 kSpeed = 20;

    // Fails the test run when the engine stand-in is not built.
    static void requireEngineStandIn();

    // Signs in the demo account, stores the proxy mode and starts the service.
    explicit VpnTestEnv(bool proxyMode = true);
    ~VpnTestEnv();

    // A new engine runner and connection manager over the same store, as after a restart.
    void startService();

    template<typename T>
    T run(QCoro::Task<T>&& task)
    {
        std::optional<T> out = enginetest::drive(env->clock, std::move(task), kSpeed);
        if (!out) qFatal("the task did not end in time");
        return *out;
    }
    void runVoid(QCoro::Task<>&& task);
    // Moves the clock until the predicate holds (bounded by real time).
    bool runUntil(const std::function<bool()>& predicate, int realLimitMs = 30000);
    // Lets work started without waiting finish while the clock keeps moving.
    void settle(int realMs = 300);

    // The subscription answers by mode (see the local backend's "subscriptionScript").
    void script(const Json& byMode);
    DevConnectivity& reports();
    int reportsWith(const char* outcome);
    bool telemetryHas(const char* event) const;
    // The verdict, the error and the recent log, for failure messages.
    QString why() const;

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<AuthTestEnv> env;
    std::unique_ptr<SingboxRunner> engine;
    std::unique_ptr<ConnectionHistoryService> history;
    std::unique_ptr<VpnService> vpn;
    quint16 controlPort = 0;
    int proxyPort = 0;
    QString networkKind = QStringLiteral("wifi");
    QList<QPair<QString, Json>> telemetry;
};

// Scripted sing-box variants: (id, behaviour) pairs.
Json singboxVariants(std::initializer_list<std::pair<const char*, const char*>> list);
bool logHas(const QStringList& lines, const QString& part);
int logCount(const QStringList& lines, const QString& part);

// A new connection manager over t's store and account, as startService builds it, but on the
// given engines and with the options and collaborators changed by the tweaks.
void restartServiceWith(VpnTestEnv& t, VpnPlatform& mainEngine, VpnPlatform* xray,
                        const std::function<void(VpnServiceOptions&)>& tweak = {},
                        const std::function<void(VpnServiceDeps&)>& depsTweak = {});
// The ids of the engine stand-in processes started with a configuration under folder.
QList<int> engineStandInPids(const QString& folder);
