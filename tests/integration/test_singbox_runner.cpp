// The sing-box runner against the engine stand-in: configuration and secret, readiness
// through the control API, failures, retries while the adapter is busy, the soft and the
// forced stop, and traffic through a local inbound.
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QScopeGuard>
#include <csignal>
#include <memory>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine_test_support.h"
#include "wait_for.h"
#include "fixture_lines.h"
#include "platform/platform.h"
#include "connection/failure_reasons.h"
#include "engines/singbox_observation.h"
#include "privacy/report_redaction.h"
#include "storage/singbox_paths.h"
#include "engines/singbox_runner.h"
#include "windows/wintun_cleaner.h"
#include "core/json.h"
#include "virtual_clock.h"
#include "vpn_test_env.h"

using namespace enginetest;

class TestSingboxRunner : public QObject {
    Q_OBJECT

private:
    QTemporaryDir* m_dir = nullptr;
    // Declared before the runner, which is built with a reference to it, so the clock is also
    // destroyed after the runner.
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<SingboxRunner> m_runner;
    // Picked anew for each case and also worked into the leftover image name, which keeps that
    // name distinct between tests running side by side.
    quint16 m_controlPort = 0;

    // Keys in extra replace whole top-level entries and are not merged: an extra "log" with level
    // "debug" drops the default "info" object entirely. It touches no member, so the _data
    // functions can call it before init() has run.
    QString configWith(const Json& scenario, Json extra = Json::object())
    {
        Json config = {{"log", {{"level", "info"}}}, {"outbounds", Json::array({Json{{"type", "direct"}, {"tag", "direct"}}})}};
        for (auto it = extra.begin(); it != extra.end(); ++it) config[it.key()] = it.value();
        if (!scenario.empty()) config["trevalune_fake_engine"] = scenario;
        return jsonText(config);
    }
    // The result has two layers: the outer one is empty when driving gave no result, the inner is
    // what start() answered. Comparing with std::optional<bool>(false) therefore tells a refused
    // start from one that never finished. A higher speed lets virtual time run further ahead of
    // real time; onTurn lets a case look in while the start is under way.
    std::optional<bool> start(const QString& config, qint64 speed = 4, std::function<void()> onTurn = {})
    {
        return drive(*m_clock, m_runner->start(config), speed, std::move(onTurn));
    }
    QString dayLog() const
    {
        // The file name carries the virtual clock's local date at the moment of the call, so a
        // case that moves the clock past midnight would look at the next day's file.
        QFile file(QDir(SingboxPaths::logsDir()).filePath(QStringLiteral("sing-box-")
                                                           + m_clock->nowLocal().toString(QStringLiteral("yyyy-MM-dd")) + ".log"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(file.readAll());
    }
    // Folds "no result" and "no error" into the same empty text; a case expecting an error
    // compares the text itself.
    QString lastErrorText() { return drive(*m_clock, m_runner->lastError()).value_or(std::nullopt).value_or(QString()); }
    // No result from the drive counts as not running.
    bool running() { return drive(*m_clock, m_runner->isRunning()) == std::optional<bool>(true); }
    Json processRecord() const
    {
        QFile file(m_runner->processRecordPath());
        return file.open(QIODevice::ReadOnly) ? parseJson(file.readAll()) : Json();
    }
    // One of the engine stand-in's test calls (POST /fake/...); its status.
    std::optional<int> tellEngine(const QString& call)
    {
        HttpClientOptions o;
        o.connectTimeoutMs = 2000;
        o.receiveTimeoutMs = 2000;
        o.responseType = ResponseType::bytes;
        HttpClient client(o, *m_clock);
        HttpRequest request;
        request.method = "POST";
        request.path = QStringLiteral("http://127.0.0.1:%1/fake/%2").arg(m_controlPort).arg(call);
        // The secret is the one the runner generated, so these calls belong after a successful
        // start; before it the bearer would be empty.
        request.headers.set("Authorization", QStringLiteral("Bearer ") + m_runner->clashSecret().value_or(QString()));
        // The lambda captures nothing and takes the request by value: parameters live in the
        // coroutine frame across suspensions, while captures would live in the lambda object. The
        // client is a reference and stays valid because drive() is done with the task before this
        // function returns.
        auto send = [](HttpClient& c, HttpRequest r) -> QCoro::Task<int> {
            const HttpResponse response = co_await c.send(r);
            co_return response.status;
        };
        return drive(*m_clock, send(client, request));
    }
    // Leftover engines a case started on its own, ended when it is done.
    QList<qint64> m_strays;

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
        m_runner = std::make_unique<SingboxRunner>(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), *m_clock,
                                                            QStringLiteral("127.0.0.1:%1").arg(m_controlPort));
        // Parallel tests run their own engines: the leftover kill must not find them.
        m_runner->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(m_controlPort));
    }

    void cleanup()
    {
        // std::exchange empties the list as it is walked, so a process id is never signalled again
        // in a later case, when it might belong to another process.
        for (const qint64 pid : std::exchange(m_strays, {})) ::kill(pid_t(pid), SIGKILL);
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
        // Checked after has_value(), since reading an empty optional is undefined; the runner's
        // own error text is shown when the start was refused.
        QVERIFY2(*ok, qPrintable(lastErrorText()));

        QFile file(SingboxPaths::currentConfigFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const Json written = parseJson(file.readAll());
        const Json api = written["experimental"]["clash_api"];
        // The runner overwrites both entries: port 1 gives way to this case's port, and "old" to a
        // new secret of 32 characters.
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
        // The held engine is on record, for a later run to end it should this one be killed.
        const QList<int> engines = engineStandInPids(m_dir->path());
        QCOMPARE(engines.size(), 1);
        const Json record = processRecord();
        QCOMPARE(record.value("pid", qint64(0)), qint64(engines.first()));
        // An id alone can be reused by a later process, so the start mark goes with it. The two
        // fallbacks differ, 0 and -1, so a missing field and an unreadable mark cannot compare
        // equal.
        QCOMPARE(record.value("started", qint64(0)), platform::processStartMark(engines.first()).value_or(-1));
        QCOMPARE(jsonString(record, "program"), QFileInfo(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box")).canonicalFilePath());
        // The client is this test process. A later run looks at it to decide whether the engine
        // still has an owner.
        QCOMPARE(record.value("client", Json()).value("pid", qint64(0)), QCoreApplication::applicationPid());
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
        // This configuration names no controller at all, yet the answer is true and the file still
        // carries the first secret: the second start wrote nothing and launched nothing.
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        QCOMPARE(m_runner->recentEngineLog(), lines);
        QFile again(SingboxPaths::currentConfigFile());
        QVERIFY(again.open(QIODevice::ReadOnly));
        QCOMPARE(jsonString(parseJson(again.readAll())["experimental"]["clash_api"], "secret"), secret);

        // A console engine: taskkill refuses the soft signal, the forced end follows at once.
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        QVERIFY(!QFileInfo::exists(SingboxPaths::currentConfigFile()));
        // The day log notes read: "[application] stop: soft signal: code 1", then "did not accept
        // the soft signal, ended by force", and from the start "before launch: forced removal of
        // leftovers, code". The number after "код" is taskkill's exit code.
        QVERIFY2(dayLog().contains(QStringLiteral("[приложение] остановка: мягкий сигнал: код 1, ERROR: The process with PID ")),
                 qPrintable(dayLog()));
        QVERIFY(dayLog().contains(QStringLiteral("; не принял мягкий сигнал — снят принудительно\n")));
        QVERIFY(dayLog().contains(QStringLiteral("[приложение] перед запуском: принудительное снятие остатков, код ")));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
        // The record names a process that no longer exists, so it has to go with the engine.
        QVERIFY(!QFileInfo::exists(m_runner->processRecordPath()));
    }

    // Whether the engine runs is the process's to say: answers later than any probe waits
    // leave it running; suspended, it does not run; ended, it is gone.
    void isRunningFollowsTheProcess()
    {
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        QCOMPARE(tellEngine(QStringLiteral("slow?ms=3000")), std::optional<int>(204));
        QVERIFY(running());
        const QList<int> engines = engineStandInPids(m_dir->path());
        QCOMPARE(engines.size(), 1);
        // A signal takes effect a moment after kill() returns.
        QCOMPARE(::kill(engines.first(), SIGSTOP), 0);
        QVERIFY(spinUntil([this] { return !running(); }));
        QCOMPARE(::kill(engines.first(), SIGCONT), 0);
        QVERIFY(spinUntil([this] { return running(); }));
        QCOMPARE(::kill(engines.first(), SIGKILL), 0);
        QVERIFY(spinUntil([this] { return !running(); }));
        // The engine died without a stop() call, so the runner itself has to notice the end and
        // drop the record.
        QVERIFY(!QFileInfo::exists(m_runner->processRecordPath()));
    }

    // A killed run's engine is ended at the next start only when its record proves it: the
    // same process (id and start), the recorded program, and a client that no longer runs.
    void leftoverEngineIsEndedOnlyWhenProven_data()
    {
        // "ended" is checked against both the runner's answer and the process. "recordKept" is
        // true only where the client is alive, since the record is then still that client's; in
        // the other rows it is removed even when the engine is spared.
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("recordKept");
        QTest::newRow("its client is gone") << QString() << true << false;
        QTest::newRow("its client still runs") << QStringLiteral("client runs") << false << true;
        QTest::newRow("the id now runs another program") << QStringLiteral("program") << false << false;
        QTest::newRow("the id was taken by a later process") << QStringLiteral("started") << false << false;
        QTest::newRow("unreadable record") << QStringLiteral("unreadable") << false << false;
    }
    void leftoverEngineIsEndedOnlyWhenProven()
    {
        QFETCH(QString, change);
        QFETCH(bool, ended);
        QFETCH(bool, recordKept);
        // An engine of an earlier run, no child of this one.
        QFile config(m_dir->filePath(QStringLiteral("leftover.json")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write(configWith(Json::object()).toUtf8());
        config.close();
        qint64 pid = 0;
        // Detached, so the engine is no child of this process, just as an orphan of an earlier run
        // would be.
        QVERIFY(QProcess::startDetached(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), {"run", "-c", config.fileName()}, {}, &pid));
        // Noted before the next check, so the engine is ended by cleanup() even when a check below
        // fails.
        m_strays << pid;
        // Just after the launch the id may not yet show the engine's program. The record below
        // copies the path and start mark from the live process, so it has to wait until they are
        // the engine's own.
        QVERIFY(spinUntil([pid] { return platform::processProgramPath(pid).endsWith(QLatin1String("/sing-box")); }));
        // Its client: a process that has ended, or this one.
        QProcess gone;
        gone.start(QStringLiteral("true"), {});
        QVERIFY(gone.waitForStarted(5000));
        // Read while the process is still known to run: processId() returns 0 once QProcess has
        // seen it finish.
        const qint64 gonePid = gone.processId();
        QVERIFY(gone.waitForFinished(5000));
        // The start mark 1 needs no truth, as the id itself no longer names a running process.
        Json client = {{"pid", gonePid}, {"started", 1}};
        if (change == QLatin1String("client runs"))
            client = {{"pid", QCoreApplication::applicationPid()},
                      {"started", platform::processStartMark(QCoreApplication::applicationPid()).value_or(0)}};
        // Each of these rows falsifies one thing. With "started" the mark is one too high, so a
        // process marked 5000 is recorded as 5001; with "program" the id and mark match but the
        // path names another executable.
        Json record = {{"pid", pid},
                       {"started", platform::processStartMark(pid).value_or(0) + (change == QLatin1String("started") ? 1 : 0)},
                       {"program", toStd(change == QLatin1String("program") ? QStringLiteral("/usr/bin/sleep")
                                                                           : platform::processProgramPath(pid))},
                       {"client", client}};
        // No start has run in this case, so the directory for the record has to be made by hand.
        QVERIFY(QDir().mkpath(SingboxPaths::configDir()));
        QFile file(m_runner->processRecordPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The unreadable row cuts the JSON off after the first key, as a write broken off midway
        // might.
        file.write(change == QLatin1String("unreadable") ? QByteArray("{\"pid\":") : jsonBytes(record));
        file.close();

        QCOMPARE(drive(*m_clock, m_runner->endLeftoverEngine()), std::optional<bool>(ended));
        // Compares two booleans, so the rows with ended == false also demand that the process is
        // still there.
        QCOMPARE(platform::processLiveness(pid) == platform::ProcessLiveness::gone, ended);
        QCOMPARE(QFileInfo::exists(m_runner->processRecordPath()), recordKept);
    }

    void refusedSecretFailsAtDeadline()
    {
        const qint64 begin = m_clock->monotonicMs();
        // The engine runs but rejects the secret, so readiness never comes and the whole deadline
        // must pass; speed 20 keeps that short in real time.
        const auto ok = start(configWith(Json{{"refuseSecret", true}}), 20);
        QCOMPARE(ok, std::optional<bool>(false));
        QVERIFY(m_clock->monotonicMs() - begin >= SingboxRunner::kReadinessDeadlineMs);
        // The text says that sing-box did not answer over the control channel.
        QCOMPARE(lastErrorText(), QStringLiteral("sing-box не ответил по управляющему каналу"));
        // Reading the error leaves it for the next reader.
        QCOMPARE(lastErrorText(), QStringLiteral("sing-box не ответил по управляющему каналу"));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    void adapterBusyIsRetriedThreeTimes()
    {
        QStringList retryLines;
        const qint64 begin = m_clock->monotonicMs();
        // The lines are collected while the start is under way, since a later attempt may begin
        // its lines afresh. The same line is seen on many turns, hence the check for duplicates.
        const auto ok = start(configWith(Json{{"failAtStart", "adapterBusy"}}), 20, [&]() {
            for (const QString& line : m_runner->recentEngineLog())
                if (line.startsWith(QStringLiteral("wintun adapter")) && !retryLines.contains(line)) retryLines << line;
        });
        QCOMPARE(ok, std::optional<bool>(false));
        QCOMPARE(retryLines, QStringList({QStringLiteral("wintun adapter still locked, retrying in 5s (attempt 1/3)"),
                                          QStringLiteral("wintun adapter still locked, retrying in 10s (attempt 2/3)")}));
        // Two pauses, 5 s and 10 s, make at least 15000 ms of virtual time. The third attempt is
        // the last and has no pause after it.
        QVERIFY(m_clock->monotonicMs() - begin >= 15000);
        QCOMPARE(lastErrorText(), kAdapterBusyMarker);
        // One session header for each launch: the first try and two retries.
        QCOMPARE(dayLog().count(QStringLiteral("--- session start ")), 3);
    }

    void failuresGiveTheirTexts_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("errorStart");
        QTest::addColumn<bool>("fileWritten");
        // The control API is held back for 60 s while the engine exits after 100 ms, so the start
        // ends on the exit and not on readiness. The text says that sing-box finished with code 1.
        // The file exists here because this configuration parsed; the other rows fail before
        // anything is written.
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
        // With no engine held, stop() must not tidy up the file a failed start left behind, nor
        // create one.
        QCOMPARE(QFileInfo::exists(SingboxPaths::currentConfigFile()), fileWritten);
    }

    void missingEngineFailsToLaunch()
    {
        m_runner = std::make_unique<SingboxRunner>(m_dir->filePath(QStringLiteral("absent")), *m_clock,
                                                            QStringLiteral("127.0.0.1:%1").arg(m_controlPort));
        // The name belongs to the runner object, so a runner built inside a case has to be given
        // it again.
        m_runner->setLeftoverImageName(QStringLiteral("no-such-engine-%1.exe").arg(m_controlPort));
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(false));
        const QString error = lastErrorText();
        QVERIFY2(error.startsWith(QStringLiteral("Не удалось запустить sing-box: ")) && error.size() > 30, qPrintable(error));
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
    }

    // The runner goes (its owner torn down) while its stop waits for taskkill: the stop
    // resumes later and ends there, touching nothing of the runner.
    void aStopOutlivingItsRunnerEndsQuietly()
    {
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        QCoro::Task<> stopping = m_runner->stop();
        // Proves that the stop is suspended at this point; were it already finished, destroying
        // the runner below would test nothing.
        QVERIFY(!stopping.isReady());
        m_runner.reset();
        // The task is still held here, so its frame outlives the runner. Up to 30 s of real time
        // are allowed for taskkill to return and the coroutine to run to its end.
        QVERIFY(test::waitUntil([&] { return stopping.isReady(); }, 30000));
    }

    // Every stop ends the engine: the control port is free when stop() returns.
    void stopEndsTheEngine_data()
    {
        // "windowed" decides whether taskkill's soft signal is accepted at all, "ignoreSoftStop"
        // whether the engine obeys it. Only the windowed engine that obeys leaves by itself; the
        // other three rows end by force.
        QTest::addColumn<bool>("windowed");
        QTest::addColumn<bool>("ignoreSoftStop");
        QTest::addColumn<qint64>("speed");
        QTest::addColumn<QString>("note");
        QTest::newRow("console engine") << false << false << qint64(4)
                                        << QStringLiteral("код 1, ERROR: The process with PID ");
        QTest::newRow("console engine ignoring the signal") << false << true << qint64(4)
                                                            << QStringLiteral("; не принял мягкий сигнал — снят принудительно\n");
        // It must act on the signal in real time: virtual time keeps pace.
        QTest::newRow("windowed engine") << true << false << qint64(1) << QStringLiteral("мягкий сигнал: код 0, SUCCESS: ");
        // Accepted but not obeyed: the note says that the engine did not leave within 2000 ms and
        // was ended by force.
        QTest::newRow("windowed engine ignoring the signal") << true << true << qint64(4)
                                                             << QStringLiteral("; не ушёл за 2000 мс — снят принудительно\n");
    }
    void stopEndsTheEngine()
    {
        QFETCH(bool, windowed);
        QFETCH(bool, ignoreSoftStop);
        QFETCH(qint64, speed);
        QFETCH(QString, note);
        if (windowed) qputenv("TREVALUNE_STANDIN_WINDOW", "1");
        const auto ok = start(configWith(Json{{"ignoreSoftStop", ignoreSoftStop}}));
        // The engine inherited the variable at its launch. It is cleared before the result is
        // checked, because a failed check returns at once and would leave it set for later cases.
        qunsetenv("TREVALUNE_STANDIN_WINDOW");
        QCOMPARE(ok, std::optional<bool>(true));
        QVERIFY(driveVoid(*m_clock, m_runner->stop(), speed));
        QVERIFY2(dayLog().contains(note), qPrintable(dayLog()));
        // The note "ушёл сам за" says the engine left by itself and how long that took, so the
        // forced end was not needed.
        if (windowed && !ignoreSoftStop) QVERIFY(dayLog().contains(QStringLiteral("; ушёл сам за ")));
        QVERIFY(!QFileInfo::exists(SingboxPaths::currentConfigFile()));
        QTcpServer control;
        // Listening succeeds only if the port is free right now; there is no polling, so an engine
        // still shutting down after stop() returned would show.
        QVERIFY2(control.listen(QHostAddress::LocalHost, m_controlPort), "the engine still holds its control port");
        QVERIFY(lastErrorText().isEmpty());
    }

    // Another program's engine without a secret answers 200 to anything on our address.
    void foreignEngineIsNotTakenForOurs()
    {
        QFile file(m_dir->filePath(QStringLiteral("foreign.json")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The foreign engine listens on the very address our runner is about to use, with no
        // secret in its configuration.
        file.write(jsonText(Json{{"experimental", {{"clash_api", {{"external_controller",
                                                                    toStd(QStringLiteral("127.0.0.1:%1").arg(m_controlPort))}}}}}})
                       .toUtf8());
        file.close();
        QProcess foreign;
        foreign.start(QStringLiteral(TREVALUNE_BIN_DIR "/sing-box"), {QStringLiteral("run"), QStringLiteral("-c"), file.fileName()});
        QVERIFY(foreign.waitForStarted(5000));
        // Starting the process is not enough: its port must accept connections before our start,
        // or the probes would find nobody there.
        QVERIFY(QTest::qWaitFor([&]() {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_controlPort);
            return probe.waitForConnected(200);
        }, 5000));

        // Our engine lives, its control API not up yet.
        const auto ok = start(configWith(Json{{"apiDelayMs", 60000}}));
        QCOMPARE(ok, std::optional<bool>(false));
        const QString error = lastErrorText();
        // The text says that the control port is taken by another program.
        QCOMPARE(error, QStringLiteral("Порт управления 127.0.0.1:%1 занят другой программой").arg(m_controlPort));
        QCOMPARE(categoriseStartError(error), QStringLiteral("port_in_use"));
        // The foreign engine's answers must not leave a version behind as if it were ours.
        QVERIFY(!m_runner->engineVersion());
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(false));
        // Ending our engine must spare the other one; the QProcess destructor ends it when the
        // case is over.
        QCOMPARE(foreign.state(), QProcess::Running);
    }

    // Each row: how the engine fails, its last error and that error's class.
    void startErrorsAreClassified_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("errorClass");
        // Replaces the default log settings as a whole, so the engine prints debug lines and puts
        // a timestamp before each one.
        const Json stamped = {{"log", {{"level", "debug"}, {"timestamp", true}}}};
        // Ordinary output, even at debug level, must not be taken for the cause: the error stays
        // the runner's own timeout text.
        QTest::newRow("timestamped info and debug, control API never answers")
            << configWith(Json{{"refuseSecret", true},
                               {"linesAtStart", Json::array({"+0330 2025-08-04 09:52:43 DEBUG dns: exchange www.example.com. IN A"})}},
                          stamped)
            << QStringLiteral("sing-box не ответил по управляющему каналу") << QStringLiteral("control_plane_timeout");
        QTest::newRow("deprecated feature")
            << configWith(Json{{"requireEnv", Json::array({"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"})}})
            << QStringLiteral("FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true")
            << QStringLiteral("config_invalid");
        QTest::newRow("deprecated feature, timestamped")
            << configWith(Json{{"requireEnv", Json::array({"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"})}}, stamped)
            << QStringLiteral("FATAL to continuing using this feature, set environment variable ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true")
            << QStringLiteral("config_invalid");
    }
    void startErrorsAreClassified()
    {
        QFETCH(QString, config);
        QFETCH(QString, error);
        QFETCH(QString, errorClass);
        QCOMPARE(start(config, 20), std::optional<bool>(false));
        const QString text = lastErrorText();
        // Compares only the end, because a timestamped line begins with a date and time that
        // change from run to run. Without timestamps the level is followed by a counter, as in
        // "FATAL[0000]".
        QVERIFY2(text.endsWith(error), qPrintable(text));
        QCOMPARE(categoriseStartError(text), errorClass);
    }

    // Past its removal version a deprecated feature is an ERROR line, then the FATAL.
    void deprecationErrorComesFirst()
    {
        QCOMPARE(start(configWith(Json{{"requireEnv", Json::array({"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"})}})),
                 std::optional<bool>(false));
        const QStringList lines = m_runner->recentEngineLog();
        // Exactly two lines, the ERROR before the FATAL. The rows above expect the FATAL as the
        // last error, so the runner must not settle for the first error it meets.
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines.at(0).startsWith(QStringLiteral("ERROR[0000] legacy special outbounds is deprecated in sing-box ")),
                 qPrintable(lines.at(0)));
        QVERIFY(lines.at(1).startsWith(QStringLiteral("FATAL[0000] ")));
    }

    void controlPortHeldByAnotherProgram()
    {
        // Bound, not listening: the engine's bind fails while the probes are refused at once.
        const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
        QVERIFY(holder >= 0);
        // The failing checks below return from the function, so the socket is closed by a guard;
        // the port would otherwise stay taken.
        const auto closeHolder = qScopeGuard([holder]() { ::close(holder); });
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        // Port and address go in network byte order. The address is loopback, the same one the
        // engine will try to bind.
        address.sin_port = htons(m_controlPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(holder, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(false));
        const QString error = lastErrorText();
        QCOMPARE(error, QStringLiteral("FATAL[0000] start service: start clash-api: listen tcp 127.0.0.1:%1: bind: address already in use")
                            .arg(m_controlPort));
        // The engine's own bind error and the runner's text about a foreign engine differ, but
        // both fall into this class.
        QCOMPARE(categoriseStartError(error), QStringLiteral("port_in_use"));
    }

    // The engine waits for a slow TUN adapter with its control API up and never starts:
    // the warning is the one sing-box prints, and no adapter conflict.
    void slowTunKeepsTheEngineRunning()
    {
        std::vector<SingboxLogObservation> observed;
        QCOMPARE(start(configWith(Json{{"failAtStart", "tunSlow"}},
                                  {{"inbounds", Json::array({Json{{"type", "tun"}, {"tag", "tun-in"}}})}})),
                 std::optional<bool>(true));
        // Readiness comes from the control API, which is up before this warning is printed, so the
        // line has to be waited for.
        QVERIFY(spinUntil([this]() {
            return m_runner->recentEngineLog().contains(
                QStringLiteral("WARN[0000] inbound/tun[tun-in]: open tun interface take too much time to finish!"));
        }));
        // An empty summary means that none of these lines counts as a reason for failure.
        QCOMPARE(SingboxRunner::summariseEngineLines(m_runner->recentEngineLog()), std::optional<QString>());
        QCOMPARE(drive(*m_clock, m_runner->isRunning()), std::optional<bool>(true));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
    }

    // A line under an inbound is about our connections only when the running configuration
    // defines that inbound; a server's line mixed into the output is not.
    void observationsKnowTheConfiguredInbounds()
    {
        const Json extra = {{"inbounds", Json::array({Json{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"},
                                                           {"listen_port", freePort()}}})}};
        // The tag "socks-in" is the one defined above, so this line concerns a connection of ours.
        const QString ours = QStringLiteral("ERROR[0020] [1882335306] inbound/socks[socks-in]: process connection from "
                                            "127.0.0.1:43466: dial tcp 192.0.2.1:443: connect: connection refused");
        // The first line of a server's log, whose inbound this configuration does not define.
        const QString foreign = fixtureLines("singbox_server_reality_invalid_docker.log").at(0);
        std::vector<SingboxLogObservation> observed;
        QObject::connect(m_runner.get(), &SingboxRunner::observation, [&](const SingboxLogObservation& o) { observed.push_back(o); });
        // The second line follows 50 ms later, so the observations arrive in a known order and can
        // be checked by index.
        const Json lines = Json::array({Json{{"text", toStd(ours)}}, Json{{"text", toStd(foreign)}, {"afterMs", 50}}});
        QCOMPARE(start(configWith(Json{{"lines", lines}}, extra)), std::optional<bool>(true));
        QVERIFY(spinUntil([&]() { return observed.size() >= 2; }));
        // "routed" marks the line under the configured inbound. The foreign line is still
        // observed, but without that mark.
        QCOMPARE(observed.at(0).toString(), QStringLiteral("SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null refused routed)"));
        QCOMPARE(observed.at(1).toString(), QStringLiteral("SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)"));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
    }

    // Output comes in pieces: a line split across two writes, CR LF split across two, and a
    // last line without its end when the engine exits. Each line arrives once and whole in
    // the recent lines, the day log and the observations.
    void linesSplitAcrossReadsArriveWhole()
    {
        const QString dial = QStringLiteral("ERROR[0020] [1882335306] inbound/socks[socks-in]: process connection from "
                                            "127.0.0.1:43466: dial tcp 192.0.2.1:443: connect: connection refused");
        const QString tail = QStringLiteral("WARN[0001] the last line, without its end");
        const Json extra = {{"inbounds", Json::array({Json{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"},
                                                           {"listen_port", freePort()}}})}};
        // The first piece stops after 40 characters, inside the tag at "inbound/socks[s". The
        // second brings the rest and a lone CR, the third starts with the LF and goes on with the
        // last line. The delays of 150 and 300 ms keep them in separate writes.
        const Json lines = Json::array({Json{{"text", toStd(dial.left(40))}, {"end", ""}},
                                        Json{{"text", toStd(dial.mid(40))}, {"end", "\r"}, {"afterMs", 150}},
                                        Json{{"text", "\n" + toStd(tail)}, {"end", ""}, {"afterMs", 300}}});
        std::vector<SingboxLogObservation> observed;
        QObject::connect(m_runner.get(), &SingboxRunner::observation, [&](const SingboxLogObservation& o) { observed.push_back(o); });
        QCOMPARE(start(configWith(Json{{"lines", lines}, {"dieAfterMs", 1500}, {"dieExitCode", 0}}, extra)), std::optional<bool>(true));
        // No line end ever follows this text, so it can appear only once the engine has exited and
        // the runner hands over the unfinished rest.
        QVERIFY(spinUntil([this, &tail]() { return m_runner->recentEngineLog().contains(tail); }));
        const QStringList recent = m_runner->recentEngineLog();
        QCOMPARE(recent.count(dial), 1);
        QVERIFY2(!recent.contains(dial.left(40)) && !recent.contains(dial.mid(40)), qPrintable(recent.join(u'\n')));
        // Directly after it: taking the split CR LF for two line ends would put an empty line
        // between them.
        QCOMPARE(recent.indexOf(tail), recent.indexOf(dial) + 1);
        QCOMPARE(observed.size(), std::size_t(1));
        const QString log = dayLog();
        // The recent lines keep the text as printed, while the day log holds its redacted form, so
        // the expected text has to pass through the same redaction.
        QCOMPARE(log.count(redactLogLineForDisk(dial) + u'\n'), 1);
        QVERIFY2(log.endsWith(u'\n' + redactLogLineForDisk(dial) + u'\n' + tail + u'\n'), qPrintable(log.right(400)));
    }

    // A burst far larger than one step of the reading, waiting whole in the pipe while the
    // client is busy elsewhere: every line reaches the day log once, whole and in its order,
    // also those that straddle the end of a step.
    void aBurstBiggerThanOneReadArrivesWholeInOrder()
    {
        constexpr int kLines = 3000;
        Json lines = Json::array();
        QStringList expected;
        QString last;
        for (int i = 0; i < kLines; ++i) {
            const QString text = QStringLiteral("INFO[0021] [%1] connection: burst line %2 of the engine's output, padded to a "
                                                "realistic length")
                                     .arg(1882335000 + i)
                                     .arg(i, 5, 10, QLatin1Char('0'));
            lines.push_back(Json{{"text", toStd(text)}, {"afterMs", 300}});
            expected << redactLogLineForDisk(text);
            last = text;
        }
        QCOMPARE(start(configWith(Json{{"lines", lines}})), std::optional<bool>(true));
        // Busy: the engine prints the whole burst into the pipe meanwhile.
        QTest::qSleep(1000);
        QVERIFY(spinUntil([this, &last]() { return m_runner->recentEngineLog().contains(last); }));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        const QString log = dayLog();
        qsizetype at = 0;
        for (const QString& line : expected) {
            const qsizetype found = log.indexOf(u'\n' + line + u'\n', at);
            QVERIFY2(found >= at, qPrintable(QStringLiteral("missing or out of order: ") + line));
            // Moves on by one character only. The newline that ends this line is also the one
            // searched for before the next, so skipping the whole match would miss the neighbour.
            at = found + 1;
        }
        // The search above proves presence and order; the count adds that no line was written
        // twice.
        QCOMPARE(log.count(QStringLiteral("burst line ")), kLines);
    }

    // The connection manager's stray-engine kill right before a start counts as that start's
    // leftover kill: the start notes its outcome and runs no taskkill of its own. A launch
    // uses it up, and one from seconds ago is not taken.
    void recentLeftoverKillCountsForTheStart()
    {
        const auto setTools = [](const QString& dir) { qputenv("TREVALUNE_TOOLS_DIR", dir.toUtf8()); };
        // Puts the real tools directory back even when a check returns early; later cases need
        // taskkill.
        const auto restore = qScopeGuard([&setTools]() { setTools(QStringLiteral(TREVALUNE_BIN_DIR)); });
        const QTemporaryDir noTools; // a taskkill run from there on could not start and would note nothing
        const std::optional<platform::ToolRun> run = drive(*m_clock, m_runner->runLeftoverKill());
        QVERIFY(run && run->started && run->finished);
        const QString note = QStringLiteral("[приложение] перед запуском: принудительное снятие остатков, код %1").arg(run->exitCode);

        // From here a taskkill started by the runner would fail, so a note in the day log can only
        // come from the kill made beforehand.
        setTools(noTools.path());
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        QCOMPARE(dayLog().count(note), 1);
        // The stop runs taskkill itself, so the tools have to be back before it.
        setTools(QStringLiteral(TREVALUNE_BIN_DIR));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));

        setTools(noTools.path());
        // The earlier kill was used up by the first launch. This start has to try its own, which
        // cannot run, and so adds no note.
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        setTools(QStringLiteral(TREVALUNE_BIN_DIR));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));

        QVERIFY(drive(*m_clock, m_runner->runLeftoverKill()));
        // Six seconds of virtual time make the kill too old to count for the next start.
        m_clock->advance(6000);
        setTools(noTools.path());
        QCOMPARE(start(configWith(Json::object())), std::optional<bool>(true));
        setTools(QStringLiteral(TREVALUNE_BIN_DIR));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        // Three starts but a single note, the one from the first: neither the used-up kill nor the
        // old one was taken.
        QCOMPARE(dayLog().count(note), 1);
        QCOMPARE(dayLog().count(QStringLiteral("--- session start ")), 3);
    }

    // Engine lines gather in memory and reach the day log in one write: after the flush
    // interval while the engine runs, and at the latest with the stop, before its note.
    void dayLogTakesGatheredLines()
    {
        const QString dial = QStringLiteral("ERROR[0020] [1882335306] connection: open connection to 203.0.113.7:443: dial tcp "
                                            "203.0.113.7:443: i/o timeout");
        const QString upload = QStringLiteral("INFO[0021] [1882335307] connection: connection upload finished");
        const QString late = QStringLiteral("INFO[0022] [1882335308] inbound/tun[tun-in]: inbound connection to www.example.com:443");
        // The first two lines come close together and should share one write; the third comes at
        // 600 ms, to be still in memory when the engine is stopped.
        const Json lines = Json::array({Json{{"text", toStd(dial)}, {"afterMs", 100}}, Json{{"text", toStd(upload)}, {"afterMs", 150}},
                                        Json{{"text", toStd(late)}, {"afterMs", 600}}});
        QCOMPARE(start(configWith(Json{{"lines", lines}})), std::optional<bool>(true));
        QVERIFY(spinUntil([this, &upload]() { return m_runner->recentEngineLog().contains(upload); }));
        // Moves virtual time past the flush interval, so the gathered lines are due without a real
        // wait.
        m_clock->advance(1000);
        // Both lines in one text, so they must stand next to each other in the file and in the
        // order printed.
        const QString written = redactLogLineForDisk(dial) + u'\n' + redactLogLineForDisk(upload) + u'\n';
        QVERIFY2(dayLog().contains(written), qPrintable(dayLog().right(600)));
        QVERIFY(spinUntil([this, &late]() { return m_runner->recentEngineLog().contains(late); }));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
        const QString log = dayLog();
        // This line came after the flush. It must stand behind the flushed pair and before the
        // stop's note: the stop has to write out what is in memory before it notes its own
        // outcome.
        const qsizetype lateAt = log.indexOf(u'\n' + redactLogLineForDisk(late) + u'\n');
        QVERIFY2(lateAt > log.indexOf(written), qPrintable(log.right(600)));
        QVERIFY2(log.indexOf(QStringLiteral("[приложение] остановка: "), lateAt) > lateAt, qPrintable(log.right(600)));
        // Found once, so lines are not written again by a later flush or by the stop.
        QCOMPARE(log.count(redactLogLineForDisk(late)), 1);
    }

    void inboundCarriesTraffic()
    {
        const quint16 port = freePort();
        const Json extra = {{"inbounds", Json::array({Json{{"type", "socks"}, {"tag", "socks-in"}, {"listen", "127.0.0.1"},
                                                           {"listen_port", port}}})}};
        std::vector<SingboxLogObservation> observed;
        QObject::connect(m_runner.get(), &SingboxRunner::observation, [&](const SingboxLogObservation& o) { observed.push_back(o); });
        QCOMPARE(start(configWith(Json::object(), extra)), std::optional<bool>(true));
        // A successful start speaks only for the control API; the round trip shows that the
        // inbound on the configured port accepts connections and passes data.
        const RoundTrip trip = socksRoundTrip(port);
        QVERIFY(trip.ok);
        QCOMPARE(trip.peer, QHostAddress(QStringLiteral("127.0.0.2")));
        QVERIFY(driveVoid(*m_clock, m_runner->stop()));
    }
};

QTEST_GUILESS_MAIN(TestSingboxRunner)
#include "test_singbox_runner.moc"
