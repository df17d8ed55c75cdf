// The support screens' view models over the live Support singleton, the real chat service
// and the local backend: a new conversation with two files, a reply queued while the
// backend is down and sent later, an agent action, and the self-check asked for first
// while the VPN is off. Also the pure pieces: times, sizes, extensions, the sweep.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "auth_test_env.h"
#include "dev_support.h"
#include "qml_support_live.h"
#include "qml_support_pages.h"
#include "support/support_chat_service.h"

namespace {

// Most of the live path runs here for real: a case builds a LiveEnv, which signs the demo account
// in, starts the chat service against a local backend and provides the facade the pages work
// through. The case then drives a page or form, waits on the event loop for the asynchronous part,
// and compares the rows with what DevSupport holds. LiveEnv is declared before the page, so the
// page is destroyed first and the facade outlives it. The cases for times, sizes, extensions and
// the sweep call static functions and build no environment.
constexpr int kWaitMs = 30000;

// Member order matters: both stores are built from auth.storage, so auth has to come first, and it
// is destroyed last because members go in reverse order.
struct LiveEnv {
    AuthTestEnv auth;
    StorageSupportOutbox outboxStore{auth.storage};
    StorageSupportVideoDay videoStore{auth.storage};
    std::unique_ptr<SupportChatService> chat;
    std::unique_ptr<LiveSupport> facade;
    // Shared with the chat client as an interceptor; the destructor reads its count to learn when
    // the last request has ended.
    std::shared_ptr<InFlightCounter> inFlight = std::make_shared<InFlightCounter>();
    // Read through the connected callback at the time of asking. It stays false in these cases, so
    // the self-check finds the VPN off.
    bool vpnUp = false;
    // Counts calls of the connect callback, which does not raise vpnUp: even after a connect the
    // VPN still reads as off.
    int connects = 0;

    LiveEnv()
    {
        // Signing in comes before the service is built, so followAuth() below starts from a
        // signed-in account.
        auth.signInDemo();
        SupportChatOptions options;
        // The fixture's own certificate authority has to be passed on, here and to the scan below,
        // or TLS to the local backend would fail.
        options.extraCaCertificates = auth.fixture.clientOptions().extraCaCertificates;
        chat = std::make_unique<SupportChatService>(
            *auth.host, *auth.auth, [] { return Json{{"app_version", "1.0.0"}}; }, [](const Json&) {}, outboxStore,
            [] { return false; }, videoStore, auth.clock, options);
        // Added before followAuth(), so requests started by following the account are counted too.
        chat->client().addInterceptor(inFlight);
        chat->followAuth();
        SupportConnection c;
        c.connected = [this] { return vpnUp; };
        // A QCoro task starts at once and this body does not suspend, so connects has already
        // grown when the call returns and the captured pointer is not used afterwards.
        c.connect = [this]() -> QCoro::Task<> {
            ++connects;
            co_return;
        };
        c.snapshot = [] { return ScanConnection(); };
        const QString base = auth.fixture.baseUrl();
        const QList<QSslCertificate> ca = options.extraCaCertificates;
        const quint16 port = auth.backend().port();
        // A factory, so a scan gets a fresh object when one is asked for. Base, certificates and
        // port are captured by value because the constructor's locals are gone by then; the clock
        // is reached through this environment. The targets set here lead back to the local
        // backend.
        facade = std::make_unique<LiveSupport>(*chat, c, [this, base, ca, port] {
            ScanTargets t;
            t.resolverHost = QStringLiteral("127.0.0.1");
            t.resolverHttpsPort = port;
            t.exampleBase = t.speedBase = base;
            t.extraCaCertificates = ca;
            return std::make_unique<SupportScan>(auth.clock, t);
        });
        // Only a raw pointer is handed over. LiveEnv keeps the ownership and must withdraw the
        // pointer before the facade is deleted.
        SupportFacade::provide(facade.get());
        // The stored queue is read before a case begins, so a later reply does not race with the
        // loading.
        test::waitFor(chat->loadOutbox(), kWaitMs);
    }
    ~LiveEnv()
    {
        // No request of the chat may outlive the clock and the backend.
        chat->stopActivePolling();
        // The count falls only while the event loop runs, so this has to be a wait that processes
        // events and not a plain sleep.
        test::waitUntil([this] { return inFlight->count == 0; }, kWaitMs);
        auth.settle();
        // Teardown runs opposite to construction: the pointer is withdrawn, then the facade goes,
        // then the chat service the facade was given by reference.
        SupportFacade::provide(nullptr);
        facade.reset();
        chat.reset();
    }
    DevSupport& support() { return DevSupport::of(auth.backend()); }
};

// The file is closed when f leaves the scope, so the data is on disk before the caller uses the
// path. A failed open aborts the run, since QVERIFY returns without a value and cannot be used in
// a function that returns one.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the test file");
    f.write(data);
    return path;
}

}

class TestSupportLive : public QObject {
    Q_OBJECT
    QTemporaryDir m_files;

private slots:
    void newConversationWithTwoFiles()
    {
        LiveEnv env;
        NewThreadForm form;
        form.attachments()->attachFile(writeFile(m_files, QStringLiteral("screen.png"), QByteArray(2048, 'p')));
        // Both conditions are needed: the file must be listed and its attaching finished before
        // the next one is started.
        QVERIFY(test::waitUntil([&] { return form.attachments()->count() == 1 && !form.attachments()->attaching(); }, kWaitMs));
        // The first file came as a plain path and this one as a file URL, so attachFile() has to
        // accept both forms.
        form.attachments()->attachFile(QUrl::fromLocalFile(writeFile(m_files, QStringLiteral("log.pdf"), "%PDF-1.4")).toString());
        QVERIFY(test::waitUntil([&] { return form.attachments()->count() == 2 && !form.attachments()->attaching(); }, kWaitMs));
        QSignalSpy sent(&form, &NewThreadForm::sent);
        // The argument is empty, yet sending is allowed with two files attached.
        QVERIFY(form.canSend(QString()));
        form.send(QStringLiteral("Не подключается"), QStringLiteral("С утра"));
        // wait() counts only signals that arrive after it starts, so this also relies on send()
        // finishing later, from the event loop. The signal's first argument is the id of the new
        // conversation.
        QVERIFY(sent.wait(kWaitMs));
        const QString id = sent.first().first().toString();
        QVERIFY(!id.isEmpty());
        const DevSupport::Thread* t = env.support().thread(id);
        QVERIFY(t);
        QCOMPARE(t->subject, QStringLiteral("Не подключается"));
        QCOMPARE(t->messages.first().attachmentIds.size(), 2);
    }

    void replyQueuedWhileDownIsSentLater()
    {
        LiveEnv env;
        const QString id = env.support().seedThread(env.auth.accounts().byLogin(QStringLiteral("demo"))->id, 1);
        ConversationPage page;
        page.setThreadId(id);
        page.open();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, kWaitMs));
        QCOMPARE(page.messages()->rowCount(), 1);

        const QString messages = QStringLiteral("/api/support/threads/") + id + QStringLiteral("/messages");
        // The status is forced for this one path, so the failure is limited to the messages of
        // this conversation.
        env.auth.backend().forceStatus(502, messages); // the backend is down
        QSignalSpy sent(&page, &ConversationPage::sent);
        page.send(QStringLiteral("пока нет связи"));
        QVERIFY(sent.wait(kWaitMs)); // queued: the composer empties
        QVERIFY(test::waitUntil([&] { return page.messages()->rowCount() == 2; }, kWaitMs));
        // Row 0 is the seeded message and row 1 the reply. A queued reply is shown as a row of its
        // own kind until the backend has it.
        QCOMPARE(page.messages()->value(1, "kind").toString(), QStringLiteral("pending"));
        QVERIFY(page.messages()->value(1, "caption").toString().startsWith(QStringLiteral("Ждёт отправки")));

        // Sent later: the queued row becomes the message the backend keeps, in place.
        QSignalSpy inserted(page.messages(), &QAbstractItemModel::rowsInserted);
        QSignalSpy removed(page.messages(), &QAbstractItemModel::rowsRemoved);
        env.auth.backend().clearSwitches();
        test::waitFor(env.chat->flushOutbox(), kWaitMs);
        // An empty queue says the reply has left the service, not that the page has caught up; the
        // page is waited for separately below.
        QVERIFY(test::waitUntil([&] { return env.chat->pendingFor(id).isEmpty(); }, kWaitMs));
        QCOMPARE(env.support().thread(id)->messages.last().text, QStringLiteral("пока нет связи"));
        // The message id is empty while the row is pending, so a filled one shows that the row now
        // stands for the backend's message.
        QVERIFY(test::waitUntil([&] { return !page.messages()->value(1, "messageId").toString().isEmpty(); }, kWaitMs));
        QCOMPARE(page.messages()->rowCount(), 2);
        QCOMPARE(page.messages()->value(1, "kind").toString(), QStringLiteral("message"));
        QCOMPARE(page.messages()->value(1, "text").toString(), QStringLiteral("пока нет связи"));
        QCOMPARE(inserted.size(), 0);
        QCOMPARE(removed.size(), 0);
    }

    // A message written now reads the local clock of now (the test runs in a zone east of
    // UTC, so a time left in UTC or a date of its own would show).
    void messageTimeIsTheLocalTimeOfTheMessage()
    {
        LiveEnv env;
        // The minute is taken on both sides of the seeding. If the message is made at 10:04:59 and
        // read at 10:05:00, before is 10:04 and after is 10:05, and either is accepted.
        const QString before = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
        const QString id = env.support().seedThread(env.auth.accounts().byLogin(QStringLiteral("demo"))->id, 1);
        ConversationPage page;
        page.setThreadId(id);
        page.open();
        QVERIFY(test::waitUntil([&] { return !page.loading() && page.messages()->rowCount() == 1; }, kWaitMs));
        const QString after = QDateTime::currentDateTime().toString(QStringLiteral("HH:mm"));
        const QString shown = page.messages()->value(0, "time").toString();
        QVERIFY2(shown == before || shown == after, qPrintable(shown + " at " + after));
        const QDateTime created = env.support().thread(id)->messages.first().createdAt;
        // The check against the stored creation time is exact, with no allowance for a minute that
        // passes.
        QCOMPARE(shown, created.toLocalTime().toString(QStringLiteral("HH:mm")));
    }

    void agentActionAndUnknownAction()
    {
        LiveEnv env;
        const QString id = env.support().seedThread(env.auth.accounts().byLogin(QStringLiteral("demo"))->id, 1);
        ConversationPage page;
        page.setThreadId(id);
        page.open();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, kWaitMs));
        // Drops the requests made by opening the page, so the checks below see only what follows.
        env.auth.backend().clearRequests();
        page.runAction(QStringLiteral("open_settings"));
        // Checked without a wait: an unknown action is refused inside the call itself.
        QCOMPARE(page.errorText(), QStringLiteral("Эта кнопка требует более новой версии приложения."));
        page.runAction(QStringLiteral("resolved"));
        const QString confirm = QStringLiteral("/api/support/threads/") + id + QStringLiteral("/confirm");
        QVERIFY(test::waitUntil([&] { return !env.auth.backend().requestsTo(confirm).isEmpty(); }, kWaitMs));
        // The page may still read messages with GET, so the requests are judged by method and not
        // by number.
        for (const DevRequest& r : env.auth.backend().requestsTo(QStringLiteral("/api/support/threads/") + id + QStringLiteral("/messages")))
            QCOMPARE(r.method, QByteArray("GET")); // the unknown action sent nothing
    }

    void selfCheckAsksFirstWhileTheVpnIsOff()
    {
        LiveEnv env;
        const QString id = env.support().seedThread(env.auth.accounts().byLogin(QStringLiteral("demo"))->id, 1);
        ConversationPage page;
        page.setThreadId(id);
        page.open();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, kWaitMs));
        QSignalSpy asked(&page, &ConversationPage::askVpnOff);
        page.startScan();
        // The question is raised within startScan(), and the scan does not begin until it is
        // answered.
        QCOMPARE(asked.size(), 1);
        QVERIFY(!page.scanning());
        page.answerVpnOff(QString()); // dismissed
        QVERIFY(!page.scanning());

        // The answer itself starts the scan, without another startScan(). This choice measures the
        // network as it is, so connects must stay 0.
        page.answerVpnOff(QStringLiteral("network"));
        QVERIFY(page.scanning());
        QVERIFY(test::waitUntil([&] { return !page.scanning(); }, kWaitMs));
        QCOMPARE(env.connects, 0);
        // The report reaches the backend as the last message of the conversation.
        const QString text = env.support().thread(id)->messages.last().text;
        QVERIFY2(text.startsWith(QStringLiteral("Проверка связи, выполнена приложением:\n⚠ Что измерено: ОБЫЧНАЯ сеть")), qPrintable(text));

        page.answerVpnOff(QStringLiteral("connect"));
        QVERIFY(test::waitUntil([&] { return !page.scanning(); }, kWaitMs));
        // The callback ran once and left vpnUp false; the report then speaks of an attempted
        // connection.
        QCOMPARE(env.connects, 1);
        QVERIFY(env.support().thread(id)->messages.last().text.contains(QStringLiteral("попытка ВПН-подключения")));
    }

    void supportTime_data()
    {
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        const QDateTime now(QDate(2026, 3, 5), QTime(18, 0));
        QTest::newRow("today") << QDateTime(QDate(2026, 3, 5), QTime(9, 5)) << "09:05";
        QTest::newRow("yesterday") << QDateTime(QDate(2026, 3, 4), QTime(9, 5)) << "04.03 09:05";
        // Day and month equal those of now and only the year differs. A comparison without the
        // year would take it for today and print 09:05 alone.
        QTest::newRow("same day another year") << QDateTime(QDate(2025, 3, 5), QTime(9, 5)) << "05.03 09:05";
    }
    void supportTime()
    {
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(SupportFacade::formatSupportTime(time, QDateTime(QDate(2026, 3, 5), QTime(18, 0))), text);
    }

    void sizeLabels_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("label");
        // One below the 1024 limit, so it stays in bytes. The next rows: 1536 / 1024 = 1.5 rounds
        // up to 2, 1048576 is exactly 1024 * 1024 and gives 1.0, and 7450032 / 1048576 is about
        // 7.10.
        QTest::newRow("bytes") << qint64(1023) << "1023 Б";
        QTest::newRow("kilobytes rounded") << qint64(1536) << "2 КБ";
        QTest::newRow("megabytes") << qint64(1048576) << "1.0 МБ";
        QTest::newRow("megabytes one decimal") << qint64(7340032 + 110000) << "7.1 МБ";
    }
    void sizeLabels()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, label);
        QCOMPARE(SupportFacade::sizeLabel(bytes), label);
    }

    void extensions_data()
    {
        QTest::addColumn<QString>("mime");
        QTest::addColumn<QString>("ext");
        QTest::newRow("png") << "image/png" << "png";
        QTest::newRow("pdf") << "application/pdf" << "pdf";
        QTest::newRow("no slash") << "weird" << "bin";
        // The part after the slash is not taken over as it stands: a type outside the saved kinds
        // falls back to bin, as does one with no slash.
        QTest::newRow("not a saved kind") << "application/x-sh" << "bin";
    }
    void extensions()
    {
        QFETCH(QString, mime);
        QFETCH(QString, ext);
        SupportAttachment a;
        a.id = QStringLiteral("a1");
        a.mime = mime;
        QCOMPARE(ConversationPage::extensionFor(a), ext);
    }

    void sweepRemovesOldFilesOfThePrefixOnly()
    {
        QTemporaryDir dir;
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // setFileTime() needs an open file, so the file is opened again after writing. The age
        // counts back from the same now that the sweep gets, which makes the limit below exact.
        const auto make = [&](const QString& name, qint64 ageSeconds) {
            const QString path = writeFile(dir, name, "x");
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.setFileTime(now.addSecs(-ageSeconds), QFileDevice::FileModificationTime));
        };
        // 21600 seconds are six hours, and a file of exactly that age is already removed. The next
        // one is a minute younger, 21540 seconds, and stays. The third is 25 hours old but lacks
        // the prefix.
        make(QStringLiteral("trevalune_att_a1.png"), 21600);
        make(QStringLiteral("trevalune_att_a2.pdf"), 21600 - 60);
        make(QStringLiteral("other.png"), 90000);
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("trevalune_att_dir")));
        // The result is the number of files removed: one of the two old files, with the directory
        // of the same prefix not counted.
        QCOMPARE(ConversationPage::sweepTemporaryFiles(dir.path(), now), 1);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("trevalune_att_a1.png"))));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("trevalune_att_a2.pdf"))));
        QVERIFY(QFile::exists(dir.filePath(QStringLiteral("other.png"))));
    }
};

// These cases need an event loop for the network but no window, so the application is made without
// a GUI.
QTEST_GUILESS_MAIN(TestSupportLive)
#include "test_support_live.moc"
