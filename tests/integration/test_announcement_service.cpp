// The announcement service against the local backend: the announcement shown and kept by id,
// closing it for good, and the reports with their persistent queue.
#include <QTest>

#include "announcements/announcement_service.h"
#include "backend_fixture.h"
#include "dev_announcements.h"
#include "memory_secure_store.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

const QString kQueueKey = QStringLiteral("announcement_event_queue_v1");
const QString kDismissedKey = QStringLiteral("announcement_dismissed_v1");

struct AnnouncementEnv {
    BackendFixture fixture;
    VirtualClock clock;
    MemorySecureStore store;
    StorageService storage{store, clock};
    std::unique_ptr<BackendHost> host;
    std::unique_ptr<AnnouncementService> service;
    int notified = 0;
    QStringList swallowedLines;

    AnnouncementEnv()
    {
        qputenv("TREVALUNE_DEV_BACKEND", fixture.baseUrl().toUtf8());
        host = std::make_unique<BackendHost>(storage, clock);
        setSwallowedSink([this](const QString& line) { swallowedLines << line; });
        restart();
    }
    ~AnnouncementEnv()
    {
        service.reset();
        setSwallowedSink(nullptr);
        qunsetenv("TREVALUNE_DEV_BACKEND");
    }

    DevAnnouncements& dev() { return DevAnnouncements::of(fixture.backend()); }

    void restart()
    {
        service.reset();
        HttpClientOptions o = AnnouncementService::defaultClientOptions();
        o.extraCaCertificates = fixture.clientOptions().extraCaCertificates;
        service = std::make_unique<AnnouncementService>(*host, storage, clock, o);
        service->addListener([this] { ++notified; });
    }

    QList<Json> storedQueue() { return AnnouncementService::parseEventQueue(store.values.value(kQueueKey)); }
};

Announcement sample(const char* id = "7") { return *Announcement::parse(DevAnnouncements::sample(id)); }

}

class TestAnnouncementService : public QObject {
    Q_OBJECT
private slots:
    void refreshShowsNewAndKeepsKnownIds()
    {
        AnnouncementEnv e;
        e.dev().announcement = DevAnnouncements::sample("7");
        test::waitFor(e.service->refresh());
        QVERIFY(e.service->announcement());
        QCOMPARE(e.service->announcement()->id, QString("7"));
        QCOMPARE(e.service->announcement()->actions.size(), 2);
        QCOMPARE(e.notified, 1);

        // The same id with another text keeps the one already held.
        e.dev().announcement["title"] = "Другой заголовок";
        test::waitFor(e.service->refresh());
        QCOMPARE(e.service->announcement()->title, QString("Новые серверы"));
        QCOMPARE(e.notified, 1);

        e.dev().announcement = DevAnnouncements::sample("8");
        test::waitFor(e.service->refresh());
        QCOMPARE(e.service->announcement()->id, QString("8"));
        QCOMPARE(e.notified, 2);

        e.dev().announcement = nullptr;
        test::waitFor(e.service->refresh());
        QVERIFY(!e.service->announcement());
        QCOMPARE(e.notified, 3);
    }

    void failedRefreshKeepsTheQueue()
    {
        AnnouncementEnv e;
        e.dev().refuseEvents = true;
        test::waitFor(e.service->reportShown(sample()));
        QCOMPARE(e.service->eventQueue().size(), 1);
        QCOMPARE(e.storedQueue().size(), 1);

        e.dev().refuseEvents = false;
        e.fixture->forceStatus(503, QStringLiteral("/api/announcement"));
        test::waitFor(e.service->refresh());
        QCOMPARE(e.service->eventQueue().size(), 1);
        QVERIFY(e.dev().events.isEmpty());

        // The queue outlives a restart and goes out after the next good refresh.
        e.fixture->clearSwitches();
        e.restart();
        test::waitFor(e.service->refresh());
        QCOMPARE(e.dev().events.size(), 1);
        QCOMPARE(jsonText(e.dev().events.first()), QString(R"({"id":7,"event":"shown"})"));
        QVERIFY(e.service->eventQueue().isEmpty());
        QVERIFY(e.storedQueue().isEmpty());
    }

    void shownIsReportedOncePerRun()
    {
        AnnouncementEnv e;
        e.dev().refuseEvents = true;
        auto first = e.service->reportShown(sample());
        auto second = e.service->reportShown(sample());
        test::waitFor(std::move(first));
        test::waitFor(std::move(second));
        test::waitFor(e.service->reportShown(sample()));
        // The key was taken before the failed send: no second report.
        QCOMPARE(e.service->eventQueue().size(), 1);
        QCOMPARE(e.fixture->requestsTo("/api/announcement/event").size(), 1);
    }

    void queueDropsTheOldestBeyondFifty()
    {
        AnnouncementEnv e;
        e.dev().refuseEvents = true;
        const Announcement a = sample();
        for (int i = 1; i <= 51; ++i) {
            AnnouncementAction action = a.actions.first();
            action.id = QString("b%1").arg(i);
            test::waitFor(e.service->reportClick(a, action));
        }
        QCOMPARE(e.service->eventQueue().size(), 50);
        QCOMPARE(jsonText(e.service->eventQueue().first()), QString(R"({"id":7,"event":"click","action_id":"b2"})"));
        QCOMPARE(jsonText(e.storedQueue().last()), QString(R"({"id":7,"event":"click","action_id":"b51"})"));
        QCOMPARE(e.storedQueue().size(), 50);
    }

    void dismissedStaysDismissed()
    {
        AnnouncementEnv e;
        e.dev().announcement = DevAnnouncements::sample("7");
        test::waitFor(e.service->refresh());
        test::waitFor(e.service->dismiss(*e.service->announcement()));
        QVERIFY(!e.service->announcement());
        QCOMPARE(e.store.values.value(kDismissedKey), QString(R"(["7"])"));
        QCOMPARE(jsonText(e.dev().events.last()), QString(R"({"id":7,"event":"dismiss"})"));

        e.restart();
        test::waitFor(e.service->refresh());
        QCOMPARE(e.service->dismissedIds(), QStringList{"7"});
        QVERIFY(e.service->announcement());
        QVERIFY(!shouldShowAnnouncement(e.service->announcement(), e.service->dismissedIds()));
    }

    void notRecordedEventIsNotResent()
    {
        AnnouncementEnv e;
        e.fixture.backend().addRoute("POST", QStringLiteral("/api/announcement/event"),
                                      [](const DevRequest&) { return DevReply::json(Json{{"ok", false}}); });
        test::waitFor(e.service->reportShown(sample()));
        QVERIFY(e.service->eventQueue().isEmpty());
        QVERIFY(e.swallowedLines.join('\n').contains("announcement: сервер не записал событие shown"));
    }
};

QTEST_GUILESS_MAIN(TestAnnouncementService)
#include "test_announcement_service.moc"
