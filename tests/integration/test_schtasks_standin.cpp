// The schtasks stand-in run for real: definitions in UTF-16, the rights the highest run
// level needs, IgnoreNew, and the failures a test can ask of it.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

#include "elevation/elevated_task.h"
#include "platform/linux/standin_control.h"
#include "platform/platform.h"
#include "wait_for.h"

namespace standin = platform::standin;

namespace {
// The code of -1 stands for a schtasks that did not finish in time; it matches none of the exit
// codes the tests expect.
struct Run {
    int code = -1;
    QString out;
    QString err;
};

// Starts from the definition the application builds and swaps two literal texts in it. If
// buildXml() words them differently, replace() changes nothing and gives no error. The arguments
// go in as they are, so a "<" or "&" in them would have to be escaped by the caller.
QString definition(const QString& runLevel, const QString& command, const QString& arguments)
{
    QString xml = ElevatedTask::buildXml(command, QStringLiteral("S-1-5-21-1-2-3-1001"), QStringLiteral("/tmp"));
    xml.replace(QStringLiteral("HighestAvailable"), runLevel);
    xml.replace(QStringLiteral("--after-elevation --via-task"), arguments);
    return xml;
}

// Signal 0 only asks whether the process exists. Pids of 0 and below are turned away first, since
// kill() takes them as process groups. A zombie still answers that signal, so its state is read
// from /proc and counts as dead.
bool alive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    // The state follows the program name, which is in brackets and may itself contain spaces or
    // brackets, hence the search for the last one. In "42 (sh) Z 1" the bracket is at 6 and the
    // state at 8.
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}
}

class SchtasksStandinTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_root;

    Run schtasks(const QStringList& args, bool elevated)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TREVALUNE_STANDIN_ROOT"), m_root.path());
        // The variable is removed for a plain run, so one inherited from the environment cannot
        // grant rights the test means to withhold.
        if (elevated) env.insert(QStringLiteral("TREVALUNE_STANDIN_ELEVATED"), QStringLiteral("1"));
        else env.remove(QStringLiteral("TREVALUNE_STANDIN_ELEVATED"));
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TREVALUNE_BIN_DIR "/schtasks"), args);
        if (!p.waitForFinished(15000)) return {};
        return {p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()), QString::fromUtf8(p.readAllStandardError())};
    }

    QString writeDefinition(const QByteArray& bytes)
    {
        const QString path = m_root.filePath(QStringLiteral("def.xml"));
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return {};
        f.write(bytes);
        return path;
    }

    // Registers the definition under the name T1, which all the tests use. Without force an
    // existing T1 is not replaced and the call fails.
    Run create(const QByteArray& bytes, bool elevated, bool force = true)
    {
        QStringList args{QStringLiteral("/create"), QStringLiteral("/tn"), QStringLiteral("T1"), QStringLiteral("/xml"), writeDefinition(bytes)};
        if (force) args << QStringLiteral("/f");
        return schtasks(args, elevated);
    }

private slots:
    void init()
    {
        QVERIFY(m_root.isValid());
        platform::setStandInRoot(m_root.path());
        QFile::remove(m_root.filePath(QStringLiteral("tasks.json")));
        QFile::remove(m_root.filePath(QStringLiteral("schtasks.json")));
    }
    void cleanup()
    {
        // A test that stops halfway can leave its task running, so processes still listed are
        // killed. The list is read before the root is reset, because it belongs to that root. A
        // task that never ran has no lastPid; the default of 0 counts as not alive.
        const Json tasks = standin::scheduledTasks();
        for (auto it = tasks.begin(); it != tasks.end(); ++it) {
            const qint64 pid = it->value("lastPid", qint64(0));
            if (alive(pid)) ::kill(pid_t(pid), SIGKILL);
        }
        platform::setStandInRoot({});
    }

    void definitionsThatAreRefused_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<QString>("error");
        // Accepted when created elevated, as taskLifecycle() shows for the same run level, so the
        // first row fails only for the missing rights and the third only for the cut.
        const QString good = definition(QStringLiteral("HighestAvailable"), QStringLiteral("/bin/true"), QString());
        QTest::newRow("highest rights without elevation") << ElevatedTask::encodeUtf16Le(good) << false << "Access is denied";
        QTest::newRow("not a task") << ElevatedTask::encodeUtf16Le(QStringLiteral("<?xml version=\"1.0\"?>\r\n<Job/>\r\n")) << true << "malformed";
        QTest::newRow("cut short") << ElevatedTask::encodeUtf16Le(good.left(good.size() / 2)) << true << "malformed";
        // A byte order mark, "<" as two bytes and half of a "T". The length of 5 is given because
        // the zero byte would otherwise end the string.
        QTest::newRow("odd UTF-16 bytes") << QByteArray("\xFF\xFE<\x00T", 5) << true << "malformed";
    }
    void definitionsThatAreRefused()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, elevated);
        QFETCH(QString, error);
        const Run r = create(bytes, elevated);
        QCOMPARE(r.code, 1);
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        // A refused definition must leave no task behind, not even a partial one.
        QVERIFY(standin::scheduledTasks().empty());
    }

    void taskLifecycle()
    {
        const QString out = m_root.filePath(QStringLiteral("runs.txt"));
        // Each run appends its own line, "1" with elevation and "0" without, so the file shows
        // both the rights and the number of runs. The sleep keeps the first run alive while the
        // second is asked for.
        const QString script = QStringLiteral("echo ${TREVALUNE_STANDIN_ELEVATED:-0} >> '%1'; sleep 30").arg(out);
        const QByteArray bytes = ElevatedTask::encodeUtf16Le(
            definition(QStringLiteral("HighestAvailable"), QStringLiteral("/bin/sh"), QStringLiteral("-c \"%1\"").arg(script)));
        QCOMPARE(create(bytes, true).code, 0);
        QCOMPARE(create(bytes, true, false).code, 1); // exists; no /f
        const Json task = standin::scheduledTasks().value("T1", Json::object());
        QCOMPARE(toQString(task.value("runLevel", std::string())), QStringLiteral("HighestAvailable"));
        QCOMPARE(toQString(task.value("multipleInstances", std::string())), QStringLiteral("IgnoreNew"));

        // A leading backslash and other letter case still find the task, and the output shows the
        // name as it was created.
        const Run query = schtasks({QStringLiteral("/query"), QStringLiteral("/tn"), QStringLiteral("\\t1")}, false);
        QCOMPARE(query.code, 0);
        QVERIFY(query.out.contains(QStringLiteral("T1 ")));

        // Started elevated; a second run while it runs starts nothing.
        QCOMPARE(schtasks({QStringLiteral("/run"), QStringLiteral("/tn"), QStringLiteral("T1")}, false).code, 0);
        QVERIFY(test::waitUntil([&]() { return QFile::exists(out); }, 10000));
        // The refused second run still exits with 0, so only the content of the file can show that
        // nothing was started.
        QCOMPARE(schtasks({QStringLiteral("/run"), QStringLiteral("/tn"), QStringLiteral("T1")}, false).code, 0);
        QFile runs(out);
        QVERIFY(runs.open(QIODevice::ReadOnly));
        // One line means one run, and "1" means it had elevation although the caller of /run had
        // none: the rights come from the task.
        QCOMPARE(runs.readAll(), QByteArray("1\n"));

        // Deleting this task needs elevation, unlike querying or running it. Once it is gone, both
        // of those fail with 1.
        QCOMPARE(schtasks({QStringLiteral("/delete"), QStringLiteral("/tn"), QStringLiteral("T1"), QStringLiteral("/f")}, false).code, 1);
        QCOMPARE(schtasks({QStringLiteral("/delete"), QStringLiteral("/tn"), QStringLiteral("T1"), QStringLiteral("/f")}, true).code, 0);
        QCOMPARE(schtasks({QStringLiteral("/query"), QStringLiteral("/tn"), QStringLiteral("T1")}, false).code, 1);
        QCOMPARE(schtasks({QStringLiteral("/run"), QStringLiteral("/tn"), QStringLiteral("T1")}, false).code, 1);
    }

    void leastPrivilegeRunsWithoutRights()
    {
        const QString out = m_root.filePath(QStringLiteral("plain.txt"));
        const QString script = QStringLiteral("echo ${TREVALUNE_STANDIN_ELEVATED:-0} > '%1'").arg(out);
        // LeastPrivilege can be registered without elevation, unlike the highest run level.
        QCOMPARE(create(ElevatedTask::encodeUtf16Le(definition(QStringLiteral("LeastPrivilege"), QStringLiteral("/bin/sh"),
                                                               QStringLiteral("-c \"%1\"").arg(script))), false).code, 0);
        // The reverse of taskLifecycle(): the caller is elevated, but the task must still run
        // without rights and write "0".
        QCOMPARE(schtasks({QStringLiteral("/run"), QStringLiteral("/tn"), QStringLiteral("T1")}, true).code, 0);
        // Waits for the content and not just the file, because the shell creates the file before
        // echo writes to it.
        QVERIFY(test::waitUntil([&]() { QFile f(out); return f.open(QIODevice::ReadOnly) && f.readAll() == "0\n"; }, 10000));
    }

    void injectedFailure()
    {
        // The requested code becomes the exit code of that one command until it is set back to 0.
        // A /query without a name then succeeds even with no tasks registered.
        QVERIFY(standin::setSchtasksFailure(QStringLiteral("query"), 5));
        QCOMPARE(schtasks({QStringLiteral("/query")}, false).code, 5);
        QVERIFY(standin::setSchtasksFailure(QStringLiteral("query"), 0));
        QCOMPARE(schtasks({QStringLiteral("/query")}, false).code, 0);
    }
};

QTEST_GUILESS_MAIN(SchtasksStandinTest)
#include "test_schtasks_standin.moc"
