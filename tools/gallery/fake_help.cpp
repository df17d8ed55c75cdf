/*
 * Plays the help backend from scripted answers and records what the pages ask of it. Diagnostics
 * and self-tests are tallied through note(), then suspend until released fires while m_hold is
 * set, or until nextTurn() otherwise. Delivery sends nothing: startDelivery() keeps the model and
 * the report, and feed() later pushes snapshots into that model, so feed() does nothing until a
 * delivery has started.
 */
#include "fake_help.h"

#include <QCoroSignal>

#include "account/auth_service.h"
#include "core/async.h"

namespace {

// An unrecognised name, including a misspelt one, falls through to pending and raises no error.
SendAttemptStatus statusFrom(const QString& name)
{
    if (name == QLatin1String("trying")) return SendAttemptStatus::trying;
    if (name == QLatin1String("succeeded")) return SendAttemptStatus::succeeded;
    if (name == QLatin1String("failed")) return SendAttemptStatus::failed;
    if (name == QLatin1String("rateLimited")) return SendAttemptStatus::rateLimited;
    return SendAttemptStatus::pending;
}

}

void FakeHelp::reset()
{
    m_signedIn = true;
    m_calls.clear();
    m_events.clear();
    m_opened.clear();
    m_clipboard.clear();
    m_openable = {mailUrl(), supportTelegramUrl(), newsChannelUrl(), botAppUrl(), botWebUrl()};
    m_diagnosticsJson = QStringLiteral(R"({"kind":"connection-report","platform":"windows","vpn_status":"error",)"
                                       R"("sni_configured":"cdn.example.net","token_present":true})");
    m_answers = {{QStringLiteral("ip"), QStringLiteral("203.0.113.24")},
                 {QStringLiteral("dns"), QStringLiteral("resolver 198.51.100.53 (AS64500 Example Net)")},
                 {QStringLiteral("speed"), QStringLiteral("10.0 Мбит/с")}};
    m_failing.clear();
    m_hold = false;
    m_lastReport.clear();
    m_model.clear();
    // Takes and drops any report still staged, so it cannot leak into the next scenario.
    takeStagedReport();
    emit callsChanged();
}

void FakeHelp::note(const QString& name)
{
    m_calls[name] = m_calls.value(name).toInt() + 1;
    emit callsChanged();
}

bool FakeHelp::openExternal(const QString& url)
{
    // The link is recorded even when it is refused, so a failed opening still shows up in the
    // list.
    m_opened << url;
    note(QStringLiteral("openExternal"));
    return m_openable.contains(url);
}

void FakeHelp::copyText(const QString& text)
{
    m_clipboard = text;
    note(QStringLiteral("copyText"));
}

std::optional<QString> FakeHelp::token() const
{
    if (!m_signedIn) return std::nullopt;
    return QStringLiteral("fake-token");
}

QCoro::Task<Json> FakeHelp::collectDiagnostics()
{
    note(QStringLiteral("collectDiagnostics"));
    // The object may be destroyed during the wait; self is checked before any member is read
    // again.
    QPointer self(this);
    if (m_hold) co_await qCoro(this, &FakeHelp::released);
    else co_await nextTurn();
    if (!self) co_return Json::object();
    co_return parseJson(m_diagnosticsJson);
}

void FakeHelp::track(const QString& event, const Json& props)
{
    m_events.append(QVariantMap{{QStringLiteral("event"), event}, {QStringLiteral("props"), QString::fromUtf8(jsonBytes(props))}});
    note(QStringLiteral("track"));
}

void FakeHelp::startDelivery(ReportProgress* model, StagedReport report)
{
    m_model = model;
    m_lastReport = {{QStringLiteral("token"), report.token},
                    {QStringLiteral("note"), report.note},
                    {QStringLiteral("diagnostics"), QString::fromUtf8(jsonBytes(report.diagnostics))}};
    // Notifies after m_lastReport is filled, so bindings woken by callsChanged read the new
    // report.
    note(QStringLiteral("startDelivery"));
    model->applySnapshot(ReportSender::initialSnapshot());
}

void FakeHelp::feed(const QStringList& statuses, const QStringList& errors, bool end)
{
    if (!m_model) return;
    SendSnapshot list = ReportSender::initialSnapshot();
    // Rows beyond the given statuses keep their initial state. With statuses {failed, trying} and
    // errors {timeout}, row 0 fails with that text, row 1 is trying without an error, and the rest
    // stay untouched.
    for (int i = 0; i < list.size() && i < statuses.size(); ++i) {
        list[i].status = statusFrom(statuses.at(i));
        if (i < errors.size() && !errors.at(i).isEmpty()) list[i].error = errors.at(i);
    }
    m_model->applySnapshot(list);
    // Checked again because handlers run by applySnapshot() may delete the model, which nulls the
    // QPointer.
    if (end && m_model) m_model->streamEnded();
}

void FakeHelp::stage(const QString& note)
{
    stageReport(StagedReport{QStringLiteral("fake-token"), parseJson(m_diagnosticsJson), note});
}

QCoro::Task<QString> FakeHelp::answer(QString name)
{
    note(name);
    QPointer self(this);
    if (m_hold) co_await qCoro(this, &FakeHelp::released);
    else co_await nextTurn();
    if (!self) co_return QString();
    // Read after the wait, so a test can still choose failure while the check is held.
    if (m_failing.contains(name)) {
        if (name == QLatin1String("ip")) throw AuthException(QStringLiteral("selftest_failed"));
        throw std::runtime_error("network down");
    }
    co_return m_answers.value(name).toString();
}

QCoro::Task<QString> FakeHelp::selfTestIp() { return answer(QStringLiteral("ip")); }
QCoro::Task<QString> FakeHelp::selfTestDns() { return answer(QStringLiteral("dns")); }
QCoro::Task<QString> FakeHelp::selfTestSpeed() { return answer(QStringLiteral("speed")); }

QString FakeHelp::stagedNote()
{
    std::optional<StagedReport> staged = takeStagedReport();
    if (!staged) return {};
    const QString note = staged->note;
    // Reading the note means taking the report out, so it is staged again for the sheet that will
    // consume it.
    stageReport(*staged);
    return note;
}
