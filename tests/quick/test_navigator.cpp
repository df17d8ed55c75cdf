// The navigator as the process hooks use it: dialogs asked for from C++ over the real root
// element, with fake services.
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>
#include <qcorotask.h>

#include "fake_services.h"
#include "navigator.h"
#include "qml_module.h"

Q_IMPORT_QML_PLUGIN(TrevalunePlugin)

class NavigatorTest : public QObject {
    Q_OBJECT
    FakeServices m_fakes;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
    QQuickWindow* m_window = nullptr;

    bool openWindow()
    {
        m_engine = std::make_unique<QQmlApplicationEngine>();
        QmlModule::prepare(*m_engine);
        m_engine->load(QmlModule::rootUrl());
        m_window = m_engine->rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(m_engine->rootObjects().first());
        return m_window && QTest::qWaitFor([] { return Navigator::instance()->hasContext(); }, 5000);
    }

    // Waits for the task, clicking the named button once it shows.
    QVariant askAndClick(const QString& dialog, const QVariantMap& properties, const QString& button)
    {
        std::optional<QVariant> answer;
        auto run = [](QString dialog, QVariantMap properties, std::optional<QVariant>* out) -> QCoro::Task<> {
            *out = co_await Navigator::instance()->ask(dialog, properties);
        };
        auto task = run(dialog, properties, &answer);
        QObject* target = nullptr;
        if (!button.isEmpty()) {
            if (!QTest::qWaitFor([&] { return (target = QmlModule::findObject(m_window, button)) != nullptr; }, 5000)) return QStringLiteral("no button");
            QMetaObject::invokeMethod(target, "clicked");
        }
        if (!QTest::qWaitFor([&] { return answer.has_value(); }, 5000)) return QStringLiteral("no answer");
        return *answer;
    }

private slots:
    void initTestCase()
    {
        QmlModule::useStyle();
        m_fakes.provide();
    }
    void init() { m_fakes.reset(); }
    void cleanup()
    {
        m_engine.reset();
        m_window = nullptr;
    }

    void withoutAWindowNothingIsAnswered()
    {
        QVERIFY(!Navigator::instance()->hasContext());
        const QVariant answer = QCoro::waitFor(Navigator::instance()->ask(QStringLiteral("common/CloseConfirmDialog")));
        QVERIFY(!answer.isValid());
    }

    void closeConfirmationAnswers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("hide");
        QTest::newRow("hide") << QStringLiteral("closeConfirmHide") << true;
        QTest::newRow("quit") << QStringLiteral("closeConfirmQuit") << false;
    }

    void closeConfirmationAnswers()
    {
        QFETCH(QString, button);
        QFETCH(bool, hide);
        QVERIFY(openWindow());
        const QVariant answer = askAndClick(QStringLiteral("common/CloseConfirmDialog"), {{"vpnActive", true}}, button);
        QCOMPARE(answer, QVariant(hide));
    }

    // A dialog that cannot be made answers within open(); the asker still gets it.
    void anUnknownDialogAnswersAtOnce()
    {
        QVERIFY(openWindow());
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no dialog common/NoSuchDialog"));
        const QVariant answer = askAndClick(QStringLiteral("common/NoSuchDialog"), {}, {});
        QVERIFY(!answer.isValid());
    }

    // The window going away answers an open dialog with nothing.
    void closingTheWindowEndsTheQuestion()
    {
        QVERIFY(openWindow());
        std::optional<QVariant> answer;
        auto run = [](std::optional<QVariant>* out) -> QCoro::Task<> {
            *out = co_await Navigator::instance()->ask(QStringLiteral("common/CaptureNoticeDialog"));
        };
        auto task = run(&answer);
        QVERIFY(QTest::qWaitFor([&] { return QmlModule::findObject(m_window, QStringLiteral("captureNoticeOk")) != nullptr; }, 5000));
        QVERIFY(!answer.has_value());
        m_engine.reset();
        m_window = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return answer.has_value(); }, 5000));
        QVERIFY(!answer->isValid());
        QVERIFY(!Navigator::instance()->hasContext());
    }
};

QTEST_MAIN(NavigatorTest)
#include "test_navigator.moc"
