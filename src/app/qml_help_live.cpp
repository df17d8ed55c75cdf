/*
 * Connects the help screen's operations to the running services: diagnostics, telemetry, report
 * delivery and the self-tests. A delivery creates a sender, joins it to the progress model by
 * signals in both directions and then starts it detached, so the result comes back through the
 * model and not through a return value.
 */
#include "qml_help_live.h"

#include "account/account_service.h"
#include "account/auth_service.h"
#include "core/async.h"

LiveHelp::LiveHelp(ReportSources sources, AccountService& account, TelemetrySink telemetry, QObject* parent)
    : HelpFacade(parent), m_sources(std::move(sources)), m_account(account), m_telemetry(std::move(telemetry))
{
}

std::optional<QString> LiveHelp::token() const { return m_sources.auth->token(); }

QCoro::Task<Json> LiveHelp::collectDiagnostics() { return collectReportDiagnostics(m_sources); }

void LiveHelp::track(const QString& event, const Json& props)
{
    if (m_telemetry) m_telemetry(event, props);
}

void LiveHelp::startDelivery(ReportProgress* model, StagedReport report)
{
    // The rejection callback may run after the account service is gone; the guarded pointer then
    // makes it do nothing.
    QPointer<AuthService> auth(m_sources.auth);
    // A rejected token is the account service's to judge (a stale one is ignored there).
    auto* sender = new ReportSender([auth](const QString& token) {
        if (auth)
            startDetached(auth->sessionRejected(SessionEndReason::unauthorized, QString::fromLatin1(ReportSender::kPath),
                                                std::nullopt, token),
                          QStringLiteral("отклонённый токен отчёта"));
    }, clock(), routes, model);
    // Connected before send() starts, so that a snapshot or an end signalled early still reaches
    // the model.
    connect(sender, &ReportSender::snapshot, model, &ReportProgress::applySnapshot);
    connect(sender, &ReportSender::ended, model, &ReportProgress::streamEnded);
    connect(model, &ReportProgress::cancelled, sender, &ReportSender::cancel);
    startDetached(sender->send(report.token, report.diagnostics, report.note), QStringLiteral("доставка отчёта"));
}

QCoro::Task<QString> LiveHelp::selfTestIp() { return m_account.selfTestVpn(); }

QCoro::Task<QString> LiveHelp::selfTestDns()
{
    // Lives in the coroutine's frame, so the tester stays alive until the awaited test ends.
    // Returning its task directly would destroy it too early.
    NetworkSelfTests tests(clock(), selfTestEndpoints);
    co_return co_await tests.dns();
}

QCoro::Task<QString> LiveHelp::selfTestSpeed()
{
    NetworkSelfTests tests(clock(), selfTestEndpoints);
    co_return co_await tests.speed();
}
