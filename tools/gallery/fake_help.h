#pragma once
// Fake of the Help singleton: the token, the checks' answers and the delivery are set by
// the test or the gallery; calls, telemetry, the clipboard and opened links are recorded.
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include "qml_help.h"

class FakeHelp : public HelpFacade {
    Q_OBJECT
    Q_PROPERTY(bool signedIn MEMBER m_signedIn)
    // Calls by name: how many times each was made.
    Q_PROPERTY(QVariantMap calls MEMBER m_calls NOTIFY callsChanged)
    // Telemetry events, each {event, props}.
    Q_PROPERTY(QVariantList events MEMBER m_events NOTIFY callsChanged)
    Q_PROPERTY(QStringList openedUrls MEMBER m_opened NOTIFY callsChanged)
    Q_PROPERTY(QString clipboard MEMBER m_clipboard NOTIFY callsChanged)
    // Links that open; every other one fails.
    Q_PROPERTY(QStringList openable MEMBER m_openable)
    // The diagnostics map the report gathers, as JSON text.
    Q_PROPERTY(QString diagnosticsJson MEMBER m_diagnosticsJson)
    // Check answers: "ip", "dns", "speed" -> text; names in failing throw (ip: the account's failure).
    Q_PROPERTY(QVariantMap answers MEMBER m_answers)
    Q_PROPERTY(QStringList failing MEMBER m_failing)
    // Checks wait for release() while this holds.
    Q_PROPERTY(bool hold MEMBER m_hold)
    // The staged report of the last send: token, note, diagnostics (JSON text).
    Q_PROPERTY(QVariantMap lastReport MEMBER m_lastReport NOTIFY callsChanged)
public:
    FakeHelp() { reset(); }
    void reset();

    Q_INVOKABLE int count(const QString& name) const { return m_calls.value(name).toInt(); }
    Q_INVOKABLE void release() { emit released(); }
    // Feeds the delivering sheet one snapshot: five statuses ("pending", "trying",
    // "succeeded", "failed", "rateLimited") with optional error texts; then, when asked, ends.
    Q_INVOKABLE void feed(const QStringList& statuses, const QStringList& errors = {}, bool end = false);
    // Stages a report as the report sheet would, for opening the progress sheet alone.
    Q_INVOKABLE void stage(const QString& note = QStringLiteral("connection-report [no_connect/now]"));
    // The note of the report staged last (left staged).
    Q_INVOKABLE QString stagedNote();

    bool openExternal(const QString& url) override;
    void copyText(const QString& text) override;
    std::optional<QString> token() const override;
    QCoro::Task<Json> collectDiagnostics() override;
    void track(const QString& event, const Json& props) override;
    void startDelivery(ReportProgress* model, StagedReport report) override;
    QCoro::Task<QString> selfTestIp() override;
    QCoro::Task<QString> selfTestDns() override;
    QCoro::Task<QString> selfTestSpeed() override;

signals:
    void callsChanged();
    void released();

private:
    void note(const QString& name);
    QCoro::Task<QString> answer(QString name);

    bool m_signedIn = true;
    QVariantMap m_calls;
    QVariantList m_events;
    QStringList m_opened;
    QString m_clipboard;
    QStringList m_openable;
    QString m_diagnosticsJson;
    QVariantMap m_answers;
    QStringList m_failing;
    bool m_hold = false;
    QVariantMap m_lastReport;
    QPointer<ReportProgress> m_model;
};
