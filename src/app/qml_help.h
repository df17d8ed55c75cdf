#pragma once
// What the help screen, the problem-report sheets and the network self-tests see: the
// service's contacts and frequent questions, the report's diagnostics and delivery, the
// three checks, the clipboard and the outside opener. The live subclass goes to the running
// services; the gallery and the tests provide a fake. The view models of the two sheets and
// the self-tests panel are made inside them.
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>

#include "support/report_sender.h"
#include "core/clock.h"
#include "core/json.h"

class QQmlEngine;
class QJSEngine;
class ReportProgress;

// A report ready for delivery, handed from the report sheet to the progress sheet.
struct StagedReport {
    QString token;
    Json diagnostics;
    QString note;
};

class HelpFacade : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Help)
    QML_SINGLETON
    Q_PROPERTY(QString supportEmail READ supportEmail CONSTANT)
    Q_PROPERTY(QString supportTelegram READ supportTelegram CONSTANT)
    Q_PROPERTY(QString newsChannel READ newsChannel CONSTANT)
    Q_PROPERTY(QString mailUrl READ mailUrl CONSTANT)
    Q_PROPERTY(QString supportTelegramUrl READ supportTelegramUrl CONSTANT)
    Q_PROPERTY(QString newsChannelUrl READ newsChannelUrl CONSTANT)
    Q_PROPERTY(QStringList faqQuestions READ faqQuestions CONSTANT)
    Q_PROPERTY(QStringList faqAnswers READ faqAnswers CONSTANT)
    Q_PROPERTY(QStringList categoryLabels READ categoryLabels CONSTANT)
    Q_PROPERTY(QStringList whenLabels READ whenLabels CONSTANT)
public:
    static HelpFacade* create(QQmlEngine*, QJSEngine*);
    static void provide(HelpFacade* instance);
    static HelpFacade* instance();

    static QString supportEmail() { return QStringLiteral("support@trevalune.app"); }
    static QString supportTelegram() { return QStringLiteral("@trevalune_support"); }
    static QString newsChannel() { return QStringLiteral("@trevalune_news"); }
    static QString siteDomain() { return QStringLiteral("trevalune.app"); }
    static QString botHandle() { return QStringLiteral("trevalune_bot"); }
    static QString mailUrl() { return QStringLiteral("mailto:") + supportEmail(); }
    static QString supportTelegramUrl() { return QStringLiteral("https://t.me/trevalune_support"); }
    static QString newsChannelUrl() { return QStringLiteral("https://t.me/trevalune_news"); }
    static QString botAppUrl() { return QStringLiteral("tg://resolve?domain=") + botHandle(); }
    static QString botWebUrl() { return QStringLiteral("https://t.me/") + botHandle(); }
    static QStringList faqQuestions();
    static QStringList faqAnswers();
    static QStringList categoryLabels();
    static QStringList whenLabels();

    // Opens a link outside and ignores whether that worked.
    Q_INVOKABLE void launch(const QString& url);
    // A short message for the screen under the sheets (the sheets close before it shows).
    Q_INVOKABLE void announce(const QString& text) { emit notice(text); }

    // Seams: the outside opener (false when nothing opened) and the clipboard.
    virtual bool openExternal(const QString& url);
    virtual void copyText(const QString& text);
    virtual Clock& clock() { return Clock::system(); }

    // The report: the account's token, the diagnostics map, telemetry and the delivery that
    // feeds the model until the stream ends or the model goes.
    virtual std::optional<QString> token() const = 0;
    virtual QCoro::Task<Json> collectDiagnostics() = 0;
    virtual void track(const QString& event, const Json& props) = 0;
    virtual void startDelivery(ReportProgress* model, StagedReport report) = 0;

    // The three checks: the visible address (throws AuthException on a failed check), the
    // resolver page and the speed text; the last two throw on any failure.
    virtual QCoro::Task<QString> selfTestIp() = 0;
    virtual QCoro::Task<QString> selfTestDns() = 0;
    virtual QCoro::Task<QString> selfTestSpeed() = 0;

    void stageReport(StagedReport report) { m_staged = std::move(report); }
    std::optional<StagedReport> takeStagedReport();

signals:
    void notice(const QString& text);

protected:
    explicit HelpFacade(QObject* parent = nullptr) : QObject(parent) {}

private:
    std::optional<StagedReport> m_staged;
};

// The report sheet's state: the chosen category and time, and the send.
class ReportForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int category READ category NOTIFY changed)
    Q_PROPERTY(int when READ when NOTIFY changed)
    Q_PROPERTY(QString message READ message WRITE setMessage NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
public:
    explicit ReportForm(QObject* parent = nullptr) : QObject(parent) {}

    int category() const { return m_category; }
    int when() const { return m_when; }
    QString message() const { return m_message; }
    void setMessage(const QString& text);
    bool sending() const { return m_sending; }

    // An unselected category is chosen, the chosen one cleared; a time is only ever chosen.
    Q_INVOKABLE void tapCategory(int index);
    Q_INVOKABLE void tapWhen(int index);
    Q_INVOKABLE void send();
    // The sheet went away: a send still gathering stops there.
    Q_INVOKABLE void sheetClosed() { m_closed = true; }

signals:
    void changed();
    // No token: the snack bar text; the sheet stays.
    void refused(const QString& text);
    // The report is staged: close the sheet and open the progress sheet.
    void staged();

private:
    QCoro::Task<> _send();

    int m_category = -1;
    int m_when = 0;
    QString m_message;
    bool m_sending = false;
    bool m_closed = false;
};

// The progress sheet's state: one row per route and how the delivery ended.
class ReportProgress : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Each row: kind, title, status ("pending", ...), text, failed.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(State state READ state NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool sent READ sent NOTIFY changed)
public:
    enum State { Sending, RateLimited, AllFailed };
    Q_ENUM(State)

    explicit ReportProgress(QObject* parent = nullptr);
    ~ReportProgress() override;

    QVariantList rows() const;
    State state() const;
    QString title() const;
    QString text() const;
    bool sent() const { return m_sent; }
    std::optional<int> retryAfter() const { return m_retryAfter; }

    // Takes the staged report and starts its delivery (once).
    Q_INVOKABLE void start();
    // "Отменить" / "Понятно": the sheet closes, the delivery stops, nothing is reported.
    Q_INVOKABLE void dismiss();
    // The all-failed fallback: the report to the clipboard, the bot in Telegram.
    Q_INVOKABLE void openTelegram();

    // The delivery's stream.
    void applySnapshot(const SendSnapshot& attempts);
    void streamEnded();

    static QString kindTitle(SendAttemptKind kind);
    static QString statusText(SendAttemptKind kind, SendAttemptStatus status);

signals:
    void changed();
    // Close the sheet; a non-empty text is shown by the screen below.
    void closeRequested(const QString& notice);
    void cancelled();

private:
    void _trackOutcome();

    std::optional<StagedReport> m_report;
    SendSnapshot m_attempts;
    bool m_started = false;
    bool m_closed = false;
    bool m_sent = false;
    bool m_allFailed = false;
    std::optional<int> m_retryAfter;
    qint64 m_openedAt = 0;
    std::unique_ptr<ClockTimer> m_thanks;
};

// The self-tests panel's three checks.
class SelfTests : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Per check (0 IP, 1 DNS, 2 speed): the subtitle shown, whether it is an error colour,
    // whether it runs.
    Q_PROPERTY(QStringList subtitles READ subtitles NOTIFY changed)
    Q_PROPERTY(QVariantList failed READ failed NOTIFY changed)
    Q_PROPERTY(QVariantList running READ running NOTIFY changed)
public:
    explicit SelfTests(QObject* parent = nullptr) : QObject(parent) {}

    static constexpr const char* kNetworkDown = "Сеть недоступна";

    QStringList subtitles() const;
    QVariantList failed() const;
    QVariantList running() const;

    // Starts a check; nothing while it runs.
    Q_INVOKABLE void run(int check);

signals:
    void changed();

private:
    struct Check {
        std::optional<QString> result;
        std::optional<QString> error;
        bool running = false;
    };
    QCoro::Task<> _run(int check);

    Check m_checks[3];
};
