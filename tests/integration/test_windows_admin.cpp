#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

#include "platform/linux/standin_control.h"
#include "platform/platform.h"
#include "windows/windows_admin.h"

namespace standin = platform::standin;

namespace {
// The mark that isElevated goes by: "1" means elevated, while unset or "0" does not. It is cleared
// around each test so that no value carries over.
const char* kElevatedVar = "TREVALUNE_STANDIN_ELEVATED";

QString probeFile() { return platform::joinPath(platform::standInRoot(), QStringLiteral("probe.json")); }

// Child mode: a copy started through "runas" says what it sees, then exits.
int reportAndExit(const QStringList& args)
{
    Json report = Json::object();
    report["elevated"] = WindowsAdmin::isElevated();
    report["args"] = Json::array();
    // mid(1) skips the program path, leaving just the arguments passed on the launch.
    for (const QString& a : args.mid(1)) report["args"].push_back(toStd(a));
    report["showCmd"] = toStd(qEnvironmentVariable("TREVALUNE_STANDIN_SHOWCMD"));
    report["cwd"] = toStd(QDir::currentPath());
    // QSaveFile writes to a temporary file and renames it on commit, so a parent polling for the
    // name never reads half a report.
    QSaveFile f(probeFile());
    if (!f.open(QIODevice::WriteOnly)) return 2;
    f.write(jsonBytes(report));
    return f.commit() ? 0 : 2;
}

// Running, not merely waiting to be reaped.
bool alive(qint64 pid)
{
    // Signal 0 delivers nothing and only tests whether the process exists. Zero and negative
    // numbers are turned away first, since kill would take them as process groups.
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the program name, which stands in parentheses and may contain some
    // itself. In "42 (a) b) Z 1" the last ")" is the right one, and two characters on is Z, an
    // ended process not yet reaped.
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}
}

class WindowsAdminTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;

public:
    // The test main creates the application before this object, so the arguments can be read here.
    // Exiting now keeps a copy from running the tests and launching further copies.
    WindowsAdminTest()
    {
        const QStringList args = QCoreApplication::arguments();
        if (args.contains(QStringLiteral("--after-elevation")) || args.contains(QStringLiteral("--probe-elevation")))
            std::exit(reportAndExit(args));
    }

private:
    // Waits (bounded) for the child's report; ends the child should it still run.
    void awaitReport(Json& report)
    {
        // On timeout the macro returns from this helper only, so callers must check
        // currentTestFailed before they use the report.
        QTRY_VERIFY2_WITH_TIMEOUT(QFile::exists(probeFile()), "the elevated copy did not report", 15000);
        QFile f(probeFile());
        QVERIFY(f.open(QIODevice::ReadOnly));
        report = parseJson(f.readAll());
    }

private slots:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        platform::setStandInRoot(m_dir->path());
        qunsetenv(kElevatedVar);
    }
    void cleanup()
    {
        // No copy started here may outlive the test.
        for (const Json& launch : standin::shellLaunches()) {
            // An entry without a pid gives 0, which alive() rejects, so neither the wait nor the
            // kill happens for it.
            const qint64 pid = launch.value("pid", qint64(0));
            // Allows each copy up to 50 times 100 ms, about 5 seconds, to end by itself.
            for (int i = 0; i < 50 && alive(pid); ++i) QTest::qWait(100);
            if (alive(pid)) ::kill(pid_t(pid), SIGKILL);
        }
        qunsetenv(kElevatedVar);
        platform::setStandInRoot({});
    }

    void elevatedOnlyByTheMark()
    {
        // Everything runs as root here; that alone is no elevation.
        QVERIFY(!WindowsAdmin::isElevated());
        qputenv(kElevatedVar, "0");
        QVERIFY(!WindowsAdmin::isElevated());
        qputenv(kElevatedVar, "1");
        QVERIFY(WindowsAdmin::isElevated());
    }

    void refusedPromptGivesFive()
    {
        // The refusal shows as code 5, below the values above 32 that mean success, and no launch
        // may be recorded.
        QVERIFY(standin::setRunAsRefused(true));
        QCOMPARE(WindowsAdmin::restartAsAdminCode(), 5LL);
        QCOMPARE(WindowsAdmin::shellRunAs(QStringLiteral("--probe-elevation"), 0), 5LL);
        QVERIFY(standin::shellLaunches().isEmpty());
        QVERIFY(!WindowsAdmin::isElevated()); // the client keeps running without rights
    }

    void hiddenRunAsStartsAnElevatedCopy()
    {
        // The quoted part must arrive as one argument, so the copy should report three. The 0 asks
        // for a hidden window.
        const long long code = WindowsAdmin::shellRunAs(QStringLiteral("--probe-elevation \"two words\" --x=1"), 0);
        QVERIFY2(code > 32, qPrintable(QString::number(code)));
        Json report;
        awaitReport(report);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(report.value("elevated", false), true);
        QVERIFY2(report["args"] == Json::parse(R"(["--probe-elevation","two words","--x=1"])"), report.dump().c_str());
        QCOMPARE(report.value("showCmd", std::string()), std::string("0"));
        const QString exe = platform::executablePath();
        // The copy starts in the folder of the executable, wherever the parent's own working
        // directory is.
        QCOMPARE(toQString(report.value("cwd", std::string())), QFileInfo(exe).absolutePath());

        const QList<Json> launches = standin::shellLaunches();
        QCOMPARE(launches.size(), 1);
        QCOMPARE(toQString(launches[0].value("verb", std::string())), QStringLiteral("runas"));
        QCOMPARE(toQString(launches[0].value("file", std::string())), exe);
        QCOMPARE(launches[0].value("showCmd", -1), 0);
        QVERIFY(!WindowsAdmin::isElevated()); // the caller itself stays as it was
    }

    void restartAsAdminPassesAfterElevation()
    {
        const long long code = WindowsAdmin::restartAsAdminCode();
        QVERIFY2(code > 32, qPrintable(QString::number(code)));
        Json report;
        awaitReport(report);
        if (QTest::currentTestFailed()) return;
        QCOMPARE(report.value("elevated", false), true);
        QVERIFY2(report["args"] == Json::parse(R"(["--after-elevation"])"), report.dump().c_str());
        // A restart asks for a visible window, hence 1 where the hidden run has 0.
        QCOMPARE(report.value("showCmd", std::string()), std::string("1"));
    }
};

QTEST_GUILESS_MAIN(WindowsAdminTest)
#include "test_windows_admin.moc"
