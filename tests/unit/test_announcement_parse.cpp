// Reading announcements, their buttons and the persisted state.
#include <QTest>

#include "announcements/announcement_service.h"

// Checks the parsers with literal JSON and no service object: announcements and their buttons, the
// dismissed ids and the queue of unsent events. The two table-driven tests take their rows from
// the matching _data slot. An announcement is flattened into one line of text, so a single
// comparison covers ids, texts and the kept buttons. Input that cannot be used is expected to give
// null or an empty list, not an exception.
class TestAnnouncementParse : public QObject {
    Q_OBJECT
private slots:
    void announcement_data()
    {
        QTest::addColumn<QString>("json");
        QTest::addColumn<QString>("expected"); // id|idForEvent|title|body|action kinds, or null
        // Blanks around id, title and body are trimmed; the closing bar with nothing after it
        // means no buttons.
        QTest::newRow("plain") << R"({"id":" 12 ","title":" T ","body":" B "})" << "12|12|T|B|";
        QTest::newRow("numeric id, message for body") << R"({"id":5,"title":"T","message":"M"})" << "5|5|T|M|";
        // The id keeps its text while idForEvent is the number: 0x1F is 1 * 16 + 15 = 31.
        QTest::newRow("hexadecimal id") << R"({"id":"0x1F","title":"T","body":"B"})" << "0x1F|31|T|B|";
        QTest::newRow("signed id") << R"({"id":"-3","title":"T","body":"B"})" << "-3|-3|T|B|";
        // A body of blanks counts as missing, so message takes its place.
        QTest::newRow("empty body falls to message") << R"({"id":"1","title":"T","body":" ","message":"M"})" << "1|1|T|M|";
        QTest::newRow("id not a number") << R"({"id":"abc","title":"T","body":"B"})" << "null";
        // The largest signed 64-bit number is 9223372036854775807, one digit shorter than this id.
        QTest::newRow("id beyond 64 bits") << R"({"id":"99999999999999999999","title":"T","body":"B"})" << "null";
        QTest::newRow("no title") << R"({"id":"1","title":"  ","body":"B"})" << "null";
        QTest::newRow("no text") << R"({"id":"1","title":"T"})" << "null";
        QTest::newRow("not an object") << R"(["id"])" << "null";
        // Dropped are a (plain http), c (unknown kind), d (a screen not accepted) and the one with
        // a blank label. That leaves b, e, f and g, and the limit of three cuts g.
        QTest::newRow("bad buttons skipped, three kept")
            << QString("{\"id\":\"1\",\"title\":\"T\",\"body\":\"B\",\"actions\":[%1]}")
                   .arg(QStringList{R"({"kind":"url","label":"a","url":"http://plain"})",
                                    R"({"kind":"url","label":"b","url":"https://ok"})",
                                    R"({"kind":"dance","label":"c"})",
                                    R"({"kind":"screen","label":"d","screen":"billing"})",
                                    R"({"kind":"screen","label":"e","screen":"devices"})",
                                    R"({"kind":"update","label":" "})",
                                    R"({"kind":"store_review","label":"f","url":"https://store"})",
                                    R"({"kind":"update","label":"g"})"}
                            .join(','))
            << "1|1|T|B|url,screen,storeReview";
    }
    void announcement()
    {
        QFETCH(QString, json);
        QFETCH(QString, expected);
        const auto a = Announcement::parse(parseJson(json));
        QString got = "null";
        if (a) {
            QStringList kinds;
            // The kind's value is the index, so this list has to keep the order of the enum.
            for (const auto& x : a->actions)
                kinds << QStringList{"url", "storeReview", "screen", "update"}.at(int(x.kind));
            // The last three go in with one call, so a "%1" inside a title or body would not be
            // taken for a place marker.
            got = QString("%1|%2|%3|%4|%5").arg(a->id).arg(a->idForEvent).arg(a->title, a->body, kinds.join(','));
        }
        QCOMPARE(got, expected);
    }

    void trimmedActions()
    {
        const Json four = parseJson(QByteArray(
            R"({"actions":[{"kind":"update","label":"1"},{"kind":"update","label":"2"},{"kind":"update","label":"3"},{"kind":"nope","label":"x"},{"kind":"update","label":"4"}]})"));
        // Four of the five buttons are valid, one more than is kept.
        QVERIFY(Announcement::actionsWereTrimmed(four));
        Json three = four;
        // Index 4 is the button labelled "4". Three valid ones and the unknown kind remain, and
        // skipping an invalid button does not count as trimming.
        three["actions"].erase(4);
        QVERIFY(!Announcement::actionsWereTrimmed(three));
    }

    void button()
    {
        const auto a = AnnouncementAction::parse(parseJson(QByteArray(R"({"kind":" screen ","label":"L","id":"","screen":"family"})")));
        QVERIFY(a);
        // An empty id reads as no id, and the blanks around the kind above do no harm.
        QVERIFY(!a->id);
        QCOMPARE(a->screen.value_or(""), QString("family"));
        QCOMPARE(parseAnnouncementStyle(Json("dialog")), AnnouncementStyle::dialog);
        // Style names are case-sensitive; one that does not match gives a banner.
        QCOMPARE(parseAnnouncementStyle(Json("Dialog")), AnnouncementStyle::banner);
    }

    void persistedState_data()
    {
        QTest::addColumn<QString>("dismissed");
        QTest::addColumn<QStringList>("ids");
        // The number 8 comes back as the text "8"; the empty text and null are left out.
        QTest::newRow("texts and numbers, empty dropped") << R"(["7", 8, "", null])" << QStringList{"7", "8"};
        QTest::newRow("not an array") << R"({"7":true})" << QStringList{};
        QTest::newRow("not JSON") << R"([)" << QStringList{};
    }
    void persistedState()
    {
        QFETCH(QString, dismissed);
        QFETCH(QStringList, ids);
        QCOMPARE(AnnouncementService::parseDismissed(dismissed), ids);
    }

    void eventQueue()
    {
        const auto q = AnnouncementService::parseEventQueue(
            QString(R"([{"id":1,"event":"shown"},{"id":"1","event":"shown"},{"id":2,"event":5},[1],{"id":3,"event":"click","action_id":"a"}])"));
        // Kept are the first and the last entry. The others fail on an id given as text, an event
        // that is not text, and an array in place of an object.
        QCOMPARE(q.size(), 2);
        // Comparing text also checks that the keys keep the order they were read in.
        QCOMPARE(jsonText(q.last()), QString(R"({"id":3,"event":"click","action_id":"a"})"));
        QVERIFY(AnnouncementService::parseEventQueue(QString("{}")).isEmpty());

        QList<Json> queue;
        for (int i = 0; i < 51; ++i) queue = AnnouncementService::addQueuedEvent(queue, Json{{"id", i}, {"event", "shown"}});
        // 51 events, 0 to 50, go into a queue that holds 50: the oldest, 0, is dropped and the
        // newest stays last.
        QCOMPARE(queue.size(), 50);
        QCOMPARE(queue.first().at("id").get<int>(), 1);
        QCOMPARE(queue.last().at("id").get<int>(), 50);
    }
};

QTEST_GUILESS_MAIN(TestAnnouncementParse)
#include "test_announcement_parse.moc"
