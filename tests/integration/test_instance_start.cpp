// Two real processes of the client on one lock port: a later start brings the first one's
// window forward or hands it its deep link and ends; a port held by another program leads
// to a coexisting start.
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include "app_process_env.h"
#include "lock_port.h"
#include "wait_for.h"

class InstanceStartTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    quint16 m_port = 0;

    QProcessEnvironment env() const
    {
        auto e = test::appProcessEnvironment(QDir(m_dir.path()), m_port);
        e.insert("QT_QPA_PLATFORM", "offscreen");
        return e;
    }

    void start(QProcess& p, const QStringList& args) const
    {
        p.setProcessEnvironment(env());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(QStringLiteral(TREVALUNE_BIN_DIR "/trevalune"), args);
    }

    void startProbe(QProcess& p, const QStringList& args) const
    {
        p.setProcessEnvironment(env());
        p.start(QStringLiteral(TREVALUNE_TEST_BIN_DIR "/instance_probe"), args);
    }

    // Runs the event loop until the process has written the text; gives all it wrote.
    static bool waitForOutput(QProcess& p, QByteArray& seen, const QByteArray& text, int limitMs = 30000)
    {
        return test::waitUntil([&] {
            seen += p.readAll();
            return seen.contains(text) || p.state() == QProcess::NotRunning;
        }, limitMs) && seen.contains(text);
    }

    static void stop(QProcess& p)
    {
        if (p.state() == QProcess::NotRunning) return;
        p.kill();
        p.waitForFinished(10000);
    }

private slots:
    void init()
    {
        m_port = test::freeLockPort();
        QVERIFY(m_port != 0);
    }

    void laterStartsHandTheirRequestToTheFirst_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("secondSays");
        QTest::addColumn<QByteArray>("firstSays");
        QTest::newRow("no URI")
            << QStringList{} << QByteArray("main: secondary instance without URI — sent show command, exiting")
            << QByteArray("main: another start asked for the window — brought to the front");
        QTest::newRow("deep link")
            << QStringList{"--via-task", "trevalune://auth?blob=c2VjcmV0LXBheWxvYWQ.c2ln"}
            << QByteArray("main: secondary instance forwarded URI, exiting")
            << QByteArray("SingleInstanceLock: received forwarded URI trevalune://auth?<blob: скрыто>");
    }
    void laterStartsHandTheirRequestToTheFirst()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, secondSays);
        QFETCH(QByteArray, firstSays);
        QProcess first;
        start(first, {});
        QByteArray firstOut;
        QVERIFY2(waitForOutput(first, firstOut, "— primary instance"), firstOut.constData());

        QProcess second;
        start(second, args);
        // The first is read meanwhile: a full pipe would stall it before it answers.
        QByteArray secondOut;
        QVERIFY2(test::waitUntil([&] {
            firstOut += first.readAll();
            secondOut += second.readAll();
            return second.state() == QProcess::NotRunning;
        }, 60000), secondOut.constData());
        secondOut += second.readAll();
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(secondOut.contains("secondary instance"), secondOut.constData());
        QVERIFY2(secondOut.contains(secondSays), secondOut.constData());
        QVERIFY2(waitForOutput(first, firstOut, firstSays), firstOut.constData());
        QCOMPARE(first.state(), QProcess::Running);
        // The link's payload appears in no log of either process.
        QVERIFY(!firstOut.contains("c2VjcmV0"));
        QVERIFY(!secondOut.contains("c2VjcmV0"));
        stop(first);
    }

    void aPortHeldByAnotherProgramLeadsToACoexistingStart_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QByteArray>("says");
        QTest::newRow("no URI") << QStringList{} << QByteArray("main: port busy but nobody answered — starting anyway (coexisting)");
        QTest::newRow("deep link") << QStringList{"trevalune://auth?blob=a.b"}
                                   << QByteArray("main: forward failed — coexisting as second instance");
    }
    void aPortHeldByAnotherProgramLeadsToACoexistingStart()
    {
        QFETCH(QStringList, args);
        QFETCH(QByteArray, says);
        // A plain listener that accepts and never answers.
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, m_port));
        QList<QTcpSocket*> accepted;
        connect(&other, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* s = other.nextPendingConnection()) accepted << s;
        });
        QProcess second;
        const QString shot = m_dir.filePath("coexisting.png");
        QFile::remove(shot);
        start(second, args + QStringList{"--screenshot", shot});
        QByteArray out;
        QVERIFY(test::waitUntil([&] {
            out += second.readAll();
            return second.state() == QProcess::NotRunning;
        }, 60000));
        out += second.readAll();
        QCOMPARE(second.exitCode(), 0);
        QVERIFY2(out.contains(says), out.constData());
        // It ran in full: its window rendered.
        QVERIFY(QFile::exists(shot));
        QVERIFY(!accepted.isEmpty());
    }

    // The holder lets the port go while a later start asks it (as a relaunch hands it over):
    // the start asks again and takes the free port instead of starting beside it.
    void aStartWhoseHolderLetsGoTakesThePort()
    {
        QTcpServer holder;
        QVERIFY(holder.listen(QHostAddress::LocalHost, m_port));
        connect(&holder, &QTcpServer::newConnection, this, [&holder] {
            while (QTcpSocket* s = holder.nextPendingConnection()) s->abort();
            holder.close();
        });
        QProcess next;
        startProbe(next, {});
        QByteArray out;
        QVERIFY2(waitForOutput(next, out, "outcome "), out.constData());
        QVERIFY(test::waitUntil([&] { return (out += next.readAllStandardOutput()).contains('\n'); }));
        QVERIFY2(out.contains("outcome acquired"), out.constData());
        next.write("quit\n");
        QVERIFY(next.waitForFinished(10000));
        QVERIFY(next.readAllStandardError().contains("main: the lock port came free while asking — primary instance"));
    }

    // A link too long for one message: the first still comes forward, the link is dropped
    // with a line that says so, and no second client starts.
    void anOversizedLinkStillBringsTheFirstForward()
    {
        QProcess first;
        startProbe(first, {});
        QByteArray firstOut;
        QVERIFY2(waitForOutput(first, firstOut, "outcome acquired\n"), firstOut.constData());
        QProcess second;
        startProbe(second, {QStringLiteral("trevalune://auth?blob=") + QString(70000, QLatin1Char('a'))});
        QVERIFY(second.waitForFinished(20000));
        QCOMPARE(second.exitCode(), 0);
        QVERIFY(second.readAllStandardOutput().contains("outcome exit 0"));
        const QByteArray log = second.readAllStandardError();
        QVERIFY2(log.contains("main: deep-link URI too long to hand over (70022 bytes, at most 65536) — dropped"), log.constData());
        QVERIFY2(waitForOutput(first, firstOut, "show\n"), firstOut.constData());
        QVERIFY(!firstOut.contains("uri "));
        first.write("quit\n");
        QVERIFY(first.waitForFinished(10000));
    }

    // The hand-over of the elevated relaunch: the first gives the port up, the start with
    // "--after-elevation" that kept trying takes it and answers later starts from then on.
    void anElevatedStartTakesOverASuspendedLock()
    {
        QProcess first, elevated;
        startProbe(first, {});
        QByteArray firstOut, elevatedOut;
        QVERIFY2(waitForOutput(first, firstOut, "outcome acquired\n"), firstOut.constData());
        startProbe(elevated, {"--after-elevation"});
        test::waitEvents(600);
        elevatedOut += elevated.readAllStandardOutput();
        QCOMPARE(elevated.state(), QProcess::Running);
        QVERIFY2(!elevatedOut.contains("outcome"), elevatedOut.constData());

        first.write("suspend\n");
        QVERIFY2(waitForOutput(first, firstOut, "suspended\n"), firstOut.constData());
        QVERIFY2(waitForOutput(elevated, elevatedOut, "outcome acquired\n"), elevatedOut.constData());

        const QList<std::pair<QStringList, QByteArray>> later = {
            {{}, "show\n"}, {{"trevalune://auth?blob=eA.eQ"}, "uri trevalune://auth?<blob: скрыто>\n"}};
        for (const auto& [args, seen] : later) {
            QProcess next;
            startProbe(next, args);
            QVERIFY(next.waitForFinished(20000));
            QCOMPARE(next.exitCode(), 0);
            QVERIFY(next.readAllStandardOutput().contains("outcome exit 0"));
            QVERIFY2(waitForOutput(elevated, elevatedOut, seen), elevatedOut.constData());
        }
        QVERIFY(!firstOut.contains("show"));
        for (QProcess* p : {&first, &elevated}) {
            p->write("quit\n");
            QVERIFY(p->waitForFinished(10000));
            QCOMPARE(p->exitCode(), 0);
        }
    }
};

QTEST_MAIN(InstanceStartTest)
#include "test_instance_start.moc"
