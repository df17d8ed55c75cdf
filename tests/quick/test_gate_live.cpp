// The gate's update rules over the configuration's gate and the last manifest result.
#include <QTest>

#include "backend/update_gate.h"
#include "core/swallowed.h"
#include "qml_gate_live.h"
#include "update/update_check_result.h"

// Feeds updateDemanded a table of gate values and manifest results, and checks both its verdict
// and how many lines it reported. Each row of updateRules_data becomes one run of updateRules,
// which builds the gate and the optional result, catches the reported lines through the
// process-wide swallowed sink and compares. cleanup takes that sink away again between rows.
class GateLiveTest : public QObject {
    Q_OBJECT

private slots:
    // The sink holds a reference to a list on updateRules' stack, so it must go after each row.
    // QtTest calls cleanup even when a failed comparison leaves the test early.
    void cleanup() { setSwallowedSink(nullptr); }

    void updateRules_data()
    {
        QTest::addColumn<bool>("haveResult");
        QTest::addColumn<QString>("minVersion");
        QTest::addColumn<QString>("recommended");
        QTest::addColumn<QString>("running");
        QTest::addColumn<QString>("published");
        QTest::addColumn<QString>("minSupported");
        QTest::addColumn<bool>("demanded");
        QTest::addColumn<int>("reports");
        // The configured minimum 9.0.0 is above the running 1.0.0, yet nothing is demanded or
        // reported until a manifest result exists.
        QTest::newRow("no manifest result yet") << false << "9.0.0" << "" << "1.0.0" << "9.0.0" << "" << false << 0;
        QTest::newRow("configured minimum blocks") << true << "2.0.0" << "" << "1.0.0" << "2.1.0" << "" << true << 0;
        // Nobody could reach 3.0.0 while 2.1.0 is the newest published, so the row expects no
        // demand and one report instead.
        QTest::newRow("minimum above published never blocks")
            << true << "3.0.0" << "" << "1.0.0" << "2.1.0" << "" << false << 1;
        QTest::newRow("recommended only") << true << "" << "2.0.0" << "1.0.0" << "2.1.0" << "" << false << 0;
        // The build suffix does not count against the version: 2.0.0+7 meets a minimum of 2.0.0.
        QTest::newRow("running is new enough") << true << "2.0.0" << "" << "2.0.0+7" << "2.1.0" << "" << false << 0;
        QTest::newRow("manifest minimum without a gate") << true << "" << "" << "1.0.0" << "2.1.0" << "2.0.0" << true << 0;
        // The manifest's own minimum above its latest is ignored as well, but unlike the
        // configured one it leaves no report.
        QTest::newRow("manifest minimum above its latest") << true << "" << "" << "1.0.0" << "2.1.0" << "3.0.0" << false << 0;
    }

    void updateRules()
    {
        QFETCH(bool, haveResult);
        QFETCH(QString, minVersion);
        QFETCH(QString, recommended);
        QFETCH(QString, running);
        QFETCH(QString, published);
        QFETCH(QString, minSupported);
        QFETCH(bool, demanded);
        QFETCH(int, reports);
        QStringList lines;
        setSwallowedSink([&lines](const QString& line) { lines.append(line); });
        UpdateGate gate;
        // An empty column leaves the gate's field at its default, so a row can tell a missing
        // minimum from a given one.
        if (!minVersion.isEmpty()) gate.minVersion = minVersion;
        if (!recommended.isEmpty()) gate.recommendedVersion = recommended;
        std::optional<UpdateCheckResult> result;
        if (haveResult) {
            result.emplace();
            result->currentVersion = running;
            result->latest = published;
            result->minSupported = minSupported;
        }
        QCOMPARE(updateDemanded(gate, result), demanded);
        QCOMPARE(lines.size(), reports);
        // The expected words name 3.0.0 and 2.1.0, so another reporting row must use the same
        // versions or bring its own text.
        if (reports)
            QVERIFY2(lines.first().contains(QStringLiteral("сервер требует версию 3.0.0, а выложена 2.1.0"))
                         && lines.first().contains(QStringLiteral("min_version > published")),
                     qPrintable(lines.first()));
    }
};

QTEST_GUILESS_MAIN(GateLiveTest)
#include "test_gate_live.moc"
