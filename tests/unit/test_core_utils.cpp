#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include "wait_for.h"

#include "platform/platform.h"
#include "engines/log_retention.h"
#include "connection/report_queue.h"
#include "storage/singbox_paths.h"
#include "core/swallowed.h"
#include "core/server_time.h"

class CoreUtilsTest : public QObject {
    Q_OBJECT
private slots:
    void serverTime_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QDateTime>("expected"); // invalid = none
        const auto utc = [](int y, int mo, int d, int h, int mi, int s, int ms = 0) {
            return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
        };
        QTest::newRow("no zone, blanks around") << "  2025-03-01T10:20:30 " << utc(2025, 3, 1, 10, 20, 30);
        QTest::newRow("offset with colon") << "2025-03-01T10:20:30+03:00" << utc(2025, 3, 1, 7, 20, 30);
        QTest::newRow("offset without colon") << "2025-03-01T10:20:30-0500" << utc(2025, 3, 1, 15, 20, 30);
        QTest::newRow("space and fraction") << "2025-03-01 10:20:30.123" << utc(2025, 3, 1, 10, 20, 30, 123);
        QTest::newRow("long fraction") << "2025-03-01T10:20:30,1234567Z" << utc(2025, 3, 1, 10, 20, 30, 123);
        QTest::newRow("lower z") << "2025-03-01T10:20z" << utc(2025, 3, 1, 10, 20, 0);
        QTest::newRow("bare date is local midnight") << "2025-03-01" << QDateTime(QDate(2025, 3, 1), QTime(0, 0), Qt::LocalTime);
        QTest::newRow("compact date") << "20250301" << QDateTime();
        QTest::newRow("empty") << "" << QDateTime();
        QTest::newRow("blanks") << "   " << QDateTime();
        QTest::newRow("word") << "yesterday" << QDateTime();
        QTest::newRow("bad month") << "2025-13-01T00:00:00Z" << QDateTime();
    }
    void serverTime()
    {
        QFETCH(QString, text);
        QFETCH(QDateTime, expected);
        const auto got = parseServerTime(text);
        if (!expected.isValid()) {
            QVERIFY(!got.has_value());
            return;
        }
        QVERIFY(got.has_value());
        QCOMPARE(got->toMSecsSinceEpoch(), expected.toMSecsSinceEpoch());
    }

    void serverTimeNoneAndThrow()
    {
        QVERIFY(!parseServerTime(std::nullopt));
        try {
            parseServerTimeOrThrow(QString(""));
            QFAIL("no error");
        } catch (const FormatError& e) {
            QCOMPARE(QString(e.what()), QString("server time"));
            QCOMPARE(e.source(), QString(""));
        }
    }

    void logsToPrune()
    {
        const QDateTime now(QDate(2026, 12, 14), QTime(12, 0), Qt::LocalTime);
        const QStringList names{"sing-box-2026-12-07.log", "xray-2026-12-06.log", "sing-box-2026-12-06.txt",
                                "Sing-box-2026-01-01.log", "current.json", "sing-box-2026-12-14.log",
                                "sing-box-2025-01-01.log"};
        QCOMPARE(engineLogsToPrune(names, now), (QStringList{"xray-2026-12-06.log", "sing-box-2025-01-01.log"}));
    }

    void pruneDeletesOnlyOldLogFiles()
    {
        QTemporaryDir dir;
        const QDate today = QDate::currentDate();
        const QString old = QStringLiteral("sing-box-%1.log").arg(today.addDays(-8).toString(Qt::ISODate));
        const QString recent = QStringLiteral("xray-%1.log").arg(today.addDays(-7).toString(Qt::ISODate));
        const QString folderNamedLikeLog = QStringLiteral("xray-%1.log").arg(today.addDays(-30).toString(Qt::ISODate));
        for (const QString& n : {old, recent, QStringLiteral("notes.txt")}) {
            QFile f(dir.filePath(n));
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        QVERIFY(QDir(dir.path()).mkdir(folderNamedLikeLog));
        test::waitFor(pruneEngineLogs(dir.path()));
        QVERIFY(!QFile::exists(dir.filePath(old)));
        QVERIFY(QFile::exists(dir.filePath(recent)));
        QVERIFY(QFile::exists(dir.filePath("notes.txt")));
        QVERIFY(QFileInfo(dir.filePath(folderNamedLikeLog)).isDir());
        test::waitFor(pruneEngineLogs(dir.filePath("missing"))); // nothing happens
    }

    void reportQueue()
    {
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        QCOMPARE(parseReportQueue(QString(R"([1, {"a":1}, "s"])")).size(), size_t(1));
        QCOMPARE(parseReportQueue(QString(R"({"a":1})")).size(), size_t(0));
        QCOMPARE(parseReportQueue(std::nullopt).size(), size_t(0));
        QVERIFY(lines.isEmpty());
        QCOMPARE(parseReportQueue(QString("not json")).size(), size_t(0));
        setSwallowedSink(nullptr);
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith("[проглочено] очередь отчётов: битая запись: "));

        std::vector<Json> full;
        for (int i = 0; i < 50; ++i) full.push_back(Json{{"n", i}});
        const auto after = addQueuedReport(full, Json{{"n", 50}});
        QCOMPARE(after.size(), size_t(50));
        QCOMPARE(after.front()["n"].get<int>(), 1);
        QCOMPARE(after.back()["n"].get<int>(), 50);
        QCOMPARE(full.size(), size_t(50)); // the given list is unchanged
        std::vector<Json> ten(full.begin(), full.begin() + 10);
        QCOMPARE(addQueuedReport(ten, Json::object()).size(), size_t(11));
        // Key order and integer kinds survive a round trip.
        QCOMPARE(encodeReportQueue(parseReportQueue(QString(R"([{"z":1,"a":2.5}])"))), QString(R"([{"z":1,"a":2.5}])"));
    }

    void userDataDir()
    {
        const QByteArray oldLocal = qgetenv("LOCALAPPDATA"), oldProfile = qgetenv("USERPROFILE");
        qputenv("LOCALAPPDATA", "/tmp/la");
        QCOMPARE(SingboxPaths::userDataDir(), platform::joinPath("/tmp/la", "Trevalune"));
        QCOMPARE(SingboxPaths::currentConfigFile(), platform::joinPath(platform::joinPath(platform::joinPath("/tmp/la", "Trevalune"), "config"), "current.json"));
        qputenv("LOCALAPPDATA", "");
        qputenv("USERPROFILE", "/home/someone");
        QCOMPARE(SingboxPaths::userDataDir(), platform::joinPath(platform::joinPath(platform::joinPath("/home/someone", "AppData"), "Local"), "Trevalune"));
        qputenv("LOCALAPPDATA", oldLocal);
        qputenv("USERPROFILE", oldProfile);
    }

    void findEngineExePrefersBinaries()
    {
        // The candidates are relative to the running executable's folder.
        const QString app = SingboxPaths::appDir();
        const QString exe = "trevalune-probe-engine" + platform::exeSuffix();
        QDir(app).mkpath("binaries");
        QFile a(platform::joinPath(platform::joinPath(app, "binaries"), exe)), b(platform::joinPath(app, exe));
        QVERIFY(a.open(QIODevice::WriteOnly));
        QVERIFY(b.open(QIODevice::WriteOnly));
        a.close();
        b.close();
        QCOMPARE(*SingboxPaths::findEngineExe("trevalune-probe-engine"), a.fileName());
        a.remove();
        QCOMPARE(*SingboxPaths::findEngineExe("trevalune-probe-engine"), b.fileName());
        b.remove();
        QVERIFY(!SingboxPaths::findEngineExe("trevalune-probe-engine"));
    }
};

QTEST_GUILESS_MAIN(CoreUtilsTest)
#include "test_core_utils.moc"
