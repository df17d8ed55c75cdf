/*
 * Declares the help facade that works on real services, keeping the report sources, the account
 * service and the telemetry sink that its operations share.
 */
#pragma once
// The Help singleton over the running services.
#include "qml_help.h"
#include "qml_help_diagnostics.h"
#include "support/network_self_tests.h"
#include "core/telemetry_sink.h"

class AccountService;

class LiveHelp : public HelpFacade {
    Q_OBJECT
public:
    LiveHelp(ReportSources sources, AccountService& account, TelemetrySink telemetry, QObject* parent = nullptr);

    std::optional<QString> token() const override;
    QCoro::Task<Json> collectDiagnostics() override;
    void track(const QString& event, const Json& props) override;
    void startDelivery(ReportProgress* model, StagedReport report) override;
    QCoro::Task<QString> selfTestIp() override;
    QCoro::Task<QString> selfTestDns() override;
    QCoro::Task<QString> selfTestSpeed() override;
    // Falls back to the system clock just as the diagnostics do, so deliveries, self-tests and
    // reports share one clock.
    Clock& clock() override { return m_sources.clock ? *m_sources.clock : Clock::system(); }

    // Routes of the report sender (tests point them at loopback).
    ReportRoutes routes = ReportRoutes::defaults();
    SelfTestEndpoints selfTestEndpoints = SelfTestEndpoints::defaults();

private:
    // Holds plain pointers, which this object doesn't own.
    ReportSources m_sources;
    // A reference, so the account service must outlive this object.
    AccountService& m_account;
    TelemetrySink m_telemetry;
};
