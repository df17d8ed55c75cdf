/*
 * Runs the built application as a child process and judges it from outside, by the screenshot it
 * writes, its exit code, its output and the files in its data directory. The processes share one
 * temporary directory, so each test uses file names of its own, and the damaged store is planted
 * before its process starts. Drawing goes to Qt's offscreen platform, or to a virtual X server
 * where xvfb-run is installed.
 */
#include <algorithm>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "core/json.h"
#include "app_process_env.h"
#include "lock_port.h"

// Starts the real application and checks the first window it renders.
class AppWindowTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    // Asks for a free lock port on each call, so a started application does not depend on the port
    // of an earlier one.
    QProcessEnvironment env() const
    {
        return test::appProcessEnvironment(QDir(m_dir.path()), test::freeLockPort());
    }

    QImage shoot(const QString& program, const QStringList& args, const QString& file, const QString& platform)
    {
        QProcess p;
        auto e = env();
        e.insert("QT_QPA_PLATFORM", platform);
        p.setProcessEnvironment(e);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, args + QStringList{QStringLiteral(TREVALUNE_BIN_DIR "/trevalune"), "--screenshot", file});
        // After the kill the process is waited for, so that p is not destroyed while its child
        // still runs.
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
        }
        if (p.exitCode() != 0) qWarning().noquote() << p.readAll();
        return QImage(file);
    }

private slots:
    void opensTheWindowOffscreen()
    {
        const QString file = m_dir.filePath("offscreen.png");
        const QImage img = shoot(QStringLiteral("env"), {}, file, "offscreen");
        QVERIFY2(!img.isNull(), "no screenshot was written");
        // The image is in device pixels: at a ratio of 2 it would measure 1920 x 1440 and still
        // give 960 x 720 here.
        QCOMPARE(img.size() / img.devicePixelRatio(), QSize(960, 720));
    }

    // The start-up benchmark learns the moment of the first frame from this line.
    void announcesItsFirstFrame()
    {
        QProcess p;
        auto e = env();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(e);
        p.start(QStringLiteral(TREVALUNE_BIN_DIR "/trevalune"),
                {"--print-first-frame", "--screenshot", m_dir.filePath("announced.png")});
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitCode(), 0);
        const QList<QByteArray> lines = p.readAllStandardOutput().split('\n');
        QVERIFY(std::any_of(lines.begin(), lines.end(), [](const QByteArray& l) { return l.startsWith("first-frame "); }));
    }

    void rendersUnderXvfbForPeople()
    {
        const QString xvfbRun = QStandardPaths::findExecutable("xvfb-run");
        if (xvfbRun.isEmpty()) QSKIP("xvfb-run is not installed");
        const QString file = m_dir.filePath("xvfb.png");
        // With -a xvfb-run looks for a free display number itself, and -s passes the screen setup
        // to the server. The closing "env" is the command it runs, which in turn starts the
        // application.
        const QImage img = shoot(xvfbRun, {"-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp", "env"}, file, "xcb");
        QVERIFY2(!img.isNull(), "no screenshot was written under Xvfb");
        QCOMPARE(img.width(), 960);
        // Keep a copy for a person to look at.
        const QString keep = QStringLiteral(TREVALUNE_BIN_DIR "/../screenshots");
        QDir().mkpath(keep);
        // QFile::copy does not overwrite, so the picture of an earlier run has to go first.
        QFile::remove(keep + "/main-window.png");
        QFile::copy(file, keep + "/main-window.png");
    }

    // A damaged store does not lock the person out: it is kept beside a fresh one, the
    // start runs on (the device id is stored anew) and the notice says what happened.
    void damagedStoreStartsFreshWithANotice()
    {
        const QString dataDir = m_dir.filePath("local/Trevalune");
        QDir().mkpath(dataDir);
        const QString storeFile = dataDir + "/secure_store.json";
        // Cut off inside a string value, so it cannot be parsed, though it visibly held a token.
        const QByteArray damaged("{\"format\":1,\"key_source\":\"file\",\"values\":{\"auth_token\":\"AAAA");
        QFile f(storeFile);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(damaged);
        f.close();

        QProcess p;
        auto e = env();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        p.setProcessEnvironment(e);
        p.start(QStringLiteral(TREVALUNE_BIN_DIR "/trevalune"), {"--screenshot", m_dir.filePath("damaged.png")});
        QVERIFY(p.waitForFinished(60000));
        const QByteArray errors = p.readAllStandardError();
        QVERIFY2(errors.contains("secure store damaged, set aside as"), errors.constData());

        QFile kept(storeFile + ".damaged-1");
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), damaged);
        // f still names the original path, where the application has by now put its fresh store;
        // the damaged bytes are in kept.
        QVERIFY(f.open(QIODevice::ReadOnly));
        const Json fresh = parseJson(f.readAll());
        QVERIFY(fresh["values"].contains("device_id"));
        QVERIFY(!fresh["values"].contains("auth_token"));
    }
};

QTEST_GUILESS_MAIN(AppWindowTest)
#include "test_app_window.moc"
