// The support chat against the local backend: paging and merge, refusals as texts, the
// outbox across restarts and sign-in changes, uploads, downloads and the play link.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

#include "auth_test_env.h"
#include "dev_support.h"
#include "support/support_chat_service.h"
#include "core/swallowed.h"


// Loopback round trips under a loaded machine can take seconds: the waits are generous.
constexpr int kWaitMs = 30000;
namespace {

// The second person of these tests. The account exists in the backend from the start but is signed
// in by hand, and only where a queue has to meet somebody else's session.
const QString kOtherLogin = QStringLiteral("other@trevalune.test");
const QString kOtherPassword = QStringLiteral("other-password");

// One person's whole world for a test: the signed-in backend, the stores and a chat service that
// can be stopped and started over them. The stores are declared after auth because they are built
// on its storage, and before chat because the service is handed references to them, so they are
// destroyed after it.
struct SupportEnv {
    AuthTestEnv auth;
    StorageSupportOutbox outboxStore{auth.storage};
    StorageSupportVideoDay videoStore{auth.storage};
    StorageSupportThreads threadsStore{auth.storage};
    QTemporaryDir downloads;
    std::unique_ptr<SupportChatService> chat;
    // Shared with the service's client, which gets it as an interceptor. settle() reads its count
    // to learn whether a request is still on its way; start() makes a new one for the new client.
    std::shared_ptr<InFlightCounter> inFlight;
    // Belongs to the environment and not to the service, so events of the runs before and after a
    // restart collect in one list. A test that expects a single event after restart() thereby also
    // checks that the first run reported none.
    QList<Json> recoveryEvents;
    Observable::ListenerId listener = 0;

    SupportEnv()
    {
        // Added before anyone signs in. The id 3001 is repeated as a plain number in the rows of
        // storedThreadsBelongToTheirOwner and in unauthorizedParksTheQueue, so it has to change in
        // those places together.
        DevAccounts::Account other;
        other.id = 3001;
        other.username = QStringLiteral("other");
        other.email = kOtherLogin;
        other.password = kOtherPassword;
        auth.accounts().accounts.insert(other.id, other);
        // The sign-in comes before start(), so the first service already finds the demo account
        // when it follows auth.
        auth.signInDemo();
        start();
    }
    ~SupportEnv() { stop(); }

    // A new service over the same store, following the account as the composition root wires it.
    void start()
    {
        SupportChatOptions options;
        // The service gets the fixture's certificates because the local backend answers over https
        // with a certificate that the fixture brings along.
        options.extraCaCertificates = auth.fixture.clientOptions().extraCaCertificates;
        options.downloadDir = downloads.path();
        options.threadsStore = &threadsStore;
        // The recovery callback captures this environment, so the service must not outlive it; the
        // destructor's stop() sees to that. The context callback gives just an app version: the
        // "platform" that a new thread is later checked for does not come from here.
        chat = std::make_unique<SupportChatService>(
            *auth.host, *auth.auth, [] { return Json{{"app_version", "1.0.0"}}; },
            [this](const Json& props) { recoveryEvents.append(props); }, outboxStore, [] { return false; }, videoStore,
            auth.clock, options);
        inFlight = std::make_shared<InFlightCounter>();
        // Attached before followAuth() runs below, so that requests started by following the
        // account are counted too and settle() can wait for them.
        chat->client().addInterceptor(inFlight);
        // The listener holds a plain pointer, not the unique_ptr. It is valid only until chat is
        // reset, which is why stop() takes the listener off before it destroys the service.
        SupportChatService* c = chat.get();
        listener = auth.auth->addListener([c] { c->followAuth(); });
        // Called once by hand for the account that is signed in, or missing, right now; the
        // listener covers the changes that come later.
        chat->followAuth();
    }
    void settle()
    {
        // Waits in real time, up to five seconds, for the chat's own requests and then for auth's.
        // Tests that assert "nothing was sent" call settle() first, otherwise a late request could
        // slip past the check.
        test::waitUntil([this] { return !inFlight || inFlight->count == 0; }, 5000);
        auth.settle();
    }
    void stop()
    {
        // The order matters: requests end while the service still exists, then auth forgets the
        // listener, then the service goes. Checking chat keeps a second stop() from removing the
        // listener twice, as happens when a test stops the service and the destructor follows.
        settle();
        if (chat) auth.auth->removeListener(listener);
        chat.reset();
    }
    // Stands for closing and reopening the program: everything the service held in memory is gone,
    // while the stores, the sign-in, the clock and the backend stay as they were.
    void restart()
    {
        stop();
        start();
    }

    DevBackend& backend() { return auth.backend(); }
    DevSupport& support() { return DevSupport::of(auth.backend()); }
    qint64 demoId() { return auth.accounts().byLogin(QStringLiteral("demo"))->id; }
    // The stored record as it lies in the store, an object with "owner" and "items". A key that
    // was never written reads as JSON null, and "items" of that has size 0, so a comparison with 0
    // holds both for an emptied queue and for an absent one.
    Json storedOutbox() { return parseJson(auth.store.values.value(QStringLiteral("support_outbox_v1"), QStringLiteral("null"))); }
    // What the host ring hears from the system about the network.
    void setNetworkUp(bool up)
    {
        // The coroutine reads up from the lambda object kept in osNetworkUp, not from a copy in
        // its own frame. That works because the body reads it without suspending first, so a later
        // call that replaces the function cannot pull it away in between.
        auth.host->osNetworkUp = [up]() -> QCoro::Task<std::optional<bool>> { co_return up; };
    }
    // A round in which every host failed: the ring pauses its background requests.
    void failARound()
    {
        // The background refresh ends without throwing although its connection is closed. The
        // switches are cleared afterwards, so from here on the backend would answer: whatever a
        // test then finds unsent was held back by the pause. A missing pause aborts the run, since
        // every later check would rest on it.
        backend().closeConnection(QStringLiteral("/api/support/threads"));
        test::waitFor(chat->refreshThreads(true));
        backend().clearSwitches();
        if (!auth.host->pauseUntil()) qFatal("the ring did not pause");
    }
    int postsTo(const QString& path)
    {
        const auto sent = backend().requestsTo(path);
        // The same paths also serve GET requests for lists and messages, so counting all requests
        // to a path would not tell how many sends there were.
        return int(std::count_if(sent.begin(), sent.end(), [](const DevRequest& r) { return r.method == "POST"; }));
    }
};

QString messagesPath(const QString& thread) { return QStringLiteral("/api/support/threads/") + thread + QStringLiteral("/messages"); }

QStringList idsOf(const QList<SupportMessage>& list)
{
    QStringList ids;
    for (const auto& m : list) ids.append(m.id);
    return ids;
}

// Both ends are included: range(71, 120) gives fifty ids, as decimal text in numeric order.
// Comparing it with idsOf() checks membership, order and the absence of duplicates at once.
QStringList range(qint64 from, qint64 to)
{
    QStringList ids;
    for (qint64 i = from; i <= to; ++i) ids.append(QString::number(i));
    return ids;
}

SupportChatException chatErrorOf(const std::function<void()>& run)
{
    try {
        run();
    } catch (const SupportChatException& e) {
        return e;
    }
    return SupportChatException(QStringLiteral("<nothing thrown>"), false);
}

// WriteOnly truncates, so a name used by several tests or rows in the shared folder starts afresh.
// The data is flushed and the file closed when f goes out of scope, so callers can resize or read
// it right after the return.
QString writeFile(const QTemporaryDir& dir, const QString& name, const QByteArray& data)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the test file");
    f.write(data);
    return path;
}

// A file of the given length that takes no room on disk beyond its head.
QString writeSparseFile(const QTemporaryDir& dir, const QString& name, const QByteArray& head, qint64 size)
{
    // The head is written and closed first, then the file is stretched; the added part reads as
    // zeros. The size must not be below the head's length, or the resize would cut it. An 80 MiB
    // video costs no real writing this way.
    const QString path = writeFile(dir, name, head);
    if (!QFile::resize(path, size)) qFatal("cannot size the test file");
    return path;
}

// Highest byte first, as MP4 fields are stored: 61000 is 0x0000EE48 and becomes 00 00 EE 48. The
// mask and the cast keep exactly one byte per step.
QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    for (int i = 0; i < 4; ++i) b[i] = char((v >> (24 - 8 * i)) & 0xFF);
    return b;
}
// The length field counts its own four bytes and the four of the type: a payload of 100 bytes
// gives a box of 108. The type has to be exactly four characters, because nothing here pads or
// cuts it.
QByteArray box(const char* type, const QByteArray& payload) { return be32(quint32(8 + payload.size())) + type + payload; }
// The head of an MP4 of the given length in seconds.
QByteArray mp4Head(quint32 seconds)
{
    // After the version and flags come two times, then the units per second and the duration in
    // those units. With 1000 units a second, mp4Head(61) stores 61000, which is 61 s. The zero
    // version byte means 32-bit fields; the trailing 80 bytes fill up the rest of the box. The
    // whole head is 24 + 116 = 140 bytes, well within the 4096 the tests use.
    const QByteArray mvhd = box("mvhd", QByteArray(4, '\0') + be32(0) + be32(0) + be32(1000) + be32(seconds * 1000) + QByteArray(80, '\0'));
    return box("ftyp", QByteArray("isom") + be32(0) + "isommp41") + box("moov", mvhd);
}

// Memory the process holds now.
qint64 residentBytes()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly)) qFatal("no /proc/self/statm");
    const QList<QByteArray> fields = statm.readAll().split(' ');
    // The second field of statm is the number of resident pages, hence the multiplication by the
    // page size. This exists on Linux only.
    return fields.value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

} // namespace

// Every test builds its own SupportEnv, so no backend, store or clock state passes between tests
// or data rows. Shared is only the folder for files to upload, which lives as long as the test
// object. Time moves by advancing the environment's clock, while answers travel over real sockets,
// so their effects are awaited with the QTRY macros.
class SupportChatTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_files;

private slots:
    void pagingAndMerge()
    {
        SupportEnv env;
        // Seeded messages have the ids 1 to 120, which lets the expected pages be written as
        // ranges.
        const QString thread = env.support().seedThread(env.demoId(), 120);
        env.support().thread(thread)->unread = 2;
        test::waitFor(env.chat->refreshThreads());
        QVERIFY(env.chat->threadsLoaded());
        QCOMPARE(env.chat->unreadTotal(), 2);

        test::waitFor(env.chat->openThread(thread));
        // Opening loads the newest fifty, 71 to 120, and marks the thread read, which takes the
        // unread total from 2 to 0 without another refresh of the list by the test.
        QCOMPARE(idsOf(env.chat->messagesOf(thread)), range(71, 120));
        QVERIFY(env.chat->hasMoreBefore(thread));
        QCOMPARE(env.chat->unreadTotal(), 0);
        // The first call asks for what lies before 71 and brings 21 to 70; the second asks before
        // 21 and brings the last twenty. That is why the last request must carry before=21. Both
        // pass mark_read=0: reading history does not count as reading news.
        test::waitFor(env.chat->loadOlder(thread));
        test::waitFor(env.chat->loadOlder(thread));
        QCOMPARE(idsOf(env.chat->messagesOf(thread)), range(1, 120)); // "9" before "10", "99" before "100"
        QVERIFY(!env.chat->hasMoreBefore(thread));
        const auto older = env.backend().requestsTo(messagesPath(thread)).last();
        QCOMPARE(older.query.queryItemValue("before"), QStringLiteral("21"));
        QCOMPARE(older.query.queryItemValue("mark_read"), QStringLiteral("0"));
        const int requests = env.backend().requestsTo(messagesPath(thread)).size();
        test::waitFor(env.chat->loadOlder(thread)); // nothing older: nothing sent
        QCOMPARE(env.backend().requestsTo(messagesPath(thread)).size(), requests);

        // The active poll asks for what came after the newest message, every 25 s.
        const qint64 agent = env.support().addAgentMessage(thread, QStringLiteral("Здравствуйте"));
        // Polling is started after the agent's message exists, and one full interval on the clock
        // makes the first poll due. The request itself is real, so the message is awaited. It must
        // be added behind the 120 known ones, not replace them.
        env.chat->startActivePolling(thread);
        env.auth.clock.advance(SupportChatService::kActivePollMs);
        QTRY_COMPARE_WITH_TIMEOUT(env.chat->messagesOf(thread).size(), 121, kWaitMs);
        QCOMPARE(env.chat->messagesOf(thread).last().id, QString::number(agent));
        QVERIFY(env.chat->messagesOf(thread).last().fromAgent());
        QCOMPARE(env.backend().requestsTo(messagesPath(thread)).last().query.queryItemValue("after"), QStringLiteral("120"));
        env.chat->stopActivePolling();
    }

    // The paging facts of an answer: which forms of "has_more_before" count, and a
    // "prev_cursor" of "0" giving way to the page's oldest message.
    void pagingFacts_data()
    {
        // The first two columns are raw JSON pieces, spliced into the answer as they are: R"("7")"
        // is a string with its quotes, while true and null stand bare. In the rows without more
        // pages the cursor is deliberately usable, to show that it does not bring a request by
        // itself.
        QTest::addColumn<QString>("more");
        QTest::addColumn<QString>("cursor");
        QTest::addColumn<bool>("hasMore");
        QTest::addColumn<QString>("before");
        QTest::newRow("true") << "true" << R"("7")" << true << "7";
        // A cursor of "0" is no position, so the next request must use 30, the smaller id on the
        // page. The row below checks the same for a null cursor.
        QTest::newRow("one") << "1" << R"("0")" << true << "30";
        QTest::newRow("text true") << R"("true")" << "null" << true << "30";
        QTest::newRow("text false") << R"("false")" << R"("7")" << false << "";
        QTest::newRow("zero") << "0" << R"("7")" << false << "";
    }
    void pagingFacts()
    {
        QFETCH(QString, more);
        QFETCH(QString, cursor);
        QFETCH(bool, hasMore);
        QFETCH(QString, before);
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        const Json page = parseJson(QStringLiteral(R"({"messages":[{"message_id":"30"},{"message_id":"31"}],"has_more_before":)") + more
                                    + QStringLiteral(R"(,"prev_cursor":)") + cursor + QStringLiteral("}"));
        // With status 200 the refusal switch serves as a way to hand out a made-up page once, in
        // place of the seeded message.
        env.support().refuseNext("GET", messagesPath(thread), 200, page);
        test::waitFor(env.chat->openThread(thread));
        QCOMPARE(env.chat->hasMoreBefore(thread), hasMore);
        const int sent = env.backend().requestsTo(messagesPath(thread)).size();
        test::waitFor(env.chat->loadOlder(thread));
        const auto requests = env.backend().requestsTo(messagesPath(thread));
        // The flag decides whether loadOlder() goes to the network at all: one more request when
        // older messages are announced, none otherwise.
        QCOMPARE(requests.size(), sent + (hasMore ? 1 : 0));
        if (hasMore) QCOMPARE(requests.last().query.queryItemValue("before"), before);
    }

    void confirmingResolutionRefreshesTheList()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        // The test never asks for the list itself. That it holds one resolved thread afterwards
        // shows that confirming fetched it.
        test::waitFor(env.chat->confirmResolution(thread, true));
        QCOMPARE(env.chat->threads().size(), 1);
        QVERIFY(env.chat->threads().first().resolved());
        QCOMPARE(QString::fromUtf8(env.backend().requestsTo(QStringLiteral("/api/support/threads/") + thread + QStringLiteral("/confirm")).last().body),
                 QStringLiteral(R"({"resolved":true})"));
    }

    void backgroundPollingRefreshesTheList()
    {
        SupportEnv env;
        env.chat->startBackgroundPolling();
        env.support().seedThread(env.demoId(), 1);
        // One millisecond short of the interval the list must still be unloaded; the next one
        // completes it. Both steps use the service's own constant, so a changed interval does not
        // break the test.
        env.auth.clock.advance(SupportChatService::kThreadListPollMs - 1);
        QVERIFY(!env.chat->threadsLoaded());
        env.auth.clock.advance(1);
        QTRY_VERIFY_WITH_TIMEOUT(env.chat->threadsLoaded(), kWaitMs);
        QCOMPARE(env.chat->threads().size(), 1);
    }

    void refusalsReadAsText_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("retryable");
        // Waiting times from a minute up are rounded up to whole minutes: 90 s reads as 2 min, so
        // that a person who follows the text does not come back too early.
        QTest::newRow("429 retry") << 429 << R"({"retry_after":90})" << "Слишком часто — попробуйте через 2 мин." << true;
        QTest::newRow("404") << 404 << "{}" << "Это обращение больше недоступно. Создайте новое." << false;
        // The number in the text is the backend's max of 100, not the local limit of 4000 that is
        // checked before sending.
        QTest::newRow("too long") << 400 << R"({"error":"text_too_long","max":100})" << "Сообщение слишком длинное — не больше 100 символов." << false;
    }
    void refusalsReadAsText()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, text);
        QFETCH(bool, retryable);
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.support().refuseNext("POST", messagesPath(thread), status, parseJson(body));
        // A refusal is an answer, unlike a 502 or a lost connection: it is thrown to the caller
        // and nothing goes into the outbox, not even for the retryable 429.
        const auto e = chatErrorOf([&] { test::waitFor(env.chat->reply(thread, QStringLiteral("hi"))); });
        QCOMPARE(e.message(), text);
        QCOMPARE(e.retryable(), retryable);
        QVERIFY(!env.chat->busy());
        QVERIFY(env.chat->outbox().isEmpty());
    }

    void limitsAreCheckedBeforeSending()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        // 4000 characters are the most that passes and 4001 the least that is refused, so the pair
        // pins the limit from both sides.
        test::waitFor(env.chat->reply(thread, QString(4000, QLatin1Char('x'))));
        const auto e = chatErrorOf([&] { test::waitFor(env.chat->reply(thread, QString(4001, QLatin1Char('x')))); });
        QCOMPARE(e.message(), QStringLiteral("Сообщение слишком длинное — не больше 4000 символов."));
        QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->reply(thread, QStringLiteral("   "))); }).message(),
                 QStringLiteral("Напишите текст сообщения."));
        // Blank text is refused alone but accepted together with an attachment, and then it goes
        // out as empty text, without the three spaces.
        test::waitFor(env.chat->reply(thread, QStringLiteral("   "), {QStringLiteral("a9")}));
        const auto sends = env.backend().requestsTo(messagesPath(thread));
        const auto posts = std::count_if(sends.begin(), sends.end(), [](const DevRequest& r) { return r.method == "POST"; });
        // Two sends for four attempts: the reply of 4000 characters and the one with the
        // attachment. The two refused ones never left the program.
        QCOMPARE(posts, 2);
        QCOMPARE(env.support().thread(thread)->messages.last().text, QString());
    }

    // Written while the backend cannot be reached (or its answer is lost), kept across a
    // restart, sent later once.
    void queuedMessageSurvivesRestart_data()
    {
        QTest::addColumn<bool>("newThread");
        QTest::addColumn<bool>("answerLost"); // the backend stored it, the answer never came
        QTest::newRow("reply, backend failing") << false << false;
        QTest::newRow("reply, answer lost") << false << true;
        QTest::newRow("new thread, backend failing") << true << false;
    }
    void queuedMessageSurvivesRestart()
    {
        QFETCH(bool, newThread);
        QFETCH(bool, answerLost);
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        const QString path = newThread ? QStringLiteral("/api/support/threads") : messagesPath(thread);
        // The two failures look alike to the sender but not to the backend. With the 502 nothing
        // was stored; with a lost answer the message is already there, and sending it again must
        // not double it.
        if (answerLost) env.support().loseAnswers = 1;
        else env.backend().forceStatus(502, path);

        if (newThread) {
            // A thread that could not be created gives an empty id instead of an error: the
            // request is queued, and no thread id exists until the backend has stored it.
            const auto id = test::waitFor(env.chat->createThread({}, QStringLiteral("Тема"), QStringLiteral("не работает")));
            QVERIFY(!id);
            QCOMPARE(env.chat->pendingNewThreads().size(), 1);
        } else {
            test::waitFor(env.chat->reply(thread, QStringLiteral("  не работает ")));
            QCOMPARE(env.chat->pendingFor(thread).size(), 1);
        }
        QVERIFY(env.chat->unreachable());
        QVERIFY(env.chat->outboxTimerActive());
        // The client id is made when the message is written and kept with the queued item over the
        // restart. It is what lets the backend recognise a repeated send, so the test counts
        // messages by it and not by text.
        const QString clientId = env.chat->outbox().first().clientMessageId;
        QCOMPARE(env.storedOutbox()["owner"].get<qint64>(), env.demoId());
        QCOMPARE(env.storedOutbox()["items"].size(), 1u);

        env.backend().clearSwitches();
        // The clock moves before the restart and not after it, so the reported wait_ms of exactly
        // 5000 can only come from a time stored with the item, not from one the new service took.
        env.auth.clock.advance(5000);
        env.restart();
        // Right after the start the queue in memory is still empty, since reading the store takes
        // an asynchronous step. loadOutbox() waits for that step, and the items found then go out
        // without a flush asked for by the test.
        QCOMPARE(env.chat->outbox().size(), 0);
        test::waitFor(env.chat->loadOutbox());
        QTRY_VERIFY_WITH_TIMEOUT(env.chat->outbox().isEmpty(), kWaitMs);
        // Exactly one, also in the row where the backend had stored the message before its answer
        // was lost.
        QCOMPARE(env.support().messagesWithClientId(clientId), 1);
        QVERIFY(!env.chat->unreachable());
        QCOMPARE(env.storedOutbox()["items"].size(), 0u);
        QCOMPARE(env.recoveryEvents.size(), 1);
        const Json event = env.recoveryEvents.first();
        QCOMPARE(event["outcome"].get<std::string>(), std::string("sent_later"));
        QCOMPARE(event["path"].get<std::string>(), std::string("support_telegram_fallback"));
        QCOMPARE(event["detail"].get<std::string>(), std::string("tunnel_down"));
        QCOMPARE(event["wait_ms"].get<qint64>(), 5000);
        if (newThread) {
            // The seeded thread and the created one. The seeded thread is there in this row too,
            // so a count of 1 would mean the new thread was never made.
            QCOMPARE(env.support().threads.size(), 2);
            QCOMPARE(env.support().threads.last().context["platform"].get<std::string>(), std::string("desktop"));
        } else {
            // The reply was written with spaces around it; they are cut off before it is sent.
            QCOMPARE(env.support().thread(thread)->messages.last().text, QStringLiteral("не работает"));
        }
    }

    void replyWaitsBehindTheQueue()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.backend().forceStatus(502, messagesPath(thread));
        test::waitFor(env.chat->reply(thread, QStringLiteral("first")));
        // With an older item waiting, a new reply joins the end of the queue instead of going out
        // directly. Otherwise, with the backend back at that moment, "second" could arrive before
        // "first".
        test::waitFor(env.chat->reply(thread, QStringLiteral("second")));
        QCOMPARE(env.chat->outbox().size(), 2);
        // The second reply starts a flush at once; it meets the 502 too, and the queue then waits for the timer.
        env.settle();
        QCOMPARE(env.chat->outbox().size(), 2);
        env.backend().clearSwitches();
        env.auth.clock.advance(SupportChatService::kOutboxRetryMs);
        QTRY_VERIFY_WITH_TIMEOUT(env.chat->outbox().isEmpty(), kWaitMs);
        const auto& messages = env.support().thread(thread)->messages;
        QCOMPARE(messages.at(messages.size() - 2).text, QStringLiteral("first"));
        QCOMPARE(messages.last().text, QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(!env.chat->outboxTimerActive(), kWaitMs); // stopped once the flush that emptied the queue ends
    }

    void refusedQueuedItemIsDroppedAndNoted()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.backend().forceStatus(502, messagesPath(thread));
        test::waitFor(env.chat->reply(thread, QStringLiteral("lost thread")));
        env.backend().clearSwitches();
        // The 404 arrives during a flush, when no caller is waiting to be told. The item is
        // dropped, since repeating it could not help, and lastRejected() keeps the reason and the
        // text so that both can still be shown.
        env.support().refuseNext("POST", messagesPath(thread), 404, Json::object());
        test::waitFor(env.chat->flushOutbox());
        QVERIFY(env.chat->outbox().isEmpty());
        QVERIFY(env.chat->lastRejected());
        QCOMPARE(env.chat->lastRejected()->reason, QStringLiteral("Это обращение больше недоступно. Создайте новое."));
        QCOMPARE(env.chat->lastRejected()->text, QStringLiteral("lost thread"));
    }

    void tooManyHoldsTheQueue()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.backend().forceStatus(502, messagesPath(thread));
        test::waitFor(env.chat->reply(thread, QStringLiteral("wait")));
        env.backend().clearSwitches();
        // Other than a 404, a 429 leaves the item in place and explains the delay through
        // outboxHoldReason(). The body names no waiting time, so the text falls back to a minute.
        env.support().refuseNext("POST", messagesPath(thread), 429, Json::object());
        test::waitFor(env.chat->flushOutbox());
        QCOMPARE(env.chat->outbox().size(), 1);
        QCOMPARE(env.chat->outboxHoldReason(), QStringLiteral("Слишком много сообщений подряд — подождите минуту."));
    }

    // A 401 during a flush: the queue is parked for the same person; their next session
    // sends it, another person's sign-in erases it unsent.
    void unauthorizedParksTheQueue_data()
    {
        QTest::addColumn<bool>("samePerson");
        QTest::newRow("same person signs in again") << true;
        QTest::newRow("another person signs in") << false;
    }
    void unauthorizedParksTheQueue()
    {
        QFETCH(bool, samePerson);
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.backend().forceStatus(502, messagesPath(thread));
        test::waitFor(env.chat->reply(thread, QStringLiteral("parked")));
        const QString clientId = env.chat->outbox().first().clientMessageId;
        env.backend().clearSwitches();
        // The token is expired on the backend only. The program still believes it is signed in
        // until the flush meets the 401, which is what ends the session here.
        env.auth.accounts().expireToken(*env.auth.auth->token());

        test::waitFor(env.chat->flushOutbox());
        QTRY_COMPARE_WITH_TIMEOUT(env.auth.auth->status(), AuthStatus::signedOut, kWaitMs);
        QCOMPARE(env.auth.auth->sessionEndReason(), std::optional<SessionEndReason>(SessionEndReason::unauthorized));
        // The session is gone but the owner remains with the queue, in memory and in the store.
        // The next sign-in is compared with this owner to decide between sending and erasing.
        QCOMPARE(env.chat->outboxOwner(), std::optional<qint64>(env.demoId()));
        QTRY_COMPARE_WITH_TIMEOUT(env.storedOutbox()["items"].size(), 1u, kWaitMs);
        QCOMPARE(env.support().messagesWithClientId(clientId), 0);

        if (samePerson) {
            // Nothing is flushed by hand: the listener set in start() brings the sign-in to the
            // service, and that alone must send the parked message.
            env.auth.signInDemo();
            QTRY_VERIFY_WITH_TIMEOUT(env.chat->outbox().isEmpty(), kWaitMs);
            QCOMPARE(env.support().messagesWithClientId(clientId), 1);
        } else {
            test::waitFor(env.auth.auth->signIn(kOtherLogin, kOtherPassword));
            QCOMPARE(env.auth.auth->user()->id, 3001);
            QTRY_COMPARE_WITH_TIMEOUT(env.storedOutbox()["items"].size(), 0u, kWaitMs);
            QVERIFY(env.chat->outbox().isEmpty());
            // The queue being empty does not prove that nothing went out. Waiting for requests
            // still on their way makes the zero below cover a send that might have started during
            // the sign-in.
            env.settle();
            QCOMPARE(env.support().messagesWithClientId(clientId), 0);
        }
    }

    // A stored queue without owner: taken over by a session restored at start, erased
    // when the program started signed out and someone signed in later.
    void ownerlessQueue_data()
    {
        QTest::addColumn<bool>("restoredSession");
        QTest::newRow("session restored at start") << true;
        QTest::newRow("started signed out") << false;
    }
    void ownerlessQueue()
    {
        QFETCH(bool, restoredSession);
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        // The service is stopped before the store is changed by hand, so it cannot write its own
        // queue over the prepared one. The sign-out also happens while no service listens, so the
        // new one simply finds nobody signed in.
        env.stop();
        if (!restoredSession) test::waitFor(env.auth.auth->signOut());
        // A bare array, without the object around it that names an owner. The item has its own
        // client id, by which the test finds out whether it was ever sent.
        const QString stored = QStringLiteral(R"([{"client_message_id":"c-ownerless","thread_id":")") + thread
                               + QStringLiteral(R"(","text":"old","queued_at":"2026-12-14T08:00:00Z"}])");
        env.auth.store.values.insert(QStringLiteral("support_outbox_v1"), stored);
        env.start();
        test::waitFor(env.chat->loadOutbox());
        if (restoredSession) {
            QTRY_VERIFY_WITH_TIMEOUT(env.chat->outbox().isEmpty(), kWaitMs);
            QCOMPARE(env.support().messagesWithClientId(QStringLiteral("c-ownerless")), 1);
            return;
        }
        // Started signed out, the queue is loaded but held: there is no session to send it with.
        // Whoever signs in then cannot be shown to have written it, so even the demo account's
        // sign-in erases it.
        QCOMPARE(env.chat->outbox().size(), 1);
        env.auth.signInDemo();
        QVERIFY(env.chat->outbox().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(env.storedOutbox()["items"].size(), 0u, kWaitMs);
        env.settle();
        QCOMPARE(env.support().messagesWithClientId(QStringLiteral("c-ownerless")), 0);
    }

    void unreadableStoredQueueLeavesItEmpty()
    {
        SupportEnv env;
        env.stop();
        // Set after stop(), so the old service's last writes are not affected; the failure meets
        // the read made by the new one.
        env.auth.store.failingKeys.insert(QStringLiteral("support_outbox_v1"));
        QStringList swallowedLines;
        setSwallowedSink([&](const QString& line) { swallowedLines.append(line); });
        env.start();
        test::waitFor(env.chat->loadOutbox());
        // The sink refers to a local list, so it is taken down before the checks: a failed QVERIFY
        // returns from the test at once and would leave the sink pointing at a list that is gone.
        setSwallowedSink({});
        QVERIFY(env.chat->outbox().isEmpty());
        QVERIFY(swallowedLines.join('\n').contains(QStringLiteral("поддержка: не прочиталась очередь неотправленного")));
        env.auth.store.failingKeys.clear();
    }

    void failedWriteWarnsToKeepTheProgramOpen()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.backend().forceStatus(502, messagesPath(thread));
        env.auth.store.failingKeys.insert(QStringLiteral("support_outbox_v1"));
        // The reply does not throw although neither the backend nor the store takes it. The
        // message lives in memory alone, so closing the program now would lose it, which is what
        // the hold reason warns about.
        test::waitFor(env.chat->reply(thread, QStringLiteral("kept in memory")));
        QVERIFY(env.chat->outboxSaveFailed());
        QVERIFY(env.chat->outboxHoldReason()->startsWith(QStringLiteral("Уйдёт само, как только появится связь")));
        // The store works again before the flush, because the flush also writes the emptied queue.
        // It is that successful write which takes back the failure flag and, with it, the hold
        // reason.
        env.auth.store.failingKeys.clear();
        env.backend().clearSwitches();
        test::waitFor(env.chat->flushOutbox());
        QVERIFY(env.chat->outbox().isEmpty());
        QVERIFY(!env.chat->outboxSaveFailed());
        QCOMPARE(env.chat->outboxHoldReason(), std::nullopt);
    }

    // Leaving on purpose differs from a session ended by a 401: the unsent message is not parked
    // for a later sign-in but removed from memory and from the store.
    void signOutErasesTheQueue()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        env.backend().forceStatus(502, messagesPath(thread));
        test::waitFor(env.chat->reply(thread, QStringLiteral("bye")));
        test::waitFor(env.chat->refreshThreads(true));
        test::waitFor(env.auth.auth->signOut());
        QVERIFY(env.chat->outbox().isEmpty());
        QVERIFY(env.chat->threads().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(env.storedOutbox()["items"].size(), 0u, kWaitMs);
    }

    void uploadReportsProgress()
    {
        SupportEnv env;
        const QByteArray data(3 * 1024 * 1024, 'v');
        const QString path = writeFile(m_files, QStringLiteral("shot.png"), data);
        QList<QPair<qint64, qint64>> progress;
        const auto onProgress = [&progress](qint64 sent, qint64 total) { progress.append({sent, total}); };
        const SupportAttachment a = test::waitFor(env.chat->uploadAttachment(path, QStringLiteral("shot.png"), {}, onProgress));
        QCOMPARE(a.name, QStringLiteral("shot.png"));
        QCOMPARE(a.size, data.size());
        QCOMPARE(env.support().attachments.value(a.id).data, data);
        QVERIFY(!progress.isEmpty());
        // The total may exceed the file's size, as it can count the request body around the file
        // too. So the test asks for at least the file's bytes and for a last report in which sent
        // and total agree.
        QVERIFY(progress.last().second >= data.size());
        QCOMPARE(progress.last().first, progress.last().second);
        QVERIFY(!env.chat->busy());
    }

    void uploadCancelStopsIt()
    {
        SupportEnv env;
        // Large enough that the transfer is still under way when the first progress report comes,
        // so the cancel given from inside that report interrupts a running upload.
        const QString path = writeFile(m_files, QStringLiteral("big.bin"), QByteArray(16 * 1024 * 1024, 'c'));
        CancelToken cancel;
        bool busySeen = false;
        const auto onProgress = [&](qint64, qint64) {
            // Read inside the callback, because busy() is true only while the upload runs and has
            // to be false again by the time the error reaches the test.
            busySeen = env.chat->busy();
            cancel.cancel(QStringLiteral("user"));
        };
        const auto e = chatErrorOf([&] {
            test::waitFor(env.chat->uploadAttachment(path, QStringLiteral("big.bin"), cancel, onProgress));
        });
        QCOMPARE(e.message(), QStringLiteral("Загрузка отменена."));
        QVERIFY(!e.retryable());
        QVERIFY(busySeen);
        QVERIFY(!env.chat->busy());
        QVERIFY(env.support().attachments.isEmpty());
    }

    // The whole file went out and no answer came: the ring does not send it to another base.
    void sentWithoutAnswerIsNotSentAgain()
    {
        SupportEnv env;
        BackendFixture second;
        // Gives the ring a second host that works and could take the upload over. Its untouched
        // request list at the end is the actual proof; without it there would be nowhere to resend
        // to.
        env.auth.host->liveHosts = [&second] { return QStringList{second.baseUrl()}; };
        QCOMPARE(env.auth.host->current(), env.auth.fixture.baseUrl());
        env.backend().hang(QStringLiteral("/api/support/attachments"));
        const QString path = writeFile(m_files, QStringLiteral("clip.mp4"), QByteArray(512 * 1024, 'm'));
        bool allSent = false;
        const auto onProgress = [&](qint64 sent, qint64 total) { allSent = total > 0 && sent >= total; };
        struct Out {
            bool done = false;
            std::optional<SupportChatException> error;
        };
        // The result is held by shared ownership because the coroutine may still run when a failed
        // check leaves the test. For the same reason it takes the task and the pointer as
        // parameters, which are kept in its frame, and captures nothing.
        auto out = std::make_shared<Out>();
        auto run = [](QCoro::Task<SupportAttachment> t, std::shared_ptr<Out> o) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (const SupportChatException& e) {
                o->error = e;
            }
            o->done = true;
        };
        // Started without waiting for it: the backend never answers, and the test itself has to
        // move the clock that ends the upload.
        run(env.chat->uploadAttachment(path, QStringLiteral("clip.mp4"), {}, onProgress), out);
        QTRY_COMPARE_WITH_TIMEOUT(env.backend().requestsTo(QStringLiteral("/api/support/attachments")).size(), 1, kWaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(allSent, kWaitMs);
        // Lets the program finish handling the end of the transfer in real time before the clock
        // jumps; the wait for an answer is then measured from there.
        test::waitEvents(50);
        // After 179 s the upload must still wait, and 1.001 s later, at 180.001 s, it must have
        // given up. The limit is thus held to the last second before three minutes.
        env.auth.clock.advance(179000);
        QVERIFY(!out->done);
        env.auth.clock.advance(1001);
        QTRY_VERIFY_WITH_TIMEOUT(out->done, kWaitMs);
        QVERIFY(out->error);
        QVERIFY(out->error->message().startsWith(QStringLiteral("Файл ушёл, но ответа мы не дождались.")));
        QVERIFY(out->error->retryable());
        QVERIFY(second->requestsTo(QStringLiteral("/api/support/attachments")).isEmpty());
        // The host took the whole file, so a missing answer is not treated as a lost connection
        // and raises no banner.
        QVERIFY(!env.chat->unreachable());
        env.backend().clearSwitches();
    }

    void uploadRefusals_data()
    {
        // The body and the Retry-After header are separate columns because the waiting time may
        // come from either: 30 in the header reads as seconds, "150" as text in the body is
        // rounded up from 2.5 to 3 min. With neither, the backend's detail is shown with a capital
        // letter, and without that a plain minute.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QByteArray>("retryAfter");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("retryable");
        QTest::newRow("503 header") << 503 << "{}" << QByteArray("30") << "Сейчас много видео — попробуйте через 30 с." << true;
        QTest::newRow("503 body") << 503 << R"({"error":"busy","retry_after":"150"})" << QByteArray() << "Сейчас много видео — попробуйте через 3 мин." << true;
        QTest::newRow("503 detail") << 503 << R"({"detail":"очередь"})" << QByteArray() << "Очередь" << true;
        QTest::newRow("503 bare") << 503 << "{}" << QByteArray() << "Сейчас много видео — попробуйте через минуту." << true;
        QTest::newRow("507") << 507 << "{}" << QByteArray() << "Сейчас негде хранить файл. Опишите словами — мы разберёмся и без вложения." << false;
        // The error name outweighs the status: a 503 that says the storage is full reads like a
        // 507 and is not retryable, while the other 503 rows are.
        QTest::newRow("storage full") << 503 << R"({"error":"storage_full"})" << QByteArray() << "Сейчас негде хранить файл. Опишите словами — мы разберёмся и без вложения." << false;
        QTest::newRow("500") << 500 << "{}" << QByteArray() << "Файл не сохранился. Попробуйте ещё раз." << true;
        // Unlike a text message, a file that meets a 502 is not queued; the person is asked to try
        // again.
        QTest::newRow("502") << 502 << "{}" << QByteArray() << "Нет связи с сервером. Файл не загружен — попробуйте ещё раз." << true;
        QTest::newRow("400 type") << 400 << R"({"error":"unsupported_type"})" << QByteArray() << "Можно приложить изображение, PDF или видео." << false;
    }
    void uploadRefusals()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QByteArray, retryAfter);
        QFETCH(QString, text);
        QFETCH(bool, retryable);
        SupportEnv env;
        HttpHeaders headers;
        if (!retryAfter.isEmpty()) headers.set("Retry-After", retryAfter);
        env.support().refuseNext("POST", QStringLiteral("/api/support/attachments"), status, parseJson(body), headers);
        const QString path = writeFile(m_files, QStringLiteral("f.png"), QByteArray(100, 'p'));
        const auto e = chatErrorOf([&] { test::waitFor(env.chat->uploadAttachment(path, QStringLiteral("f.png"))); });
        QCOMPARE(e.message(), text);
        QCOMPARE(e.retryable(), retryable);
        QVERIFY(!env.chat->busy());
    }

    // The list the backend gave last, and the reply still waiting, are there after a start
    // without a connection; nothing is asked of the backend for them.
    void lastThreadsAndQueueShownAfterAnOfflineStart()
    {
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1, QStringLiteral("Не подключается"));
        // Fetching the list also stores it, which is what the offline start below reads. The time
        // is copied out here because the service holding it is destroyed in between.
        test::waitFor(env.chat->refreshThreads());
        QVERIFY(!env.chat->threads().isEmpty() && env.chat->threads().first().lastMessageAt);
        const QDateTime lastMessageAt = *env.chat->threads().first().lastMessageAt;
        env.backend().forceStatus(502, messagesPath(thread));
        test::waitFor(env.chat->reply(thread, QStringLiteral("жду")));
        QCOMPARE(env.chat->pendingFor(thread).size(), 1);

        env.stop();
        // Set while no service runs, so the new one meets a missing network from its first step.
        // The request log is cleared at the same point, so the final check speaks of the new run
        // alone.
        env.setNetworkUp(false);
        env.backend().clearRequests();
        env.start();
        test::waitFor(env.chat->loadOutbox());
        QCOMPARE(env.chat->threads().size(), 1);
        QCOMPARE(env.chat->threads().first().threadId, thread);
        QCOMPARE(env.chat->threads().first().subject, QStringLiteral("Не подключается"));
        // Compared in UTC, so a different time zone form after the trip through the store does not
        // count as a different moment.
        QCOMPARE(env.chat->threads().first().lastMessageAt->toUTC(), lastMessageAt.toUTC());
        QVERIFY(!env.chat->threadsLoaded()); // not an answer of this run: no empty state from it
        QCOMPARE(env.chat->pendingFor(thread).size(), 1);
        QVERIFY(env.chat->unreachable());
        env.settle();
        QVERIFY(env.backend().requests().isEmpty());
    }

    // The stored list is shown only to the person it belongs to; what cannot be read is no list.
    void storedThreadsBelongToTheirOwner_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<int>("shown");
        const QString list = QStringLiteral(R"("threads":[{"thread_id":"t-1","subject":"s","unread":2,"status":"open"}])");
        // The data function has no environment and so no account id; %1 is a mark that the test
        // replaces with the demo account's id. The other rows contain no such mark and pass
        // through unchanged.
        QTest::newRow("own") << QStringLiteral(R"({"owner":%1,)") + list + QStringLiteral("}") << 1;
        QTest::newRow("another person's") << QStringLiteral(R"({"owner":3001,)") + list + QStringLiteral("}") << 0;
        QTest::newRow("without owner") << QStringLiteral("{") + list + QStringLiteral("}") << 0;
        QTest::newRow("unreadable") << QStringLiteral("{\"owner\":") << 0;
        QTest::newRow("a list") << QStringLiteral("[1,2]") << 0;
    }
    void storedThreadsBelongToTheirOwner()
    {
        QFETCH(QString, stored);
        QFETCH(int, shown);
        SupportEnv env;
        env.stop();
        // Without this the backend's answer could take the place of the stored list, and the test
        // would no longer see what came from the store.
        env.setNetworkUp(false);
        env.auth.store.values.insert(QStringLiteral("support_threads_v1"), QString(stored).replace("%1", QString::number(env.demoId())));
        env.start();
        test::waitFor(env.chat->loadOutbox());
        QCOMPARE(env.chat->threads().size(), shown);
        if (shown) QCOMPARE(env.chat->unreadTotal(), 2);
    }

    // A person's message is queued at once while the system reports no network or the ring
    // pauses after a failed round; the outbox delivers it once the network is back.
    void sendQueuedAtOnceWhileOffline_data()
    {
        QTest::addColumn<bool>("newThread");
        QTest::addColumn<bool>("noNetwork"); // else: a round has just failed
        QTest::newRow("reply, no network") << false << true;
        QTest::newRow("reply, failed round") << false << false;
        QTest::newRow("new thread, no network") << true << true;
        QTest::newRow("new thread, failed round") << true << false;
    }
    void sendQueuedAtOnceWhileOffline()
    {
        QFETCH(bool, newThread);
        QFETCH(bool, noNetwork);
        SupportEnv env;
        const QString thread = env.support().seedThread(env.demoId(), 1);
        const QString path = newThread ? QStringLiteral("/api/support/threads") : messagesPath(thread);
        if (noNetwork) env.setNetworkUp(false);
        else env.failARound();

        if (newThread) QVERIFY(!test::waitFor(env.chat->createThread({}, QString(), QStringLiteral("нет связи"))));
        else test::waitFor(env.chat->reply(thread, QStringLiteral("нет связи")));
        QCOMPARE(env.chat->outbox().size(), 1);
        // The message reached the queue without a single attempt at sending. After failARound()
        // the backend is able to answer, so a POST that was tried would show up here.
        QCOMPARE(env.postsTo(path), 0);
        QVERIFY(!env.chat->busy());
        QVERIFY(env.chat->unreachable());

        const QString clientId = env.chat->outbox().first().clientMessageId;
        env.setNetworkUp(true);
        // The outbox timer is what delivers the message: the test calls no flush, it reports the
        // network as up and lets one retry interval pass.
        env.auth.clock.advance(SupportChatService::kOutboxRetryMs);
        QTRY_VERIFY_WITH_TIMEOUT(env.chat->outbox().isEmpty(), kWaitMs);
        QCOMPARE(env.support().messagesWithClientId(clientId), 1);
    }

    // The ring holds background requests back after a failed round; a person's refresh goes at once.
    void personsRefreshDoesNotWaitForThePause()
    {
        SupportEnv env;
        env.support().seedThread(env.demoId(), 1);
        env.failARound();
        // Counted after the failed round, which sent requests of its own to this path.
        const int asked = env.backend().requestsTo(QStringLiteral("/api/support/threads")).size();
        // The argument true marks a background refresh. It is held back quietly, without a request
        // and without an error, while the same call without it is a person's and goes out. Its
        // success also ends the pause and the unreachable state.
        test::waitFor(env.chat->refreshThreads(true));
        QCOMPARE(env.backend().requestsTo(QStringLiteral("/api/support/threads")).size(), asked);
        QVERIFY(!env.chat->threadsLoaded());

        test::waitFor(env.chat->refreshThreads());
        QVERIFY(env.chat->threadsLoaded());
        QCOMPARE(env.chat->threads().size(), 1);
        QVERIFY(!env.chat->unreachable());
        QVERIFY(!env.auth.host->pauseUntil());
    }

    // A thread id is one escaped path segment; an id that cannot be one sends nothing.
    void threadIdsStayOneSegment_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("sent"); // the segment as it goes out; empty: refused
        QTest::newRow("dot dot slash") << "../" << "..%2F";
        QTest::newRow("climbing") << "../../api/me" << "..%2F..%2Fapi%2Fme";
        QTest::newRow("query") << "t?tail=0" << "t%3Ftail%3D0";
        QTest::newRow("fragment") << "t#x" << "t%23x";
        QTest::newRow("slash") << "a/b" << "a%2Fb";
        // Escaping leaves dots as they are, and a segment of one or two dots means a step within
        // the path, not a name. Such an id cannot be made into a segment at all; in "../" the
        // escaped slash makes the segment an ordinary name.
        QTest::newRow("dot dot") << ".." << "";
        QTest::newRow("dot") << "." << "";
    }
    void threadIdsStayOneSegment()
    {
        QFETCH(QString, id);
        QFETCH(QString, sent);
        SupportEnv env;
        env.support().seedThread(env.demoId(), 1);
        // The seeded thread is renamed in the backend, so it is found only if the id arrives there
        // unchanged after decoding. The checks thus cover both directions: nothing escapes the
        // segment, and nothing in the id is lost.
        env.support().threads.last().id = id;
        env.backend().clearRequests();
        if (sent.isEmpty()) {
            const QString gone = QStringLiteral("Это обращение больше недоступно. Создайте новое.");
            QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->openThread(id)); }).message(), gone);
            QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->reply(id, QStringLiteral("hi"))); }).message(), gone);
            QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->confirmResolution(id, true)); }).message(), gone);
            // Polling runs in the background with nobody to read an error, so a refused id ends it
            // quietly where the calls above throw.
            test::waitFor(env.chat->pollThread(id));
            SupportAttachment a;
            a.id = id;
            QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->attachmentPlayLink(a)); }).message(),
                     QStringLiteral("Не удалось открыть видео. Попробуйте ещё раз."));
            QVERIFY(env.backend().requests().isEmpty());
            return;
        }
        test::waitFor(env.chat->openThread(id));
        QCOMPARE(env.chat->messagesOf(id).size(), 1);
        test::waitFor(env.chat->reply(id, QStringLiteral("hi")));
        QCOMPARE(env.support().thread(id)->messages.last().text, QStringLiteral("hi"));
        test::waitFor(env.chat->confirmResolution(id, true));
        QCOMPARE(env.support().thread(id)->status, QStringLiteral("resolved"));
        const QString prefix = QStringLiteral("/api/support/threads/") + sent + QLatin1Char('/');
        for (const DevRequest& r : env.backend().requests()) {
            // Fully encoded, so that an escaped slash is compared as %2F. The prefix ends in a
            // real slash, which proves that the id closed its segment there. The plain list path
            // is let through because confirming also refreshes the list.
            const QString path = r.url.path(QUrl::FullyEncoded);
            if (path != QStringLiteral("/api/support/threads")) QVERIFY2(path.startsWith(prefix), qPrintable(path));
            QVERIFY(!r.url.hasFragment());
        }
    }

    // The composer's limits hold at the upload itself: a refused file sends nothing.
    void uploadLimits_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QList<qint64>>("files");  // sizes of the files the message has
        QTest::addColumn<int>("videos");           // videos the message has
        QTest::addColumn<int>("videosToday");
        QTest::addColumn<QString>("refusal");      // empty: uploaded
        constexpr qint64 MiB = 1048576;
        const QList<qint64> five{1, 1, 1, 1, 1};
        const QByteArray png("\x89PNG\r\n\x1a\n");
        const QString heavy = QStringLiteral("Вместе файлы весят больше 25 МБ. Отправьте часть отдельным сообщением.");
        // The limits on number: a video counts among the five when a file is added (four files and
        // a video leave no room), yet a video itself may join five files, as the row "video beside
        // five files" shows.
        QTest::newRow("sixth file") << "f.png" << png << qint64(10) << five << 0 << 0 << "Не больше 5 файлов в одном сообщении.";
        QTest::newRow("file after four files and a video") << "f.png" << png << qint64(10) << QList<qint64>{1, 1, 1, 1} << 1 << 0
                                                          << "Не больше 5 файлов в одном сообщении.";
        // 20 MiB already attached and 5 MiB more make exactly 25 MiB and pass; the next row adds
        // one byte and is refused. The sum includes the new file, so a single file of 25 MiB and a
        // byte fails as well.
        QTest::newRow("25 MiB together") << "f.pdf" << QByteArray("%PDF-1.4") << 5 * MiB << QList<qint64>{20 * MiB} << 0 << 0 << "";
        QTest::newRow("a byte more") << "f.pdf" << QByteArray("%PDF-1.4") << 5 * MiB + 1 << QList<qint64>{20 * MiB} << 0 << 0 << heavy;
        QTest::newRow("one file over 25 MiB") << "f.png" << png << 25 * MiB + 1 << QList<qint64>{} << 0 << 0 << heavy;
        // 30 s is within the minute a video may last, while the 61 s of the later rows is just
        // over it and appears in the text as 1 min 1 s.
        QTest::newRow("video beside five files") << "clip.mp4" << mp4Head(30) << qint64(4096) << five << 0 << 0 << "";
        QTest::newRow("second video") << "clip.mp4" << mp4Head(30) << qint64(4096) << QList<qint64>{} << 1 << 0
                                      << "В одно сообщение можно приложить одно видео. Отправьте это, а следующее — отдельным сообщением.";
        QTest::newRow("sixth video today") << "clip.mp4" << mp4Head(30) << qint64(4096) << QList<qint64>{} << 0 << 5
                                           << "Сегодня уже отправлено пять видео. Следующее можно будет отправить завтра — а пока опишите словами, мы разберёмся.";
        QTest::newRow("video over 80 MiB") << "clip.mov" << QByteArray() << 80 * MiB + 1 << QList<qint64>{} << 0 << 0
                                           << "Видео весит 80 МБ, а можно до 80 МБ. Запишите покороче или уменьшите качество.";
        QTest::newRow("video over a minute") << "clip.mp4" << mp4Head(61) << qint64(4096) << QList<qint64>{} << 0 << 0
                                             << "Видео длиннее минуты (1 мин 1 с). Запишите покороче — обычно хватает 20–30 секунд.";
        // The name says image but the head is that of a video, and the video rules apply: the
        // content is looked at, not just the ending.
        QTest::newRow("video under another name") << "clip.png" << mp4Head(61) << qint64(4096) << QList<qint64>{} << 0 << 0
                                                  << "Видео длиннее минуты (1 мин 1 с). Запишите покороче — обычно хватает 20–30 секунд.";
    }
    void uploadLimits()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, head);
        QFETCH(qint64, size);
        QFETCH(QList<qint64>, files);
        QFETCH(int, videos);
        QFETCH(int, videosToday);
        QFETCH(QString, refusal);
        SupportEnv env;
        const qint64 now = env.auth.clock.nowUtc().toSecsSinceEpoch();
        QStringList log;
        // The log holds seconds since the epoch, separated by commas. These entries lie a little
        // over 100 s back, so all of them fall within the last day.
        for (int i = 0; i < videosToday; ++i) log << QString::number(now - 100 - i);
        env.auth.store.values.insert(QStringLiteral("support_video_day_v1"), log.join(QLatin1Char(',')));
        QList<SupportAttachment> attached;
        // The earlier attachments are described, not uploaded: the limits work on the types and
        // sizes the caller passes in.
        for (qint64 fileSize : files) attached.append(SupportAttachment{QStringLiteral("f"), QStringLiteral("image/png"), fileSize, {}, {}});
        for (int i = 0; i < videos; ++i) attached.append(SupportAttachment{QStringLiteral("v"), QStringLiteral("video/mp4"), 100, {}, {}});
        const QString path = writeSparseFile(m_files, name, head, size);
        const QString attachments = QStringLiteral("/api/support/attachments");
        if (refusal.isEmpty()) {
            const SupportAttachment a = test::waitFor(env.chat->uploadAttachment(path, name, {}, {}, attached));
            QCOMPARE(a.size, size);
            return;
        }
        const auto e = chatErrorOf([&] { test::waitFor(env.chat->uploadAttachment(path, name, {}, {}, attached)); });
        QCOMPARE(e.message(), refusal);
        QVERIFY(!e.retryable());
        QVERIFY(!env.chat->busy());
        // The checks come before any request, so the refusal costs no transfer and the error needs
        // no retry.
        QVERIFY(env.backend().requestsTo(attachments).isEmpty());
    }

    // The file goes out from disk: the upload's memory stays far below the file's size.
    void uploadStreamsTheFile()
    {
        SupportEnv env;
        constexpr qint64 size = 80 * 1048576; // the largest video allowed
        // The size is exactly the limit, so the upload is not refused before it starts and
        // progress is reported.
        const QString path = writeSparseFile(m_files, QStringLiteral("long.mp4"), QByteArray(), size);
        CancelToken cancel;
        const qint64 before = residentBytes();
        std::optional<qint64> during;
        const auto onProgress = [&](qint64, qint64) {
            // Measured inside the first report and before the cancel: a file read into memory as a
            // whole would be resident by then. The optional also shows that a report came at all.
            // The bound is a quarter of the file, 20 MiB, which leaves room for buffers.
            during = std::max(during.value_or(0), residentBytes());
            cancel.cancel(QStringLiteral("user"));
        };
        const auto e = chatErrorOf([&] {
            test::waitFor(env.chat->uploadAttachment(path, QStringLiteral("long.mp4"), cancel, onProgress));
        });
        QCOMPARE(e.message(), QStringLiteral("Загрузка отменена."));
        QVERIFY(during);
        QVERIFY2(*during - before < size / 4, qPrintable(QString::number((*during - before) / 1048576) + " MiB"));
    }

    // The bearer token goes only to https addresses on the backend ring's hosts.
    void tokenGoesOnlyToOwnHosts()
    {
        SupportEnv env;
        BackendFixture foreign;
        // Starts as "none" so that a route never reached can be told from a request that came
        // without the header, which leaves an empty value.
        QByteArray seenAuthorization = "none";
        QByteArray seenDeviceId = "none";
        foreign->addRoute("GET", QStringLiteral("/files/x.png"), [&](const DevRequest& r) {
            seenAuthorization = r.headers.find("Authorization").value_or(QByteArray());
            seenDeviceId = r.headers.find("X-Device-Id").value_or(QByteArray());
            return DevReply::bytes("png", "image/png");
        });
        SupportAttachment a;
        a.id = QStringLiteral("x");
        a.name = QStringLiteral("x.png");
        a.url = foreign.baseUrl() + QStringLiteral("/files/x.png");
        // The download itself succeeds on the foreign host. The missing headers are therefore a
        // choice of the client and not the result of a failed request.
        QCOMPARE(test::waitFor(env.chat->downloadAttachment(a)), QByteArray("png"));
        QCOMPARE(seenAuthorization, QByteArray());
        QCOMPARE(seenDeviceId, QByteArray());
        QVERIFY(env.chat->authHeadersFor(a.url).isEmpty());

        // The ring's own host, named by a path, gets it.
        const QString file = writeFile(m_files, QStringLiteral("own.png"), QByteArray("own-bytes"));
        const SupportAttachment own = test::waitFor(env.chat->uploadAttachment(file, QStringLiteral("own.png")));
        // The backend names its files by path alone, so the address is completed with the ring's
        // base before it is fetched, and the token may go along.
        QVERIFY(own.url.startsWith(QLatin1Char('/')));
        QCOMPARE(test::waitFor(env.chat->downloadAttachment(own)), QByteArray("own-bytes"));
        const auto fetched = env.backend().requestsTo(QStringLiteral("/api/support/attachments/") + own.id + QStringLiteral("/file"));
        QCOMPARE(fetched.last().header("Authorization"), QStringLiteral("Bearer ") + *env.auth.auth->token());
        QVERIFY(env.chat->authHeadersFor(env.chat->attachmentUrl(own)).contains("Authorization"));

        // A relative address that names another host through the user-info part: no token.
        SupportAttachment sneaky = own;
        sneaky.url = QStringLiteral("@foreign.example/x.png");
        QVERIFY(env.chat->authHeadersFor(env.chat->attachmentUrl(sneaky)).isEmpty());

        // Plain http on the same host, or another scheme: no token.
        QString plain = env.chat->attachmentUrl(own);
        plain.replace(QStringLiteral("https://"), QStringLiteral("http://"));
        QVERIFY(env.chat->authHeadersFor(plain).isEmpty());
        SupportAttachment local = own;
        // An address that is not on the web is refused for download altogether, not just sent
        // without a token.
        local.url = QStringLiteral("file:///etc/passwd");
        QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->downloadAttachment(local)); }).message(),
                 QStringLiteral("Не удалось открыть файл."));
    }

    void savedAttachmentStaysInItsFolder()
    {
        SupportEnv env;
        const QString file = writeFile(m_files, QStringLiteral("doc.exe"), QByteArray("MZ-bytes"));
        const SupportAttachment a = test::waitFor(env.chat->uploadAttachment(file, QStringLiteral("doc.exe")));
        const QString saved = test::waitFor(env.chat->saveAttachment(a));
        // The saved path is compared with the canonical folder, since the temporary folder may be
        // reached through a symbolic link.
        QCOMPARE(QFileInfo(saved).absolutePath(), QFileInfo(env.downloads.path()).canonicalFilePath());
        // The file name is built from the attachment's id and not from the name it was sent under;
        // the ending .exe becomes .bin, and none of the execute bits is set.
        QCOMPARE(QFileInfo(saved).fileName(), QStringLiteral("support-") + a.id + QStringLiteral(".bin"));
        QVERIFY(!(QFileInfo(saved).permissions() & (QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther)));
        QFile f(saved);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("MZ-bytes"));

        SupportAttachment evil = a;
        // As the id goes into the file name, an id with path steps could lead out of the folder.
        // It is refused before anything is saved, with the same text as any file that cannot be
        // opened.
        evil.id = QStringLiteral("../../escape");
        QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->saveAttachment(evil)); }).message(),
                 QStringLiteral("Не удалось открыть файл."));
        QVERIFY(!QFile::exists(QFileInfo(env.downloads.path()).dir().filePath(QStringLiteral("escape.bin"))));
    }

    void playLinkJoinsTheBase()
    {
        SupportEnv env;
        const QString file = writeFile(m_files, QStringLiteral("v.mp4"), QByteArray("mp4"));
        const SupportAttachment a = test::waitFor(env.chat->uploadAttachment(file, QStringLiteral("v.mp4")));
        QVERIFY(a.isVideo());
        const QString link = test::waitFor(env.chat->attachmentPlayLink(a));
        // The link arrives as a path and is joined to the base into a full address, which can be
        // handed to a player outside the client.
        QCOMPARE(link, env.auth.fixture.baseUrl() + QStringLiteral("/api/support/attachments/") + a.id + QStringLiteral("/file"));
        // Given for the common start of the attachment paths, so it meets the request for this
        // attachment's link. For a video a 404 is read as a link that has run out, with advice to
        // open it again.
        env.support().refuseNext("GET", QStringLiteral("/api/support/attachments/"), 404, Json::object());
        QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->attachmentPlayLink(a)); }).message(),
                 QStringLiteral("Ссылка на видео устарела. Откройте его ещё раз."));
    }

    void videoLogCountsTheLastDay()
    {
        SupportEnv env;
        const qint64 now = env.auth.clock.nowUtc().toSecsSinceEpoch();
        // 90000 s is more than the 86400 s of a day, so the first entry no longer counts and the
        // second does. The space after the comma is there to show that reading tolerates it.
        test::waitFor(env.auth.storage.write(storage_keys::SupportVideoDay,
                                             QString::number(now - 90000) + QStringLiteral(", ") + QString::number(now - 100)));
        QCOMPARE(test::waitFor(env.chat->videosSentToday()), 1);
        test::waitFor(env.chat->noteVideoSent());
        QCOMPARE(test::waitFor(env.chat->videosSentToday()), 2);
        // Noting a video also rewrites the log: the entry older than a day is gone, the new time
        // stands last, and the separator is a bare comma.
        QCOMPARE(env.auth.store.values.value(QStringLiteral("support_video_day_v1")),
                 QString::number(now - 100) + QLatin1Char(',') + QString::number(now));
    }

    void unreachablePeriodReportsTheBannerOnce()
    {
        SupportEnv env;
        env.backend().forceStatus(502, QStringLiteral("/api/support/threads"));
        QCOMPARE(chatErrorOf([&] { test::waitFor(env.chat->refreshThreads()); }).message(),
                 QStringLiteral("Нет связи с сервером. Попробуйте ещё раз через минуту."));
        QVERIFY(env.chat->unreachable());
        const auto since = env.chat->unreachableSince();
        env.auth.clock.advance(1000);
        // A second failure, one second later on the clock. Were the start of the period taken anew
        // with each failure, it would now differ by that second.
        test::waitFor(env.chat->refreshThreads(true));
        QCOMPARE(env.chat->unreachableSince(), since);
        // The event belongs to the period and not to the call: the banner may be drawn many times
        // while the backend stays unreachable, and the report goes out once.
        env.chat->reportBannerShown();
        env.chat->reportBannerShown();
        QCOMPARE(env.recoveryEvents.size(), 1);
        QCOMPARE(env.recoveryEvents.first()["outcome"].get<std::string>(), std::string("shown"));
        env.backend().clearSwitches();
        test::waitFor(env.chat->refreshThreads());
        QVERIFY(!env.chat->unreachable());
    }
};

// The tests need an event loop but no display, so a plain core application is started. The moc
// file is included below because the class with Q_OBJECT is defined in this source and not in a
// header.
QTEST_GUILESS_MAIN(SupportChatTest)
#include "test_support_chat.moc"
