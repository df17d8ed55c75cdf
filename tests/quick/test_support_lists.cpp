// The support lists change only the rows that changed: a new message is one inserted row, an
// older page is inserted above, a queued reply that was sent becomes its message in its own
// row, a refused one goes, a message that changes is updated in its row, and the
// conversation list moves and updates rows, never resets.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

#include "fake_support.h"
#include "qml_support_pages.h"

namespace {

constexpr int kWaitMs = 5000;

// Messages "first".."last" as the backend sends them; even ids from the agent.
QString messagesJson(int first, int last, const QString& lastText = {})
{
    QJsonArray list;
    for (int i = first; i <= last; ++i) {
        const QString text = i == last && !lastText.isEmpty() ? lastText : QStringLiteral("сообщение %1").arg(i);
        list.append(QJsonObject{{"message_id", QString::number(i)}, {"author", i % 2 ? "user" : "agent"}, {"text", text}});
    }
    return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
}

// What a model said about its rows since the spies were made.
struct RowSignals {
    explicit RowSignals(QAbstractItemModel* m)
        : inserted(m, &QAbstractItemModel::rowsInserted), removed(m, &QAbstractItemModel::rowsRemoved),
          moved(m, &QAbstractItemModel::rowsMoved), changed(m, &QAbstractItemModel::dataChanged),
          reset(m, &QAbstractItemModel::modelReset)
    {
    }
    QSignalSpy inserted, removed, moved, changed, reset;
    // "first-last" of each insertion.
    QStringList insertions() const
    {
        QStringList out;
        for (const QList<QVariant>& s : inserted) out << QStringLiteral("%1-%2").arg(s.at(1).toInt()).arg(s.at(2).toInt());
        return out;
    }
};

QStringList column(const SupportRowsModel& model, const QByteArray& role)
{
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i) out << model.value(i, role).toString();
    return out;
}

}

class TestSupportLists : public QObject {
    Q_OBJECT
    FakeSupport m_support;

private slots:
    void init()
    {
        m_support.reset();
        SupportFacade::provide(&m_support);
    }
    void cleanup() { SupportFacade::provide(nullptr); }

    void aNewMessageIsOneInsertedRow()
    {
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 3));
        ConversationPage page;
        page.setThreadId(QStringLiteral("t1"));
        QCOMPARE(page.messages()->rowCount(), 3);
        RowSignals s(page.messages());
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 4));
        QCOMPARE(s.insertions(), QStringList{QStringLiteral("3-3")});
        QCOMPARE(s.removed.size() + s.moved.size() + s.changed.size() + s.reset.size(), 0);
        QCOMPARE(column(*page.messages(), "text").last(), QStringLiteral("сообщение 4"));
        // The same messages again change nothing.
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 4));
        QCOMPARE(s.inserted.size() + s.removed.size() + s.changed.size(), 1);
    }

    void aChangedMessageIsUpdatedInPlace()
    {
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 3));
        ConversationPage page;
        page.setThreadId(QStringLiteral("t1"));
        RowSignals s(page.messages());
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 3, QStringLiteral("исправлено")));
        QCOMPARE(s.changed.size(), 1);
        QCOMPARE(s.changed.first().first().toModelIndex().row(), 2);
        QCOMPARE(column(*page.messages(), "text"), (QStringList{"сообщение 1", "сообщение 2", "исправлено"}));
        QCOMPARE(s.inserted.size() + s.removed.size() + s.moved.size() + s.reset.size(), 0);
        // Its earlier form again is one more change, not a row kept from before.
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 3));
        QCOMPARE(s.changed.size(), 2);
        QCOMPARE(page.messages()->value(2, "text").toString(), QStringLiteral("сообщение 3"));
    }

    void anOlderPageIsInsertedAbove()
    {
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(11, 20), true);
        m_support.setOlderJson(QStringLiteral("t1"), messagesJson(1, 10));
        ConversationPage page;
        page.setThreadId(QStringLiteral("t1"));
        QVERIFY(page.hasMoreBefore());
        RowSignals s(page.messages());
        page.loadOlder();
        QVERIFY(page.loadingOlder());
        QVERIFY(QTest::qWaitFor([&] { return !page.loadingOlder(); }, kWaitMs));
        QCOMPARE(s.insertions(), QStringList{QStringLiteral("0-9")});
        QCOMPARE(s.removed.size() + s.reset.size(), 0);
        QCOMPARE(page.messages()->rowCount(), 20);
        QCOMPARE(page.messages()->value(10, "messageId").toString(), QStringLiteral("11"));
        QVERIFY(!page.hasMoreBefore());
    }

    void aSentReplyKeepsItsRow_data()
    {
        QTest::addColumn<bool>("messageFirst"); // the message comes before the reply leaves the queue
        QTest::newRow("the queue empties, then the message comes") << false;
        QTest::newRow("the message comes, then the queue empties") << true;
    }
    void aSentReplyKeepsItsRow()
    {
        QFETCH(bool, messageFirst);
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 2));
        m_support.queue(QStringLiteral("t1"), {}, QStringLiteral("ещё"));
        m_support.queue(QStringLiteral("t1"), {}, QStringLiteral("и ещё"));
        ConversationPage page;
        page.setThreadId(QStringLiteral("t1"));
        QCOMPARE(column(*page.messages(), "kind"), (QStringList{"message", "message", "pending", "pending"}));
        RowSignals s(page.messages());
        if (messageFirst) {
            m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 3, QStringLiteral("ещё")));
            // Still queued as well: shown once as the message and once as queued, as the chat holds it.
            QCOMPARE(page.messages()->rowCount(), 5);
            m_support.unqueue(0);
            QCOMPARE(page.messages()->rowCount(), 4);
        } else {
            m_support.unqueue(0);
            // Sent: the row shows the person's message until the backend's copy comes.
            QCOMPARE(column(*page.messages(), "kind"), (QStringList{"message", "message", "message", "pending"}));
            QCOMPARE(page.messages()->value(2, "text").toString(), QStringLiteral("ещё"));
            m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 3, QStringLiteral("ещё")));
            QCOMPARE(s.inserted.size() + s.removed.size() + s.reset.size(), 0);
        }
        QCOMPARE(column(*page.messages(), "messageId"), (QStringList{"1", "2", "3", ""}));
        QCOMPARE(column(*page.messages(), "text"), (QStringList{"сообщение 1", "сообщение 2", "ещё", "и ещё"}));
        QCOMPARE(s.reset.size(), 0);
        // The next message goes below the sent one, as one more row.
        s.inserted.clear();
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 4));
        QCOMPARE(column(*page.messages(), "messageId"), (QStringList{"1", "2", "3", "4", ""}));
        QCOMPARE(s.insertions(), QStringList{QStringLiteral("3-3")});
    }

    void aRefusedOrForgottenReplyGoes()
    {
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 2));
        m_support.queue(QStringLiteral("t1"), {}, QStringLiteral("ещё"));
        ConversationPage page;
        page.setThreadId(QStringLiteral("t1"));
        QCOMPARE(page.messages()->rowCount(), 3);
        m_support.setRejected(QStringLiteral("Обращение закрыто."), QStringLiteral("ещё"));
        m_support.unqueue(0);
        QCOMPARE(page.messages()->rowCount(), 2);

        // A sent reply waits for its message only while newer messages do not come without it.
        m_support.queue(QStringLiteral("t1"), {}, QStringLiteral("другое"));
        m_support.unqueue(0);
        QCOMPARE(page.messages()->rowCount(), 3);
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 4));
        QCOMPARE(column(*page.messages(), "messageId"), (QStringList{"1", "2", "3", "4"}));
    }

    void aThousandMessagesAreOneInsertion()
    {
        m_support.setMessagesJson(QStringLiteral("t1"), messagesJson(1, 1000));
        ConversationPage page;
        RowSignals s(page.messages());
        page.setThreadId(QStringLiteral("t1"));
        QCOMPARE(s.insertions(), QStringList{QStringLiteral("0-999")});
        QCOMPARE(page.messages()->value(999, "messageId").toString(), QStringLiteral("1000"));
    }

    void threadRows_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");
        QTest::addColumn<int>("moved");
        QTest::newRow("one new on top") << QStringList{"a", "b"} << QStringList{"c", "a", "b"} << 1 << 0 << 0;
        QTest::newRow("one gone in the middle") << QStringList{"a", "b", "c"} << QStringList{"a", "c"} << 0 << 1 << 0;
        QTest::newRow("the last moves to the top") << QStringList{"a", "b", "c"} << QStringList{"c", "a", "b"} << 0 << 0 << 1;
        QTest::newRow("reversed") << QStringList{"a", "b", "c"} << QStringList{"c", "b", "a"} << 0 << 0 << 2;
        QTest::newRow("all new") << QStringList{"a", "b"} << QStringList{"c", "d"} << 1 << 1 << 0;
        QTest::newRow("emptied") << QStringList{"a", "b"} << QStringList{} << 0 << 1 << 0;
        QTest::newRow("a repeated id") << QStringList{"a"} << QStringList{"a", "a"} << 1 << 0 << 0;
    }
    void threadRows()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, inserted);
        QFETCH(int, removed);
        QFETCH(int, moved);
        const auto threads = [](const QStringList& ids) {
            QJsonArray list;
            for (const QString& id : ids) list.append(QJsonObject{{"thread_id", id}, {"subject", QStringLiteral("тема ") + id}});
            return QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact));
        };
        m_support.setThreadsJson(threads(before));
        SupportThreadsModel* model = m_support.threadsModel();
        QCOMPARE(column(*model, "threadId"), before);
        RowSignals s(model);
        QSignalSpy count(model, &ListModel::countChanged);
        m_support.setThreadsJson(threads(after));
        QCOMPARE(column(*model, "threadId"), after);
        QCOMPARE(model->count(), after.size());
        QCOMPARE(s.inserted.size(), inserted);
        QCOMPARE(s.removed.size(), removed);
        QCOMPARE(s.moved.size(), moved);
        QCOMPARE(s.reset.size(), 0);
        QCOMPARE(count.isEmpty(), inserted + removed == 0);
    }

    void aThreadThatChangesIsUpdatedInPlace()
    {
        m_support.setThreadsJson(QStringLiteral(R"([{"thread_id":"a","subject":"Оплата","unread":0},{"thread_id":"b","subject":""}])"));
        SupportThreadsModel* model = m_support.threadsModel();
        RowSignals s(model);
        m_support.setThreadsJson(QStringLiteral(R"([{"thread_id":"a","subject":"Оплата","unread":12},{"thread_id":"b","subject":""}])"));
        QCOMPARE(s.changed.size(), 1);
        QCOMPARE(s.changed.first().first().toModelIndex().row(), 0);
        QCOMPARE(model->value(0, "badge").toString(), QStringLiteral("9+"));
        QCOMPARE(model->value(1, "title").toString(), QStringLiteral("Обращение"));
        QCOMPARE(s.inserted.size() + s.removed.size() + s.reset.size(), 0);
    }

    void queuedConversationsFollowTheQueue()
    {
        SupportPendingThreadsModel* model = m_support.pendingNewThreadsModel();
        m_support.queue({}, QStringLiteral("Тема"), QStringLiteral("текст"));
        m_support.queue(QStringLiteral("t1"), {}, QStringLiteral("ответ"));
        m_support.queue({}, {}, QStringLiteral("без темы"));
        QCOMPARE(column(*model, "title"), (QStringList{"Тема", "без темы"}));
        RowSignals s(model);
        m_support.setHoldReason(QStringLiteral("Нет связи с сервером."));
        QCOMPARE(s.changed.size(), 2);
        QCOMPARE(model->value(1, "caption").toString(), QStringLiteral("Ждёт отправки. Нет связи с сервером."));
        m_support.unqueue(0);
        QCOMPARE(column(*model, "title"), QStringList{"без темы"});
        QCOMPARE(s.reset.size(), 0);
    }
};

QTEST_MAIN(TestSupportLists)
#include "test_support_lists.moc"
