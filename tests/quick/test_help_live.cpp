// The report's progress over the live Help singleton, against the local backend's report
// routes: delivered (thanks after 900 ms), rate limited, and every route down (the exact
// clipboard report and the Telegram links through the opener seam); cancelling reports
// nothing.
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTest>

#include "auth_test_env.h"
#include "dev_feedback.h"
#include "backend/doh_resolver.h"
#include "qml_help_live.h"
#include "support/problem_report.h"

namespace {

// Runs a whole report through ReportProgress against local routes and checks the rows, the closing
// text and the recorded outcome. HelpEnv wires the pieces: it points a RecordingHelp at the local
// origins and resolver, installs it as the global Help facade and collects its events. A test
// scripts the routes and stages a report before it starts the progress, then waits in real time
// for the network while the timers run on the hand-moved test clock. RecordingHelp stands in for
// the system's link opener and clipboard, so a test can read what would have been opened or
// copied.
class RecordingHelp : public LiveHelp {
public:
    using LiveHelp::LiveHelp;
    bool openExternal(const QString& url) override
    {
        // Noted before the answer is known, so a link that did not open is listed too: with
        // nothing openable the list reads app, web.
        opened << url;
        return openable.contains(url);
    }
    void copyText(const QString& text) override { clipboard = text; }
    QStringList opened;
    QStringList openable;
    QString clipboard;
};

// The order of the members matters: help is built from env's services and its callback writes to
// events, so it is declared last and destroyed first.
struct HelpEnv {
    AuthTestEnv env;
    QList<QPair<QString, Json>> events;
    std::unique_ptr<RecordingHelp> help;

    HelpEnv()
    {
        DevFeedback& f = DevFeedback::of(env.backend());
        f.startOrigins();
        ReportSources s;
        s.auth = env.auth.get();
        s.host = env.host.get();
        // The sender's timers follow this clock, which moves only when a test advances it.
        s.clock = &env.clock;
        help = std::make_unique<RecordingHelp>(s, *env.account, [this](const QString& e, const Json& p) { events.append({e, p}); });
        help->routes.origins = {f.origin(DevFeedback::primary), f.origin(DevFeedback::backup), f.origin(DevFeedback::proxy)};
        // The secure route goes by name rather than by origin: localhost is looked up through the
        // resolver configured below, on the secure port. Both sides need the local backend's
        // certificates to accept its TLS.
        help->routes.secureSite = QStringLiteral("localhost");
        help->routes.extraCaCertificates = env.backend().caCertificates();
        DohSettings d;
        d.resolvers = {env.fixture.baseUrl() + QStringLiteral("/dns-query")};
        d.domain = QStringLiteral("localhost");
        d.port = f.securePort();
        d.extraCaCertificates = env.backend().caCertificates();
        d.clock = &env.clock;
        // These settings are shared by the whole process, so the destructor has to reset them or
        // the next test would resolve through a fixture that is gone.
        DohResolver::setSettings(d);
        // The facade gets a plain pointer and HelpEnv stays the owner.
        HelpFacade::provide(help.get());
    }
    ~HelpEnv()
    {
        // A destructor's body runs before the members go, so the facade lets go of help while it
        // still exists.
        HelpFacade::provide(nullptr);
        DohResolver::resetSettings();
    }
    DevFeedback& feedback() { return DevFeedback::of(env.backend()); }
    void stage(const Json& diagnostics, const QString& note)
    {
        help->stageReport(StagedReport{QStringLiteral("tok-9"), diagnostics, note});
    }
    // The outcome events as "outcome/detail", for example "completed/sent". Other events are
    // skipped, so comparing the whole list also proves that the outcome was reported just once.
    QStringList details() const
    {
        QStringList out;
        for (const auto& [event, props] : events)
            if (event == QLatin1String("recovery_path"))
                out << toQString(props.value("outcome", "")) + QLatin1Char('/') + toQString(props.value("detail", ""));
        return out;
    }
};

}

class HelpLiveTest : public QObject {
    Q_OBJECT
private slots:
    void deliveredThenThanksAfter900ms()
    {
        HelpEnv h;
        h.stage(Json{{"kind", "connection-report"}}, QStringLiteral("connection-report [slow/now]"));
        ReportProgress progress;
        QSignalSpy closed(&progress, &ReportProgress::closeRequested);
        progress.start();
        // Both conditions are awaited, since the progress may show the delivery before the outcome
        // event has arrived.
        QVERIFY(QTest::qWaitFor([&] { return progress.sent() && h.details().size() == 1; }, 10000));
        QCOMPARE(h.details(), QStringList{QStringLiteral("completed/sent")});
        // A delivery does not change the state: it stays Sending, and only sent() and the first
        // row's text tell that the report went through.
        QCOMPARE(progress.state(), ReportProgress::Sending);
        QCOMPARE(progress.rows().at(0).toMap().value("text").toString(), QStringLiteral("Готово"));
        // The first route delivered, so the second was never tried and still shows that it waits.
        QCOMPARE(progress.rows().at(1).toMap().value("text").toString(), QStringLiteral("Ожидание"));
        QCOMPARE(progress.rows().at(4).toMap().value("text").toString(), QStringLiteral("Если все каналы недоступны"));
        // 899 ms must not close the sheet and one more must, which pins the delay at exactly 900
        // ms.
        h.env.clock.advance(899);
        QCOMPARE(closed.size(), 0);
        h.env.clock.advance(1);
        QCOMPARE(closed.size(), 1);
        QCOMPARE(closed.first().first().toString(), QStringLiteral("Спасибо! Мы получили отчёт."));
    }

    void rateLimitedWaitsForThePerson()
    {
        HelpEnv h;
        // "later" is not a number of seconds. The progress then holds 0 rather than no value, and
        // the text is the one for 0.
        h.feedback().script(DevFeedback::primary, DevFeedback::status(429, Json{{"retry_after", "later"}}));
        h.stage(Json::object(), {});
        ReportProgress progress;
        progress.start();
        QVERIFY(QTest::qWaitFor([&] { return progress.state() == ReportProgress::RateLimited && !h.details().isEmpty(); }, 10000));
        QCOMPARE(h.details(), QStringList{QStringLiteral("completed/rate_limited")});
        QCOMPARE(progress.retryAfter(), std::optional<int>(0));
        QCOMPARE(progress.title(), QStringLiteral("Отчёт уже отправлен"));
        QCOMPARE(progress.text(), ReportSender::rateLimitedWords(0));
        QCOMPARE(progress.rows().at(0).toMap().value("text").toString(), QStringLiteral("Отчёт уже у нас"));
    }

    void openers_data()
    {
        QTest::addColumn<QStringList>("openable");
        QTest::addColumn<QStringList>("tried");
        QTest::addColumn<QString>("notice");
        const QString app = HelpFacade::botAppUrl();
        const QString web = HelpFacade::botWebUrl();
        // The web link is a fallback: it is tried only when the app link did not open, so this row
        // expects a single attempt.
        QTest::newRow("app opens") << QStringList{app} << QStringList{app} << "Сообщение скопировано в буфер обмена";
        QTest::newRow("web opens") << QStringList{web} << QStringList{app, web} << "Сообщение скопировано в буфер обмена";
        QTest::newRow("nothing opens") << QStringList{} << QStringList{app, web}
                                       << "Не удалось открыть Telegram. Сообщение скопировано — откройте бота вручную.";
    }
    // Every route down: all failed, then the clipboard report and Telegram.
    void openers()
    {
        QFETCH(QStringList, openable);
        QFETCH(QStringList, tried);
        QFETCH(QString, notice);
        HelpEnv h;
        // All four routes must be scripted down, because one that answers would end the run as
        // delivered and AllFailed would never come.
        for (auto r : {DevFeedback::primary, DevFeedback::backup, DevFeedback::proxy, DevFeedback::secure})
            h.feedback().script(r, DevFeedback::down());
        // The server name is here to be hidden: cdn.example.net must come out as the placeholder
        // in the clipboard text.
        const Json diagnostics{{"kind", "connection-report"}, {"engine", {{"sni_configured", "cdn.example.net"}}}};
        h.stage(diagnostics, QStringLiteral("connection-report [no_connect/now]: не грузит"));
        h.help->openable = openable;
        ReportProgress progress;
        QSignalSpy closed(&progress, &ReportProgress::closeRequested);
        progress.start();
        QVERIFY(QTest::qWaitFor([&] { return progress.state() == ReportProgress::AllFailed; }, 20000));
        QCOMPARE(h.details(), QStringList{QStringLiteral("failed/all_channels_failed")});
        QCOMPARE(progress.title(), QStringLiteral("Не удалось отправить"));
        // Rows 0 to 3 are the four routes; row 4 is the fallback line and keeps its own text.
        for (int i = 0; i < 4; ++i) QCOMPARE(progress.rows().at(i).toMap().value("text").toString(), QStringLiteral("Не удалось"));
        progress.openTelegram();
        // Compared to the last character, so the tag line, the order of note before diagnostics,
        // the hidden name and the closing newline are all fixed here.
        QCOMPARE(h.help->clipboard,
                 QStringLiteral("#trevalune-report\n"
                                R"({"note":"connection-report [no_connect/now]: не грузит","diagnostics":{"kind":"connection-report",)"
                                R"("engine":{"sni_configured":"<скрыто>"}}})"
                                "\n"));
        QCOMPARE(h.help->opened, tried);
        QCOMPARE(closed.size(), 1);
        // The notice depends on whether a link opened; the report is on the clipboard in each
        // case.
        QCOMPARE(closed.first().first().toString(), notice);
    }

    // "Отменить" while a route is tried: the sheet closes and no outcome is reported.
    void cancelReportsNothing()
    {
        HelpEnv h;
        // The hanging route keeps the first row at "trying", which gives the test time to cancel
        // in the middle of an attempt.
        h.env.backend().hang(QStringLiteral("/api/feedback/vpn-broken"));
        h.stage(Json::object(), {});
        ReportProgress progress;
        QSignalSpy closed(&progress, &ReportProgress::closeRequested);
        progress.start();
        QVERIFY(QTest::qWaitFor([&] { return progress.rows().at(0).toMap().value("status") == QStringLiteral("trying"); }, 5000));
        progress.dismiss();
        QCOMPARE(closed.size(), 1);
        // Closing with an empty text means that no notice is shown.
        QCOMPARE(closed.first().first().toString(), QString());
        // The route is released, the test clock jumps 20 seconds past pending timeouts and the
        // event loop runs for 100 ms. An outcome that was merely late would show up by then, so
        // the empty list means more than "not yet".
        h.env.backend().clearSwitches();
        h.env.clock.advance(20000);
        QTest::qWait(100);
        QVERIFY(h.details().isEmpty());
    }
};

QTEST_MAIN(HelpLiveTest)
#include "test_help_live.moc"
