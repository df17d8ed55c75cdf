// The xray runner with Debian's v2ray behind a small wrapper that takes xray's command line.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "engine_test_support.h"
#include "storage/singbox_paths.h"
#include "storage/xray_paths.h"
#include "engines/xray_runner.h"
#include "core/json.h"
#include "virtual_clock.h"

using namespace enginetest;

namespace {
const QString kV2ray = QStringLiteral("/usr/bin/v2ray");
}

class TestXrayRunner : public QObject {
    Q_OBJECT

private:
    QTemporaryDir* m_dir = nullptr;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<XrayRunner> m_runner;

    QString script(const QString& name, const QByteArray& body)
    {
        const QString path = m_dir->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return {};
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }
    // "run -c FILE" becomes v2ray's "-config FILE".
    QString wrapper() { return script(QStringLiteral("xray"), "exec /usr/bin/v2ray -config \"$3\""); }
    void useEngine(const QString& path)
    {
        m_runner = std::make_unique<XrayRunner>(path, *m_clock);
        m_runner->setLeftoverImageName(QStringLiteral("no-such-xray.exe"));
    }
    QString lastErrorText() { return drive(*m_clock, m_runner->lastError()).value_or(std::nullopt).value_or(QString()); }
    QString dayLog() const
    {
        QFile file(QDir(SingboxPaths::logsDir()).filePath(QStringLiteral("xray-")
                                                           + m_clock->nowLocal().toString(QStringLiteral("yyyy-MM-dd")) + ".log"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }

private slots:
    void initTestCase() { qputenv("TREVALUNE_TOOLS_DIR", TREVALUNE_BIN_DIR); }

    void init()
    {
        m_dir = new QTemporaryDir();
        qputenv("LOCALAPPDATA", m_dir->path().toUtf8());
        m_clock = std::make_unique<VirtualClock>();
        useEngine(wrapper());
    }
    void cleanup()
    {
        m_runner.reset();
        m_clock.reset();
        delete m_dir;
        m_dir = nullptr;
    }

    void carriesTrafficOnLoopback()
    {
        if (!QFileInfo::exists(kV2ray)) QSKIP("v2ray is not installed");
        const quint16 port = freePort();
        const Json config = {
            {"log", {{"loglevel", "info"}}},
            {"inbounds", Json::array({Json{{"listen", "127.0.0.1"}, {"port", port}, {"protocol", "socks"},
                                           {"settings", {{"auth", "noauth"}, {"udp", false}}}}})},
            {"outbounds", Json::array({Json{{"protocol", "freedom"}, {"sendThrough", "127.0.0.2"}}})}};
        const qint64 begin = m_clock->monotonicMs();
        // Readiness here is a matter of time: let virtual time pass about as fast as real.
        const auto ok = drive(*m_clock, m_runner->start(jsonText(config)), 1);
        QVERIFY(ok.has_value());
        QVERIFY2(*ok, qPrintable(m_runner->recentEngineLog().join('\n')));
        // v2ray's started line is not xray's: the grace rule made it ready.
        QVERIFY(m_clock->monotonicMs() - begin >= XrayRunner::kGraceMs);
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(true));
        QVERIFY(!m_runner->engineVersion().has_value());

        RoundTrip trip;
        spinUntil([&]() { return (trip = socksRoundTrip(port)).ok; }, 5000);
        QVERIFY(trip.ok);
        QCOMPARE(trip.peer, QHostAddress(QStringLiteral("127.0.0.2")));

        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        QVERIFY(!QFileInfo::exists(XrayPaths::currentConfigFile()));
        QVERIFY2(dayLog().contains(QStringLiteral("[приложение] остановка: мягкий сигнал: код ")), qPrintable(dayLog()));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    void badConfigurationsFailWithoutFile_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("errorStart");
        QTest::newRow("list") << QStringLiteral("[]") << QStringLiteral("Конфиг xhttp: корень не объект");
        QTest::newRow("not json") << QStringLiteral("{") << QStringLiteral("Не удалось разобрать конфиг xhttp: ");
    }
    void badConfigurationsFailWithoutFile()
    {
        QFETCH(QString, config);
        QFETCH(QString, errorStart);
        QCOMPARE(drive(*m_clock, m_runner->start(config)), std::optional<bool>(false));
        const QString error = drive(*m_clock, m_runner->lastError()).value_or(std::nullopt).value_or(QString());
        QVERIFY2(error.startsWith(errorStart), qPrintable(error));
        QVERIFY(!QFileInfo::exists(XrayPaths::currentConfigFile()));
    }

    void missingEngineFailsToLaunch()
    {
        useEngine(m_dir->filePath(QStringLiteral("absent")));
        QCOMPARE(drive(*m_clock, m_runner->start(QStringLiteral("{}"))), std::optional<bool>(false));
        const QString error = lastErrorText();
        QVERIFY2(error.startsWith(QStringLiteral("Не удалось запустить xray: ")) && error.size() > 26, qPrintable(error));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    void fatalLineWithoutExitIsDropped()
    {
        useEngine(script(QStringLiteral("stuck"), "echo 'panic: no config' >&2\nexec sleep 30"));
        // Past the pause after the leftover kill, virtual time moves only once the engine has
        // spoken, and then past the whole deadline.
        bool pastPause = false;
        auto afterLine = [this, &pastPause]() {
            if (!pastPause && m_clock->pendingCount() > 0) {
                m_clock->advance(m_clock->nextDeadlineIn());
                pastPause = true;
            } else if (pastPause && !m_runner->recentEngineLog().isEmpty()) {
                m_clock->advance(XrayRunner::kPollMs);
            }
        };
        for (int round = 0; round < 2; ++round) {
            pastPause = false;
            // A second attempt runs anew: the first let its engine go.
            QCOMPARE(drive(*m_clock, m_runner->start(QStringLiteral("{}")), 0, afterLine, 10000), std::optional<bool>(false));
            QCOMPARE(lastErrorText(), QStringLiteral("panic: no config"));
            QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
        }
    }

    void unknownProtocolExitsWithItsFailure()
    {
        if (!QFileInfo::exists(kV2ray)) QSKIP("v2ray is not installed");
        const Json config = {{"inbounds", Json::array({Json{{"listen", "127.0.0.1"}, {"port", freePort()}, {"protocol", "nosuch"}}})}};
        QCOMPARE(drive(*m_clock, m_runner->start(jsonText(config)), 1), std::optional<bool>(false));
        const QString error = drive(*m_clock, m_runner->lastError()).value_or(std::nullopt).value_or(QString());
        QVERIFY(!error.isEmpty());
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }
};

QTEST_GUILESS_MAIN(TestXrayRunner)
#include "test_xray_runner.moc"
