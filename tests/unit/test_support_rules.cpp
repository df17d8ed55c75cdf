// The support chat's pure rules: records, the merge of pages, error texts, the outbox's
// stored form, the video rules, the MP4 length and the names of saved attachments.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include "backend/backend_host.h"
#include "support/support_chat_service.h"
#include "support/support_outbox.h"
#include "support/support_records.h"
#include "support/support_video.h"
#include "core/swallowed.h"

namespace {

// Packs a number into four bytes, most significant first, the byte order MP4 headers use. The
// buffer must already have its full length, because qToBigEndian writes into it and does not grow
// it.
QByteArray be32(quint32 v)
{
    QByteArray b(4, '\0');
    qToBigEndian(v, b.data());
    return b;
}
// The eight-byte form, needed for version 1 times and durations and for the 64-bit box size.
QByteArray be64(quint64 v)
{
    QByteArray b(8, '\0');
    qToBigEndian(v, b.data());
    return b;
}
// Wraps a payload in an MP4 box. The size field counts its own eight header bytes too, so a
// payload of "abc" gives 11. The type must be exactly four characters, since it is appended as a
// plain C string and nothing pads it. Boxes nest by passing one box, or several joined, as the
// payload of another.
QByteArray box(const char* type, const QByteArray& payload) { return be32(quint32(8 + payload.size())) + type + payload; }

// A version-0 "mvhd": flags, two times, time scale, duration, then padding.
QByteArray mvhd0(quint32 scale, quint32 duration)
{
    // The payload comes to 100 bytes: the version byte and flags (4), two times (8), the scale at
    // offset 12, the duration at offset 16, and 80 bytes of padding. Scale is ticks per second, so
    // the length in seconds is duration divided by scale.
    return box("mvhd", QByteArray(1, '\0') + QByteArray(3, '\0') + be32(0) + be32(0) + be32(scale) + be32(duration)
                           + QByteArray(80, '\0'));
}
// The version 1 form: both times and the duration grow to eight bytes, while the scale stays at
// four. That moves the scale to offset 20 and the duration to offset 24, so a reader that ignored
// the version byte would take its numbers from the wrong place.
QByteArray mvhd1(quint32 scale, quint64 duration)
{
    return box("mvhd", QByteArray(1, '\1') + QByteArray(3, '\0') + be64(0) + be64(0) + be32(scale) + be64(duration)
                           + QByteArray(80, '\0'));
}

// Builds messages that carry nothing but an id, in the given order and with repeats kept, which is
// all the ordering rows of the merge need.
QList<SupportMessage> messages(const QStringList& ids)
{
    QList<SupportMessage> out;
    for (const QString& id : ids) {
        SupportMessage m;
        m.id = id;
        out.append(m);
    }
    return out;
}
// Keeps order and repeats, so comparing its result checks the sorting and the removal of
// duplicates at once.
QStringList idsOf(const QList<SupportMessage>& list)
{
    QStringList ids;
    for (const auto& m : list) ids.append(m.id);
    return ids;
}

} // namespace

// Qt Test runs each private slot as a test and feeds it the rows of the slot with the same name
// plus "_data". The init and cleanup slots run around each row, not once per function, so the
// collected log lines belong to one row. The temporary directory lives as long as the object and
// is shared by the tests that write files.
class SupportRulesTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // Lines the code under test reported through the swallowed-error sink during the current row.
    QStringList m_swallowed;

    // Writes a file into the shared directory and returns its path. Opening for writing truncates,
    // so rows may reuse one name. The file object closes when the function returns, which flushes
    // the bytes before the caller reads them by path. A failure to open aborts the whole run,
    // since no later check would mean anything.
    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        const QString path = m_dir.filePath(name);
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) qFatal("cannot write the test file");
        f.write(bytes);
        return path;
    }

private slots:
    void init()
    {
        m_swallowed.clear();
        // The callback holds a pointer to this object, so it must not stay installed past the
        // test; cleanup replaces it.
        setSwallowedSink([this](const QString& line) { m_swallowed.append(line); });
    }
    // Runs after a failed row as well, so a failure does not leave the callback behind.
    void cleanup() { setSwallowedSink({}); }

    // Five entries go in and two come out: an empty id, a missing id and an entry that is not an
    // object are each dropped without spoiling the rest. The values are read loosely: the number 7
    // becomes the id "7", the text "3" becomes the count 3, and 2.9 is cut to 2, not rounded to 3.
    void threadRecords()
    {
        const Json list = parseJson(QStringLiteral(R"([
            {"thread_id": "t1", "subject": "  Hi ", "unread": "3", "state": "resolved"},
            {"thread_id": 7, "unread": 2.9},
            {"thread_id": ""},
            {"subject": "no id"},
            "not an object"
        ])"));
        const auto threads = supportThreadsOf(list);
        QCOMPARE(threads.size(), 2);
        QCOMPARE(threads[0].subject, QStringLiteral("Hi"));
        QCOMPARE(threads[0].unread, 3);
        QVERIFY(threads[0].resolved());
        QCOMPARE(threads[1].threadId, QStringLiteral("7"));
        QCOMPARE(threads[1].unread, 2);
        // The second record names no state, and a thread without one counts as open.
        QCOMPARE(threads[1].status, QStringLiteral("open"));
        QCOMPARE(sumUnread(threads), 5);
        // An object in place of the list gives no threads and does not throw.
        QVERIFY(supportThreadsOf(Json::object()).isEmpty());
    }

    // Incomplete parts are dropped one by one: attachment "a2" has no url and action "y" has no
    // title, yet the message that holds them stays. Only a message without an id is lost as a
    // whole.
    void messageRecords()
    {
        const Json list = parseJson(QStringLiteral(R"([
            {"message_id": "5", "author": "agent", "created_at": "2026-12-14T09:00:00",
             "attachments": [{"id": "a1", "url": "/f", "mime": "video/mp4", "size": "10"}, {"id": "a2"}],
             "actions": [{"id": "x", "title": "Да"}, {"id": "y"}]},
            {"text": "no id"}
        ])"));
        const auto m = supportMessagesOf(list);
        QCOMPARE(m.size(), 1);
        QVERIFY(m[0].fromAgent());
        QCOMPARE(m[0].text, QString());
        // The stored time names no zone and must be read as UTC. On a machine whose own zone is
        // UTC a local reading would give the same result, so this check tells the two apart only
        // elsewhere.
        QCOMPARE(m[0].createdAt->toUTC(), QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC));
        QCOMPARE(m[0].attachments.size(), 1);
        QVERIFY(m[0].attachments[0].isVideo());
        QCOMPARE(m[0].attachments[0].size, 10);
        QCOMPARE(m[0].actions.size(), 1);
    }

    void mergeOrdersIds_data()
    {
        QTest::addColumn<QStringList>("cached");
        QTest::addColumn<QStringList>("fresh");
        QTest::addColumn<QStringList>("merged");
        QTest::newRow("numeric") << QStringList{"10"} << QStringList{"9", "11"} << QStringList{"9", "10", "11"};
        // Ids that are not numbers compare as text, character by character: '1' sorts before '9',
        // so "a10" comes before "a9".
        QTest::newRow("texts") << QStringList{"a9"} << QStringList{"a10"} << QStringList{"a10", "a9"};
        QTest::newRow("same id once") << QStringList{"1", "2"} << QStringList{"2", "3"} << QStringList{"1", "2", "3"};
        // With nothing cached the fresh page is still sorted, and by value: as text "100" would
        // come before "20".
        QTest::newRow("empty cache") << QStringList{} << QStringList{"100", "20"} << QStringList{"20", "100"};
        QTest::newRow("older page above") << QStringList{"5", "6", "7"} << QStringList{"2", "3", "4"}
                                          << QStringList{"2", "3", "4", "5", "6", "7"};
        QTest::newRow("between and after") << QStringList{"1", "5"} << QStringList{"7", "3", "5"} << QStringList{"1", "3", "5", "7"};
        QTest::newRow("a fresh id twice") << QStringList{"1"} << QStringList{"2", "2"} << QStringList{"1", "2"};
        // The cached list need not arrive sorted; the merge orders it too.
        QTest::newRow("cache out of order") << QStringList{"3", "1"} << QStringList{"2"} << QStringList{"1", "2", "3"};
        // "1" and "01" have equal value but are different ids, so both stay, and the tie goes to
        // the cached one.
        QTest::newRow("equal numbers, cached first") << QStringList{"1"} << QStringList{"01", "0"} << QStringList{"0", "1", "01"};
        // Numeric ids sort among themselves by value and come before ids that are not numbers.
        QTest::newRow("numbers and texts") << QStringList{"10"} << QStringList{"x", "9"} << QStringList{"9", "10", "x"};
    }
    void mergeOrdersIds()
    {
        QFETCH(QStringList, cached);
        QFETCH(QStringList, fresh);
        QFETCH(QStringList, merged);
        QCOMPARE(idsOf(mergeMessages(messages(cached), messages(fresh))), merged);
    }

    // When both lists hold an id, the fresh copy wins, so an edited message replaces its cached
    // form in the same place. The ids alone could not show this, hence the texts.
    void freshMessageReplacesCached()
    {
        auto cached = messages({"1", "2"});
        cached[1].text = QStringLiteral("old");
        auto fresh = messages({"2"});
        fresh[0].text = QStringLiteral("new");
        const auto merged = mergeMessages(cached, fresh);
        QCOMPARE(merged.size(), 2);
        QCOMPARE(merged[1].text, QStringLiteral("new"));
        // A page that brings a new message twice keeps its last form, once.
        auto twice = messages({"3", "3"});
        twice[0].text = QStringLiteral("first");
        twice[1].text = QStringLiteral("second");
        // Merged into the original cached list, not into the result above, so id 3 is new here and
        // the repeat lies entirely within the fresh page.
        const auto withNew = mergeMessages(cached, twice);
        QCOMPARE(idsOf(withNew), (QStringList{"1", "2", "3"}));
        QCOMPARE(withNew[2].text, QStringLiteral("second"));
    }

    void humanErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("text");
        QTest::newRow("unsupported") << 400 << R"({"error":"unsupported_type"})" << "Можно приложить изображение, PDF или видео.";
        // The server's detail replaces the standard text and gets a capital first letter.
        QTest::newRow("unsupported detail") << 400 << R"({"error":"unsupported_type","detail":"только png"})" << "Только png";
        // The limit arrives in bytes and is shown in units of 1048576: 26214400 / 1048576 = 25.
        QTest::newRow("too large max") << 400 << R"({"error":"too_large","max":26214400})" << "Файл больше 25 МБ — приложите поменьше.";
        // For this code the detail is ignored; the fixed text wins.
        QTest::newRow("empty file") << 400 << R"({"error":"empty_file","detail":"x"})" << "Файл пустой. Выберите другой.";
        QTest::newRow("video off") << 400 << R"({"error":"video_disabled"})"
                                   << "Приём видео сейчас выключен. Опишите словами или приложите снимок экрана — этого обычно хватает.";
        QTest::newRow("too many") << 400 << R"({"error":"too_many_attachments"})" << "Слишком много файлов в одном сообщении.";
        QTest::newRow("too long") << 400 << R"({"error":"text_too_long","max":2000})" << "Сообщение слишком длинное — не больше 2000 символов.";
        // A maximum of zero counts as not given, and the default of 4000 is shown.
        QTest::newRow("too long default") << 400 << R"({"error":"text_too_long","max":0})" << "Сообщение слишком длинное — не больше 4000 символов.";
        QTest::newRow("empty message") << 400 << R"({"error":"empty_message"})" << "Напишите текст сообщения.";
        QTest::newRow("400 other") << 400 << R"({"error":"zzz"})" << "Сервер не принял сообщение. Попробуйте ещё раз.";
        QTest::newRow("400 other detail") << 400 << R"({"detail":"плохо"})" << "Плохо";
        QTest::newRow("401") << 401 << "{}" << "Войдите в аккаунт заново — тогда сообщение отправится.";
        QTest::newRow("404") << 404 << "{}" << "Это обращение больше недоступно. Создайте новое.";
        QTest::newRow("413 25") << 413 << R"({"max":26214400})" << "Файл больше 25 МБ — приложите поменьше.";
        // Whole-number division: 1000000 is less than 1048576, so the text says 0.
        QTest::newRow("413 truncates") << 413 << R"({"max":1000000})" << "Файл больше 0 МБ — приложите поменьше.";
        QTest::newRow("413 no max") << 413 << "{}" << "Файл слишком большой — приложите поменьше.";
        // From a minute up the wait is told in minutes, rounded up so that nobody is told to come
        // back too early: 90 s becomes 2 minutes. The next row, at 59 s, is still told in seconds.
        QTest::newRow("429 90 s") << 429 << R"({"retry_after":90})" << "Слишком часто — попробуйте через 2 мин.";
        QTest::newRow("429 59 s") << 429 << R"({"retry_after":59})" << "Слишком часто — попробуйте через 59 с.";
        // A wait of zero reads the same as no wait given.
        QTest::newRow("429 0") << 429 << R"({"retry_after":0})" << "Слишком много сообщений подряд — подождите минуту.";
        QTest::newRow("429 absent") << 429 << "{}" << "Слишком много сообщений подряд — подождите минуту.";
        // With both present, the detail goes before the computed wait.
        QTest::newRow("429 detail") << 429 << R"({"detail":"подождите","retry_after":90})" << "Подождите";
        QTest::newRow("other") << 409 << "{}" << "Нет связи с сервером. Сообщение не отправлено — попробуйте ещё раз через минуту.";
        // A body that is valid JSON but not an object is treated as one without fields.
        QTest::newRow("not an object") << 400 << "[1]" << "Сервер не принял сообщение. Попробуйте ещё раз.";
    }
    void humanErrors()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, text);
        QCOMPARE(humanErrorFor(status, parseJson(body)), text);
    }

    // Time-outs, connection errors and a 502 count as undelivered; a certificate failure and a
    // cancel do not. For the unknown kind the error's message decides, which is why the last two
    // rows differ only in text. The kind travels as an int column and is cast back in the test.
    void undelivered_data()
    {
        using Kind = HttpError::Kind;
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("undelivered");
        QTest::newRow("connect timeout") << int(Kind::connectTimeout) << 0 << "" << true;
        QTest::newRow("send timeout") << int(Kind::sendTimeout) << 0 << "" << true;
        QTest::newRow("receive timeout") << int(Kind::receiveTimeout) << 0 << "" << true;
        QTest::newRow("certificate") << int(Kind::badCertificate) << 0 << "" << false;
        QTest::newRow("502") << int(Kind::badResponse) << 502 << "" << true;
        QTest::newRow("cancel") << int(Kind::cancel) << 0 << "" << false;
        QTest::newRow("connection") << int(Kind::connectionError) << 0 << "" << true;
        QTest::newRow("socket text") << int(Kind::unknown) << 0 << "Socket closed" << true;
        QTest::newRow("other text") << int(Kind::unknown) << 0 << "parse failed" << false;
    }
    void undelivered()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(bool, undelivered);
        std::optional<HttpResponse> response;
        // Status 0 in a row means that no response came at all, so the optional stays empty.
        if (status) response = HttpResponse{status};
        QCOMPARE(supportUndelivered(HttpError(HttpError::Kind(kind), message, {}, response)), undelivered);
    }

    // The kind is unknown and the message says nothing of a socket, so it is the wrapped
    // BackendRequestSkipped that makes this undelivered. The last check is the reverse: the word
    // "socket" in an ordinary exception is not enough, since the text counts only within an
    // HttpError.
    void skippedBackgroundRequestIsUndelivered()
    {
        const HttpError skipped(HttpError::Kind::unknown, QStringLiteral("skipped"), {}, {},
                                std::make_exception_ptr(BackendRequestSkipped(QStringLiteral("pause"))));
        QVERIFY(supportUndelivered(skipped));
        QVERIFY(!supportUndelivered(std::make_exception_ptr(std::runtime_error("socket"))));
    }

    // Pins the exact stored text, key order included, then reads it back. The first item starts a
    // thread and has a subject; the second replies to one and has a thread id. Fields that are not
    // set are left out, not written as null or as an empty list.
    void outboxRoundTrip()
    {
        SupportOutboxItem thread;
        thread.clientMessageId = QStringLiteral("c1");
        thread.subject = QStringLiteral("S");
        thread.text = QStringLiteral("hello");
        thread.attachmentIds = {QStringLiteral("a1")};
        thread.queuedAt = QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);
        thread.context = Json{{"platform", "desktop"}};
        SupportOutboxItem reply;
        reply.clientMessageId = QStringLiteral("c2");
        reply.threadId = QStringLiteral("t1");
        reply.text = QStringLiteral("again");
        reply.queuedAt = thread.queuedAt;
        const QString text = SupportOutboxItem::encodeAll({thread, reply}, 42);
        QCOMPARE(text, QStringLiteral(R"({"owner":42,"items":[{"client_message_id":"c1","subject":"S","text":"hello",)"
                                      R"("attachment_ids":["a1"],"queued_at":"2026-12-14T09:00:00.000Z","context":{"platform":"desktop"}},)"
                                      R"({"client_message_id":"c2","thread_id":"t1","text":"again","queued_at":"2026-12-14T09:00:00.000Z"}]})"));
        const auto items = SupportOutboxItem::decodeAll(text);
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0].context->dump(), std::string(R"({"platform":"desktop"})"));
        QVERIFY(items[1].threadId == QStringLiteral("t1"));
        QCOMPARE(items[1].queuedAt, thread.queuedAt);
        QCOMPARE(SupportOutboxItem::ownerOf(text), std::optional<qint64>(42));
        // An empty queue belongs to nobody: the owner is written as null even though 42 was
        // passed.
        QCOMPARE(SupportOutboxItem::encodeAll({}, 42), QStringLiteral(R"({"owner":null,"items":[]})"));
    }

    void outboxDecodeKeepsWhatItCan_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("items");
        QTest::addColumn<bool>("owner");
        QTest::addColumn<QString>("logged");
        // The time here has no milliseconds, unlike what encodeAll writes, and must still be
        // accepted.
        const QString item = R"({"client_message_id":"c","text":"t","queued_at":"2026-12-14T09:00:00Z"})";
        QTest::newRow("bare list") << "[" + item + "]" << 1 << false << "";
        QTest::newRow("object") << R"({"owner":7,"items":[)" + item + "]}" << 1 << true << "";
        // The first entry lacks its id and the second has an unreadable time; both are skipped
        // without a log line, and the good third one is kept.
        QTest::newRow("bad items skipped")
            << R"({"items":[{"text":"t","queued_at":"2026-12-14T09:00:00Z"},{"client_message_id":"c","text":"t","queued_at":"never"},)" + item + "]}"
            << 1 << false << "";
        QTest::newRow("not a list") << R"({"items":5})" << 0 << false << "на диске не список";
        QTest::newRow("broken") << "{oops" << 0 << false << "битая очередь";
        // Empty text is an ordinary empty queue, so unlike broken JSON it is not reported.
        QTest::newRow("empty") << "" << 0 << false << "";
    }
    void outboxDecodeKeepsWhatItCan()
    {
        QFETCH(QString, text);
        QFETCH(int, items);
        QFETCH(bool, owner);
        QFETCH(QString, logged);
        QCOMPARE(SupportOutboxItem::decodeAll(text).size(), items);
        QCOMPARE(SupportOutboxItem::ownerOf(text).has_value(), owner);
        // An empty expectation is a check of its own: nothing at all may have been reported.
        // Otherwise the lines are joined, so it does not matter how many there were or which call
        // made them.
        if (logged.isEmpty()) QVERIFY(m_swallowed.isEmpty());
        else QVERIFY2(m_swallowed.join('\n').contains(logged), qPrintable(m_swallowed.join('\n')));
    }

    void holdReasonAfterFailedWrite()
    {
        const QString warn = QStringLiteral("Сообщение не сохранилось на этом компьютере — не закрывайте приложение, пока оно не уйдёт.");
        QCOMPARE(supportHoldReasonText(QStringLiteral("Слишком много сообщений подряд — подождите минуту."), true, false),
                 QStringLiteral("Слишком много сообщений подряд — подождите минуту. ") + warn);
        // A reason without closing punctuation gets a full stop before the warning; the one above
        // already ends with its own.
        QCOMPARE(supportHoldReasonText(QStringLiteral("Ждём"), true, false), QStringLiteral("Ждём. ") + warn);
        QVERIFY(supportHoldReasonText(std::nullopt, true, false)->startsWith(QStringLiteral("Уйдёт само")));
        QCOMPARE(supportHoldReasonText(QStringLiteral("Ждём"), false, false), QStringLiteral("Ждём"));
        // With no reason and the last flag true there is nothing to tell, and the result is no
        // text, not an empty one.
        QCOMPARE(supportHoldReasonText(std::nullopt, true, true), std::nullopt);
    }

    // The total may reach 26214400 bytes and no more: 10000000 + 10000000 + 6214400 is exactly
    // that, and one byte more is refused.
    void attachmentsFit()
    {
        QVERIFY(attachmentFits({10000000, 10000000}, 6214400));
        QVERIFY(!attachmentFits({10000000, 10000000}, 6214401));
    }

    void videoRules_data()
    {
        QTest::addColumn<int>("inMessage");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<qint64>("durationMs"); // -1: unknown
        QTest::addColumn<int>("today");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("text"); // the message, else the warning
        // This row breaks three limits at once, with its size, the day's count and a video already
        // in the message. The expected text shows that the check within the message comes first.
        QTest::newRow("second in message") << 1 << qint64(90000000) << qint64(-1) << 9 << false
                                           << "В одно сообщение можно приложить одно видео. Отправьте это, а следующее — отдельным сообщением.";
        QTest::newRow("sixth today") << 0 << qint64(100) << qint64(1000) << 5 << false
                                     << "Сегодня уже отправлено пять видео. Следующее можно будет отправить завтра — а пока опишите словами, мы разберёмся.";
        // Each value sits on its limit and passes: 83886080 bytes is 80 * 1048576, 60000 ms is a
        // full minute, and four sent today leaves room for the fifth.
        QTest::newRow("size limit") << 0 << qint64(83886080) << qint64(60000) << 4 << true << "";
        // One byte over is refused, though both sizes read 80 once turned into whole units.
        QTest::newRow("one byte over") << 0 << qint64(83886081) << qint64(1000) << 0 << false
                                       << "Видео весит 80 МБ, а можно до 80 МБ. Запишите покороче или уменьшите качество.";
        // An unknown length does not block the video; it passes with a warning instead.
        QTest::newRow("unknown length") << 0 << qint64(100) << qint64(-1) << 0 << true
                                        << "Длительность проверить не удалось. Если видео длиннее минуты, оно не отправится.";
        QTest::newRow("61 s") << 0 << qint64(100) << qint64(61000) << 0 << false
                              << "Видео длиннее минуты (1 мин 1 с). Запишите покороче — обычно хватает 20–30 секунд.";
    }
    void videoRules()
    {
        QFETCH(int, inMessage);
        QFETCH(qint64, size);
        QFETCH(qint64, durationMs);
        QFETCH(int, today);
        QFETCH(bool, ok);
        QFETCH(QString, text);
        const auto duration = durationMs < 0 ? std::nullopt : std::optional<qint64>(durationMs);
        const VideoCheck v = checkVideo(inMessage, size, duration, today);
        QCOMPARE(v.ok, ok);
        // A refusal carries a message and a doubtful pass carries a warning; a row with neither
        // expects empty text.
        QCOMPARE(v.message.value_or(v.warning.value_or(QString())), text);
        // Compared only for rows that get past the count and size checks. Among them is the 61 s
        // row, so a video refused for its length still reports that length.
        if (inMessage == 0 && today < 5 && size <= 83886080) QCOMPARE(v.durationMs, duration);
    }

    void videoTexts()
    {
        QCOMPARE(formatVideoDuration(45000), QStringLiteral("45 с"));
        QCOMPARE(formatVideoDuration(61000), QStringLiteral("1 мин 1 с"));
        QCOMPARE(videoSizeHint(31457280),
                 QStringLiteral("Видео весит 30 МБ. На медленном интернете отправка займёт несколько минут — если можно, запишите покороче."));
        // One byte below 20 * 1048576 gives no hint, while 30 * 1048576 above does.
        QCOMPARE(videoSizeHint(20971519), std::nullopt);
    }

    // The log is a comma-separated list of times. Reading trims spaces and drops words, zero and
    // negative numbers, so a damaged entry costs only itself; a log that was never stored reads as
    // empty.
    void videoLog()
    {
        QCOMPARE(parseVideoLog(QStringLiteral("word,0,-5")), QList<qint64>{});
        QCOMPARE(parseVideoLog(QStringLiteral(" 100 , 200,x")), (QList<qint64>{100, 200}));
        QCOMPARE(parseVideoLog(std::nullopt), QList<qint64>{});
        QCOMPARE(formatVideoLog({100, 200}), QStringLiteral("100,200"));
    }

    void mp4Duration_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<qint64>("durationMs"); // -1: none
        const QByteArray ftyp = box("ftyp", "isom" + be32(0));
        QTest::newRow("plain") << ftyp + box("moov", mvhd0(1000, 12345)) << qint64(12345);
        // One tick at three per second is 333.33 ms, given as 333.
        QTest::newRow("rounded") << ftyp + box("moov", mvhd0(3, 1)) << qint64(333);
        // 36600 ticks at 600 per second make 61 s.
        QTest::newRow("version 1") << ftyp + box("moov", mvhd1(600, 600ull * 61)) << qint64(61000);
        // A 64-bit "mdat" before "moov".
        const QByteArray mdatBody(4096, 'x');
        // A size field of 1 means that the real size follows the type as 64 bits. It covers the
        // longer 16-byte header as well: 16 + 4096 = 4112. Reading it wrongly would miss the
        // "moov" behind it.
        const QByteArray mdat64 = be32(1) + "mdat" + be64(16 + mdatBody.size()) + mdatBody;
        QTest::newRow("moov after 64-bit mdat") << ftyp + mdat64 + box("moov", mvhd0(90000, 90000 * 30)) << qint64(30000);
        QTest::newRow("mvhd after another child") << box("moov", box("trak", QByteArray(100, '\0')) + mvhd0(1000, 5000)) << qint64(5000);
        // Only direct children of "moov" count, so an "mvhd" inside "trak" is passed over with its
        // parent.
        QTest::newRow("nested mvhd is not searched") << box("moov", box("trak", mvhd0(1000, 5000))) << qint64(-1);
        // A box cannot be smaller than its own eight-byte header. The walk has to end here, even
        // though a good "moov" follows.
        QTest::newRow("box of size 4") << be32(4) + "free" + box("moov", mvhd0(1000, 5000)) << qint64(-1);
        QTest::newRow("no moov") << ftyp + box("mdat", "abc") << qint64(-1);
        // The scale is the divisor, so zero must give no duration.
        QTest::newRow("zero scale") << box("moov", mvhd0(0, 5000)) << qint64(-1);
        // The payload has the full 100 bytes, so it is the unknown version that rules it out, not
        // the length.
        QTest::newRow("version 2") << box("moov", box("mvhd", QByteArray(1, '\2') + QByteArray(99, '\0'))) << qint64(-1);
        // Version 0, but ten bytes end before the scale at offset 12.
        QTest::newRow("truncated mvhd") << box("moov", box("mvhd", QByteArray(10, '\0'))) << qint64(-1);
        // A size of 0 means that the box reaches to the end of the file, so the header is built by
        // hand here.
        QTest::newRow("size 0 runs to the end") << ftyp + QByteArray(be32(0) + "moov" + mvhd0(1000, 7000)) << qint64(7000);
        // Read as a box, the first four letters give a size far beyond these 19 bytes.
        QTest::newRow("not mp4") << QByteArray("hello, this is text") << qint64(-1);
    }
    void mp4Duration()
    {
        QFETCH(QByteArray, file);
        QFETCH(qint64, durationMs);
        const auto measured = videoDurationMs(writeFile(QStringLiteral("v.mp4"), file));
        QCOMPARE(measured.value_or(-1), durationMs);
    }

    // A "moov" above the read limit: its "mvhd" within the first 8 MiB is found, one past it is not.
    void largeMoovIsReadUpToTheLimit()
    {
        // The payload alone is as long as the read limit, so whatever follows this box starts past
        // it, and whatever comes before it stays within.
        const QByteArray filler = box("free", QByteArray(int(kSupportMoovReadBytes), '\0'));
        const QByteArray early = box("moov", mvhd0(1000, 4000) + filler);
        QCOMPARE(videoDurationMs(writeFile(QStringLiteral("early.mp4"), early)).value_or(-1), 4000);
        const QByteArray late = box("moov", filler + mvhd0(1000, 4000));
        QCOMPARE(videoDurationMs(writeFile(QStringLiteral("late.mp4"), late)), std::nullopt);
    }

    // A file that cannot be opened gives no duration, not an exception.
    void missingFileHasNoDuration() { QCOMPARE(videoDurationMs(m_dir.filePath(QStringLiteral("absent.mp4"))), std::nullopt); }

    // The saved name is built from the attachment's id; its own name supplies only the extension.
    // Known extensions are kept in lower case, and the others, or none, become "bin", so
    // "setup.exe" is not saved as a program.
    void savedAttachmentNames_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("file"); // empty: refused
        QTest::newRow("image") << "a1" << "Screen.PNG" << "support-a1.png";
        QTest::newRow("document") << "a_2-x" << "report.pdf" << "support-a_2-x.pdf";
        QTest::newRow("program") << "a3" << "setup.exe" << "support-a3.bin";
        QTest::newRow("script") << "a4" << "run.sh" << "support-a4.bin";
        QTest::newRow("no extension") << "a5" << "README" << "support-a5.bin";
        // From here on the id is refused as a whole, not cleaned up: slashes, dots, an empty id
        // and letters outside ASCII all give no name. Latin letters, digits, "_" and "-" pass, as
        // the rows above show.
        QTest::newRow("climbs up") << "../../x" << "a.png" << "";
        QTest::newRow("slash") << "a/b" << "a.png" << "";
        QTest::newRow("dot") << "a.b" << "a.png" << "";
        QTest::newRow("empty") << "" << "a.png" << "";
        QTest::newRow("non-ascii letter") << "фото" << "a.png" << "";
    }
    void savedAttachmentNames()
    {
        QFETCH(QString, id);
        QFETCH(QString, name);
        QFETCH(QString, file);
        SupportAttachment a;
        a.id = id;
        a.name = name;
        a.url = QStringLiteral("/f");
        const auto made = SupportChatService::attachmentFileName(a);
        QCOMPARE(made.value_or(QString()), file);
    }
};

// Starts a core application without a GUI, so the tests need no display.
QTEST_GUILESS_MAIN(SupportRulesTest)
#include "test_support_rules.moc"
