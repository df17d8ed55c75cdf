// The sing-box runner against the engine stand-in: configuration and secret, readiness
// through the control API, failures, retries while the adapter is busy, the soft and the
// forced stop, and traffic through a local inbound.
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

#include "engine_test_support.h"
#include "platform/platform.h"
#include "services/singbox_observation.h"
#include "services/singbox_paths.h"
#include "services/singbox_process_platform.h"
#include "services/wintun_cleaner.h"
#include "utils/json.h"
#include "virtual_clock.h"

using namespace enginetest;

class TestSingboxRunner : public QObject {
    Q_OBJECT

private:
    QTemporaryDir* m_dir = nullptr;
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<SingboxProcessPlatform> m_runner;
    quint16 m_controlPort = 0;

    QString configWith(const Json& scenario, Json extra = Json::object())
    {
        Json config = {{"log", {{"level", "info"}}}, {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})}};
        for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
        if (!scenario.empty()) config["trevalune_fake_engine"] = scenario;
        return jsonText(config);
    }
    std::optional<bool> start(const QString& config, qint64 speed = 4, std::function<void()> onTurn = {})
    {
        return drive(*m_clock, m_runner->start(config), speed, std::move(onTurn));
    }
    QString dayLog() const
    {
        QFile file(QDir(SingboxPaths::logsDir()).filePath(QStringLiteral("sing-box-")
                                                           + m_clock->nowLocal().toString(QStringLiteral("yyyy-MM-dd")) + ".log"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }
    QString lastErrorText() { return drive(*m_clock, m_runner->lastError()).value_or(std::nullopt).value_or(QString()); }

private slots:
    void initTestCase()
    {
        qputenv("TREVALUNE_TOOLS_DIR", TREVALUNE_BIN_DIR);
        if (!QFileInfo::exists(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box")) || !QFileInfo::exists(QStringLiteral(TREVALUNE_BIN_DIR "/taskkill")))
            QFAIL("the engine and tool stand-ins must be built");
    }

    void init()
    {
        m_dir = new QTemporaryDir();
        qputenv("LOCALAPPDATA", m_dir->path().toUtf8());
        platform::setStandInRoot(m_dir->filePath(QStringLiteral("standin")));
        WintunCleaner::resetForTests(QStringLiteral(TREVALUNE_BIN_DIR));
        m_clock = std::make_unique<VirtualClock>();
        m_controlPort = freePort();
        m_runner = std::make_unique<SingboxProcessPlatform>(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), *m_clock,
                                                            QStringLiteral("127.0.0.1:%1").arg(m_controlPort));
        // Parallel tests run their own engines: the leftover kill must not find them.
        m_runner->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(m_controlPort));
    }

    void cleanup()
    {
        m_runner.reset(); // kills whatever engine is left
        m_clock.reset();
        delete m_dir;
        m_dir = nullptr;
    }

    void startWritesSecretAndBecomesReady()
    {
        // A configuration naming another controller still gets the runner's address.
        const Json extra = {{"experimental", {{"clash_api", {{"external_controller", "127.0.0.1:1"}, {"secret", "old"}}}}}};
        const auto ok = start(configWith(Json::object(), extra));
        QVERIFY(ok.has_value());
        QVERIFY2(*ok, qPrintable(lastErrorText()));

        QFile file(SingboxPaths::currentConfigFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json written = parseJson(file.readAll());
        const Json api = written["experimental"]["clash_api"];
        QCOMPARE(jsonString(api, "external_controller"), QStringLiteral("127.0.0.1:%1").arg(m_controlPort));
        const QString secret = jsonString(api, "secret");
        QCOMPARE(secret.size(), 32);
        QVERIFY(m_runner->clashSecret().has_value());
        QCOMPARE(*m_runner->clashSecret(), secret);
        QCOMPARE(QFileInfo(file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup
                                                  | QFileDevice::WriteOther),
                 QFileDevice::Permissions());
        QCOMPARE(m_runner->engineVersion().value_or(QString()), QStringLiteral("sing-box 1.12.4"));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(true));
        QVERIFY(dayLog().contains(QStringLiteral("\n--- session start ")));
        // The logs are the user's only, like the configuration.
        const QString logName = QStringLiteral("sing-box-") + m_clock->nowLocal().toString(QStringLiteral("yyyy-MM-dd")) + ".log";
        QCOMPARE(QFileInfo(SingboxPaths::logsDir()).permissions(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                                        | QFileDevice::ExeOwner | QFileDevice::ReadUser
                                                                        | QFileDevice::WriteUser | QFileDevice::ExeUser);
        QCOMPARE(QFileInfo(QDir(SingboxPaths::logsDir()).filePath(logName)).permissions(),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);

        // A start while an engine is held keeps it, the file and the lines.
        const QStringList lines = m_runner->recentEngineLog();
        QVERIFY(!lines.isEmpty());
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        QCOMPARE(m_runner->recentEngineLog(), lines);
        QFile again(SingboxPaths::currentConfigFile());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(jsonString(parseJson(again.readAll())["experimental"]["clash_api"], "secret"), secret);

        // The engine must act on the soft signal in real time: virtual time keeps pace.
        QVERIFY(driveVoid(*m_clock, m_runner->stop(), 1));
        QVERIFY(!QFileInfo::exists(SingboxPaths::currentConfigFile()));
        QVERIFY2(dayLog().contains(QStringLiteral("[приложение] остановка: мягкий сигнал: код 0")), qPrintable(dayLog()));
        QVERIFY(dayLog().contains(QStringLiteral(" мс\n")));
        QVERIFY(dayLog().contains(QStringLiteral("[приложение] перед запуском: принудительное снятие остатков, код ")));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    void refusedSecretFailsAtDeadline()
    {
        const qint64 begin = m_clock->monotonicMs();
        const auto ok = start(configWith(Json{{"refuseSecret", true}}), 20);
        QCOMPARE(ok, std::optional<bool>(false));
        QVERIFY(m_clock->monotonicMs() - begin >= SingboxProcessPlatform::kReadinessDeadlineMs);
        QCOMPARE(lastErrorText(), QStringLiteral("sing-box не ответил по управляющему каналу"));
        // Reading the error leaves it for the next reader.
        QCOMPARE(lastErrorText(), QStringLiteral("sing-box не ответил по управляющему каналу"));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    void adapterBusyIsRetriedThreeTimes()
    {
        QStringList retryLines;
        const qint64 begin = m_clock->monotonicMs();
        const auto ok = start(configWith(Json{{"failAtStart", "adapterBusy"}}), 20, [&]() {
            for (const QString& line : m_runner->recentEngineLog())
                if (line.startsWith(QStringLiteral("wintun adapter")) && !retryLines.contains(line)) retryLines << line;
        });
        QCOMPARE(ok, std::optional<bool>(false));
        QCOMPARE(retryLines, QStringList({QStringLiteral("wintun adapter still locked, retrying in 5s (attempt 1/3)"),
                                          QStringLiteral("wintun adapter still locked, retrying in 10s (attempt 2/3)")}));
        QVERIFY(m_clock->monotonicMs() - begin >= 15000);
        QCOMPARE(lastErrorText(), kAdapterBusyMarker);
        QCOMPARE(dayLog().count(QStringLiteral("--- session start ")), 3);
    }

    void failuresGiveTheirTexts_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("errorStart");
        QTest::addColumn<bool>("fileWritten");
        QTest::newRow("exit code 1") << configWith(Json{{"apiDelayMs", 60000}, {"dieAfterMs", 100}})
                                     << QStringLiteral("sing-box завершился с кодом 1") << true;
        QTest::newRow("root is a list") << QStringLiteral("[1,2]")
                                        << QStringLiteral("Не удалось разобрать конфиг: config root is not an object") << false;
        QTest::newRow("not json") << QStringLiteral("{") << QStringLiteral("Не удалось разобрать конфиг: ") << false;
        QTest::newRow("experimental not an object") << QStringLiteral("{\"experimental\":5}")
                                                    << QStringLiteral("Не удалось разобрать конфиг: ") << false;
    }
    void failuresGiveTheirTexts()
    {
        QFETCH(QString, config);
        QFETCH(QString, errorStart);
        QFETCH(bool, fileWritten);
        QCOMPARE(start(config), std::optional<bool>(false));
        const QString error = lastErrorText();
        QVERIFY2(error.startsWith(errorStart), qPrintable(error));
        QCOMPARE(QFileInfo::exists(SingboxPaths::currentConfigFile()), fileWritten);
        // Nothing held: stop runs nothing and keeps the file.
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        QCOMPARE(QFileInfo::exists(SingboxPaths::currentConfigFile()), fileWritten);
    }

    void missingEngineFailsToLaunch()
    {
        m_runner = std::make_unique<SingboxProcessPlatform>(m_dir->filePath(QStringLiteral("absent")), *m_clock,
                                                            QStringLiteral("127.0.0.1:%1").arg(m_controlPort));
        m_runner->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(m_controlPort));
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(false));
        const QString error = lastErrorText();
        QVERIFY2(error.startsWith(QStringLiteral("Не удалось запустить sing-box: ")) && error.size() > 30, qPrintable(error));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    void engineIgnoringSoftStopIsKilled()
    {
        QCOMPARE(start(configWith(Json{{"ignoreSoftStop", true}})), std::optional<bool>(true));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        QVERIFY2(dayLog().contains(QStringLiteral("не ушёл за 2000 мс — снят принудительно\n")), qPrintable(dayLog()));
        QVERIFY(!QFileInfo::exists(SingboxPaths::currentConfigFile()));
    }

    void inboundCarriesTraffic()
    {
        const quint16 port = freePort();
        const Json extra = {{"inbounds", Json::array({Json{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"},
                                                           {"listen_port", port}}})}};
        std::vector<SingboxLogObservation> observed;
        m_runner->onObservation = [&](const SingboxLogObservation& o) { observed.push_back(o); };
        QCOMPARE(start(configWith(Json::object(), extra)), std::optional<bool>(true));
        const RoundTrip trip = socksRoundTrip(port);
        QVERIFY(trip.ok);
        QCOMPARE(trip.peer, QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
    }
};

QTEST_GUILESS_MAIN(TestSingboxRunner)
#include "test_singbox_runner.moc"
