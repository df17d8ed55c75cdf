// A screen's call: busy for as long as its operation runs, however the operation ends, and
// one typed result for every kind of answer.
#include <QSignalSpy>
#include <QTest>
#include <QCoroTask>

#include "core/async.h"
#include "qml_call.h"

namespace {
class ProbeCall : public QmlCall {
public:
    using QmlCall::QmlCall;
    using QmlCall::start;
    using QmlCall::startNew;
};

QCoro::Task<CallResult> answerLater(CallResult result)
{
    co_await nextTurn();
    co_return result;
}

QCoro::Task<CallResult> failLater()
{
    co_await nextTurn();
    throw std::runtime_error("the store is gone");
}
}

class QmlCallTest : public QObject {
    Q_OBJECT
private slots:
    void anErrorEndsTheRun()
    {
        QStringList uncaught;
        setUncaughtErrorHandler([&](const QString& description, const std::exception_ptr&) { uncaught << description; });
        ProbeCall call;
        QSignalSpy finished(&call, &QmlCall::finished);
        QVERIFY(call.start(failLater(), QStringLiteral("probe")));
        QVERIFY(call.busy());
        QVERIFY(finished.wait(5000));
        setUncaughtErrorHandler({});
        QVERIFY(!call.busy());
        const auto result = finished.first().first().value<CallResult>();
        QCOMPARE(result.outcome, QStringLiteral("error"));
        QCOMPARE(call.errorText(), QmlCall::unexpectedErrorText());
        QCOMPARE(uncaught, QStringList{QStringLiteral("probe")});

        // The next run starts, and its success clears the error.
        QVERIFY(call.start(answerLater(CallResult::success()), QStringLiteral("probe")));
        QVERIFY(finished.wait(5000));
        QVERIFY(call.errorText().isEmpty());
    }

    void oneRunAtATime()
    {
        ProbeCall call;
        QSignalSpy finished(&call, &QmlCall::finished);
        QVERIFY(call.start(answerLater(CallResult::success()), QStringLiteral("first")));
        QVERIFY(!call.start(answerLater(CallResult::failure(QStringLiteral("auth"))), QStringLiteral("second")));
        QVERIFY(finished.wait(5000));
        QTest::qWait(20);
        QCOMPARE(finished.count(), 1);
        QVERIFY(finished.first().first().value<CallResult>().ok());
    }

    // A second tap while a run is under way makes no operation: its coroutine would run
    // up to its first wait as soon as it was made.
    void aSecondTapMakesNoOperation()
    {
        ProbeCall call;
        QSignalSpy finished(&call, &QmlCall::finished);
        int made = 0;
        auto make = [&made] {
            ++made;
            return answerLater(CallResult::success());
        };
        QVERIFY(call.startNew(make, QStringLiteral("first")));
        QVERIFY(!call.startNew(make, QStringLiteral("second")));
        QCOMPARE(made, 1);
        QVERIFY(finished.wait(5000));
        QVERIFY(call.startNew(make, QStringLiteral("third")));
        QCOMPARE(made, 2);
        QVERIFY(finished.wait(5000));
    }

    void aCallGoneBeforeItsAnswer()
    {
        auto call = std::make_unique<ProbeCall>();
        bool heard = false;
        connect(call.get(), &QmlCall::finished, this, [&] { heard = true; });
        QVERIFY(call->start(answerLater(CallResult::success()), QStringLiteral("gone")));
        call.reset();
        QTest::qWait(20);
        QVERIFY(!heard);
    }

    void fromMap_data()
    {
        QTest::addColumn<QVariantMap>("map");
        QTest::addColumn<CallResult>("expected");
        QTest::newRow("outcome, text, data") << QVariantMap{{"outcome", "auth"}, {"code", "bad_password"}, {"text", "Неверный пароль"}, {"appLink", "x:y"}}
                                             << CallResult{"auth", "bad_password", "Неверный пароль", {{"appLink", "x:y"}}};
        QTest::newRow("message is the text") << QVariantMap{{"outcome", "auth"}, {"message", "Код неверный"}}
                                             << CallResult{"auth", {}, "Код неверный", {}};
        QTest::newRow("ok true") << QVariantMap{{"ok", true}, {"selector", "proxy"}} << CallResult{"ok", {}, {}, {{"selector", "proxy"}}};
        QTest::newRow("ok false") << QVariantMap{{"ok", false}} << CallResult{"error", {}, {}, {}};
        QTest::newRow("no outcome is success") << QVariantMap{{"snack", "Готово"}} << CallResult{"ok", {}, {}, {{"snack", "Готово"}}};
    }

    void fromMap()
    {
        QFETCH(QVariantMap, map);
        QFETCH(CallResult, expected);
        const CallResult r = CallResult::fromMap(map);
        QCOMPARE(r.outcome, expected.outcome);
        QCOMPARE(r.code, expected.code);
        QCOMPARE(r.text, expected.text);
        QCOMPARE(r.data, expected.data);
    }
};

QTEST_GUILESS_MAIN(QmlCallTest)
#include "test_qml_call.moc"
