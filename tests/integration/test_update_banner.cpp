// The update banner's facade over the real update service, the local backend and the
// installer stand-in: the offer, the silent update through its phases, a digest that no
// mirror matches, the reinstall for all users, and the download page.
#include <QCryptographicHash>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "backend_fixture.h"
#include "core/async.h"
#include "memory_secure_store.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "privacy/recovery_tracker.h"
#include "qml_update_live.h"
#include "update/update_service.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {
// The live facade with the browser replaced by a recorder.
class RecordingUpdate : public LiveUpdate {
public:
    using LiveUpdate::LiveUpdate;
    QStringList opened;
    QString clipboard;
    // Set to false by a test to act out a machine where no browser can be opened.
    bool openSucceeds = true;

protected:
    // The address is recorded before the result is decided, so a test can check what was asked for
    // even when opening is made to fail.
    bool openExternally(const QUrl& url) override
    {
        opened << url.toString();
        return openSucceeds;
    }
    void copyText(const QString& text) override { clipboard = text; }
};

const QString kInstallerPath = QStringLiteral("/desktop/installer/trevalune-setup.exe");
}

// One backend and one padded installer serve the whole run, while init() resets what a single test
// may change. A test first sets the environment and the manifest, then calls makeEnv(), which
// polls at once, and then drives the view. A manifest served after makeEnv() would miss that poll.
class UpdateBannerTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_backend;
    QTemporaryDir m_standIn;
    // Replaced before each test. It holds both the downloaded installers and the log of installer
    // runs.
    std::unique_ptr<QTemporaryDir> m_temp;
    QByteArray m_installer;
    QString m_sha;
    // Shared by all tests and not reset between them. Code that waits on it moves on only when a
    // test calls advance(), whatever the real time spent.
    VirtualClock m_clock{QDateTime::currentDateTimeUtc()};

    // Declaration order matters: storage is built on store, host on storage, service on both. The
    // view comes after all of them and after events, so it is destroyed before the objects it
    // refers to and the list its callback appends to.
    struct Env {
        MemorySecureStore store;
        StorageService storage{store};
        BackendHost host;
        UpdateService service;
        QList<Json> events;
        std::unique_ptr<RecordingUpdate> view;
        int shutdowns = 0;
        Env(VirtualClock& clock, const HttpClientOptions& options) : host(storage, clock), service(host, storage, clock, options)
        {
            // Below the 1.1.0 that manifest() announces, so there is a newer version to offer. It
            // is set here because makeEnv() polls right after construction.
            service.runningVersion = [] { return QStringLiteral("1.0.0"); };
            test::waitFor(host.bootstrap());
        }
    };

    // Starts from the service's own default options and replaces only the extra CAs, so the
    // requests run with the real settings but accept the local backend's certificate.
    HttpClientOptions clientOptions() const
    {
        HttpClientOptions o = UpdateService::defaultClientOptions();
        o.extraCaCertificates = m_backend->backend().caCertificates();
        return o;
    }
    // Builds the services, finishes one update poll and only then creates the view, whose hooks
    // are replaced so that nothing ends the test process or leaves the temporary folder.
    std::unique_ptr<Env> makeEnv()
    {
        auto env = std::make_unique<Env>(m_clock, clientOptions());
        // Waiting here means the result is already in when the view is created, so tests can check
        // hasResult() and the offer without waiting.
        test::waitFor(env->service.pollNow());
        // The hooks are stored inside the Env they refer to, so they take a plain pointer. It
        // stays valid after the return, as moving the unique_ptr does not move the Env itself.
        Env* e = env.get();
        env->view = std::make_unique<RecordingUpdate>(
            env->service, env->storage,
            [e](const QString& event, const Json& props) {
                Json j = props;
                // The event name is folded into its properties under the same key that recovery()
                // uses, so expected and recorded events compare as whole JSON values.
                j["event"] = toStd(event);
                e->events << j;
            },
            m_clock);
        HttpClientOptions downloadOptions = InstallerDownloadService::defaultClientOptions();
        downloadOptions.extraCaCertificates = m_backend->backend().caCertificates();
        const QString folder = m_temp->path();
        VirtualClock* clock = &m_clock;
        // Called by the view when it needs a downloader. Options and folder are captured by value
        // because the locals end with makeEnv(); the clock is a member of the test object and
        // outlives each Env.
        env->view->makeDownloader = [clock, downloadOptions, folder] {
            InstallerHosts hosts;
            // The backend's addresses use this host, so downloads from it are admitted in place of
            // the default host list.
            hosts.trusted = {"127.0.0.1"};
            auto s = std::make_unique<InstallerDownloadService>(*clock, downloadOptions, hosts);
            s->setTempFolder(folder);
            return s;
        };
        // Counts the request instead of ending the process, so the test can go on to inspect the
        // state left behind. This is a plain lambda that returns a task, not a coroutine, so the
        // count rises at the call, before the task is awaited.
        env->view->shutdown = [e]() -> QCoro::Task<> {
            ++e->shutdowns;
            return nextTurn();
        };
        env->view->readInstall = [] { return readAllUsersInstall(); };
        // No launching user is reported, whatever account runs the test.
        env->view->launchingUserSid = [] { return std::optional<QString>(); };
        return env;
    }
    // Call it before makeEnv(). Without it the backend's own manifest applies, which also offers
    // 1.1.0 with the padded installer.
    void serveManifest(const Json& doc) { m_backend->backend().setProperty("versionManifestDocument", toQString(doc.dump())); }
    // The mirrors are paths, put under the backend's base URL like the main installer. With none
    // given, the field is still present as an empty array.
    Json manifest(const QString& sha, const QStringList& mirrors = {}) const
    {
        Json doc{{"latest", "1.1.0"}, {"min_supported", "1.0.0"}, {"windows_url", toStd(m_backend->baseUrl() + "/download")},
                 {"changelog_ru", "Быстрее подключение."}};
        doc["installer_url"] = toStd(m_backend->baseUrl() + kInstallerPath);
        doc["installer_sha256"] = toStd(sha);
        Json list = Json::array();
        for (const QString& m : mirrors) list.push_back(toStd(m_backend->baseUrl() + m));
        doc["installer_mirrors"] = list;
        return doc;
    }
    // Reads the log afresh at each call, so it can be polled. A log that does not exist yet gives
    // an empty list, which means that no installer has run.
    QList<Json> installerRecords() const
    {
        QFile f(m_temp->filePath("installer-runs.jsonl"));
        QList<Json> out;
        if (!f.open(QIODevice::ReadOnly)) return out;
        // The log holds one JSON object per line; the empty piece after the last newline is
        // skipped.
        for (const QByteArray& line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty()) out << parseJson(line);
        return out;
    }
    // Builds the expected event from the same props() the client code uses, so a comparison covers
    // the complete set of properties and not just the detail.
    static Json recovery(RecoveryPath path, RecoveryOutcome outcome, const QString& detail)
    {
        RecoveryEvent e;
        e.path = path;
        e.outcome = outcome;
        e.detail = detail;
        Json j = e.props();
        j["event"] = "recovery_path";
        return j;
    }

private slots:
    void initTestCase()
    {
        setSwallowedSink([](const QString&) {});
        QVERIFY(m_standIn.isValid());
        platform::setStandInRoot(m_standIn.path());
        // A child process does not share this process's memory, but it inherits the environment,
        // so the root is passed that way as well.
        qputenv("TREVALUNE_STANDIN_ROOT", m_standIn.path().toUtf8());
        m_backend = std::make_unique<BackendFixture>();
        // The backend has to be running before this point, since its address and signing key exist
        // only then.
        qputenv("TREVALUNE_DEV_BACKEND", m_backend->baseUrl().toUtf8());
        qputenv("TREVALUNE_DEV_SIGNING_KEYS", m_backend->backend().signer().overrideEntry().toUtf8());
        QFile f(QStringLiteral(TREVALUNE_BIN_DIR "/trevalune-fake-installer"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Padded past a few megabytes, so the download reports progress several times.
        m_installer = f.readAll();
        // Bytes behind the end of an executable's own contents do not stop it from running, so the
        // padded file can still be started after the download.
        m_installer.append(QByteArray(3 * 1024 * 1024, 'P'));
        // Taken after the padding, because the digest has to cover the exact bytes the backend
        // serves.
        m_sha = QString::fromLatin1(QCryptographicHash::hash(m_installer, QCryptographicHash::Sha256).toHex());
        m_backend->backend().setProperty("installerBytes", m_installer);
    }
    void init()
    {
        m_temp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_temp->isValid());
        // The log sits in the new folder, so runs recorded by an earlier test cannot be counted in
        // this one.
        qputenv("TREVALUNE_FAKE_INSTALLER_LOG", m_temp->filePath("installer-runs.jsonl").toUtf8());
        // Environment variables belong to the whole process. Without this, an exit code, delay or
        // version set by one test would carry over into the next.
        qunsetenv("TREVALUNE_FAKE_INSTALLER_EXIT");
        qunsetenv("TREVALUNE_FAKE_INSTALLER_DELAY_MS");
        qunsetenv("TREVALUNE_FAKE_INSTALLER_VERSION");
        // An invalid QVariant takes back the manifest an earlier test served.
        m_backend->backend().setProperty("versionManifestDocument", QVariant());
        platform::registry::Key::deleteTree(platform::registry::Root::LocalMachine, allUsersUninstallKey());
    }

    void theOfferFollowsTheManifest_data()
    {
        QTest::addColumn<bool>("installer");
        QTest::addColumn<bool>("windowsUrl");
        QTest::newRow("installer") << true << true;
        QTest::newRow("page only") << false << true;
        // Even with nothing to download the banner is expected to show; only hasInstaller() and
        // canDownload() turn false.
        QTest::newRow("nothing to download") << false << false;
    }
    void theOfferFollowsTheManifest()
    {
        QFETCH(bool, installer);
        QFETCH(bool, windowsUrl);
        Json doc = manifest(m_sha);
        // The installer address stays in the manifest. An address without a digest must not count
        // as an installer.
        if (!installer) doc.erase("installer_sha256");
        if (!windowsUrl) doc["windows_url"] = "";
        serveManifest(doc);
        auto env = makeEnv();
        UpdateFacade& view = *env->view;
        QVERIFY(view.hasResult());
        QVERIFY(view.showBanner());
        QCOMPARE(view.latest(), QStringLiteral("1.1.0"));
        QCOMPARE(view.changelog(), QStringLiteral("Быстрее подключение."));
        QCOMPARE(view.hasInstaller(), installer);
        QCOMPARE(view.canDownload(), windowsUrl);

        // "Позже": this version stays hidden, the result stays for the mandatory banner.
        view.dismiss();
        // The banner may go only on a later turn of the event loop, so its disappearance is polled
        // for.
        QVERIFY(test::waitUntil([&] { return !view.showBanner(); }));
        QVERIFY(view.hasResult());
    }

    void theSilentUpdateWalksThroughDownloadingAndInstalling()
    {
        auto env = makeEnv();
        RecordingUpdate& view = *env->view;
        QStringList phases;
        QStringList lines;
        // Phases are logged as enum numbers: the expected "1", "2" below are Downloading and
        // Installing.
        connect(&view, &UpdateFacade::phaseChanged, this, [&] { phases << QString::number(int(view.phase())); });
        connect(&view, &UpdateFacade::progressChanged, this, [&] {
            // Repeats of the same line are dropped, so the list holds the distinct texts in the
            // order they appeared.
            if (lines.isEmpty() || lines.last() != view.progressLine()) lines << view.progressLine();
        });
        QSignalSpy snacks(&view, &UpdateFacade::snack);
        view.startUpdate();
        // The phase has to change within startUpdate() itself, before the event loop runs again.
        QCOMPARE(view.phase(), UpdateFacade::Downloading);
        // The shutdown request comes at the end of the flow, so the phases and progress lines are
        // complete once it is seen.
        QVERIFY(test::waitUntil([&] { return env->shutdowns == 1; }, 30000));
        QCOMPARE(phases, (QStringList{"1", "2"}));
        QCOMPARE(view.phase(), UpdateFacade::Installing);
        QCOMPARE(lines.first(), QStringLiteral("Подключаемся к серверу…"));
        const QString total = megabytesText(m_installer.size());
        // The connecting line and at least two download lines, which is why the installer has to
        // be large enough for several progress reports.
        QVERIFY2(lines.size() >= 3, qPrintable(lines.join(" / ")));
        for (const QString& line : lines.mid(1)) QVERIFY2(line.startsWith("Загружено ") && line.endsWith(" из " + total), qPrintable(line));
        QCOMPARE(lines.last(), "Загружено " + total + " из " + total);
        QCOMPARE(snacks.count(), 0);

        // Started detached with "/SILENT" alone; the marker waits for the next start.
        QVERIFY(test::waitUntil([&] { return !installerRecords().isEmpty(); }, 10000));
        QStringList args;
        const QList<Json> records = installerRecords();
        for (const Json& a : records.first()["args"]) args << toQString(a.get<std::string>());
        QCOMPARE(args, QStringList{"/SILENT"});
        const auto marker = RecoveryMarker::decode(test::waitFor(env->storage.readRecoveryPending()));
        QVERIFY(marker);
        QCOMPARE(marker->path, RecoveryPath::updateInstall);
        QCOMPARE(marker->target, std::optional<QString>("1.1.0"));
        // This run is not for all users. The reinstall for all users below expects the opposite
        // value.
        QVERIFY(!marker->expectProgramFiles);
        QCOMPARE(test::waitFor(env->storage.readLastWorkingInstallerHost()), std::optional<QString>("127.0.0.1"));
        QVERIFY(env->events.isEmpty());
    }

    void aDigestNoMirrorMatchesEndsInTheErrorWithTheDownloadAction()
    {
        // The digest has the right length, 64 hex digits, but matches nothing served, so the main
        // address and both mirrors are refused after their download.
        serveManifest(manifest(QString(64, 'a'), {"/desktop/installer/mirror-a/trevalune-setup.exe",
                                                  "/desktop/installer/mirror-b/trevalune-setup.exe"}));
        auto env = makeEnv();
        RecordingUpdate& view = *env->view;
        QSignalSpy snacks(&view, &UpdateFacade::snack);
        int attempts = 0;
        // Works as a flag, not a count: 1 after any progress, 2 once the line about another mirror
        // was seen, and std::max keeps it there. With three addresses it still ends at 2.
        connect(&view, &UpdateFacade::progressChanged, this, [&] { attempts = std::max(attempts, view.progressLine() == "Пробуем другое зеркало…" ? 2 : 1); });
        view.startUpdate();
        QVERIFY(test::waitUntil([&] { return snacks.count() == 1; }, 30000));
        QCOMPARE(view.phase(), UpdateFacade::Idle);
        QCOMPARE(env->shutdowns, 0);
        QCOMPARE(attempts, 2);
        const QList<QVariant> snack = snacks.first();
        QCOMPARE(snack.at(0).toString(), InstallerError::of(InstallerErrorKind::sha256Mismatch).message);
        QCOMPARE(snack.at(1).toInt(), 8000);
        QCOMPARE(snack.at(2).toBool(), true);
        QVERIFY(installerRecords().isEmpty());
        // The marker is gone and the failure reported with the kind's name.
        QCOMPARE(test::waitFor(env->storage.readRecoveryPending()), std::optional<QString>());
        QVERIFY(env->events == QList<Json>{recovery(RecoveryPath::updateInstall, RecoveryOutcome::failed, "sha256Mismatch")});
        // The banner offers the update again.
        view.startUpdate();
        // The failed run must leave nothing behind that blocks a new one.
        QCOMPARE(view.phase(), UpdateFacade::Downloading);
        // Lets the second run fail too, so the Env is not destroyed in the middle of a download.
        QVERIFY(test::waitUntil([&] { return snacks.count() == 2; }, 30000));
    }

    void theDownloadPageOpensOrItsAddressIsCopied_data()
    {
        QTest::addColumn<bool>("opens");
        QTest::newRow("browser") << true;
        QTest::newRow("no browser") << false;
    }
    void theDownloadPageOpensOrItsAddressIsCopied()
    {
        QFETCH(bool, opens);
        auto env = makeEnv();
        RecordingUpdate& view = *env->view;
        // Has a port, a path and a query on purpose: scheme, host and port are kept, while
        // "/account?x=1" gives way to "/download/ru".
        view.siteBase = [] { return QStringLiteral("https://trevalune.test:8443/account?x=1"); };
        view.openSucceeds = opens;
        QSignalSpy snacks(&view, &UpdateFacade::snack);
        view.openDownloadPage();
        QCOMPARE(view.opened, QStringList{"https://trevalune.test:8443/download/ru"});
        // The clipboard is touched only when the browser could not be opened.
        QCOMPARE(view.clipboard, opens ? QString() : QStringLiteral("https://trevalune.test:8443/download/ru"));
        QCOMPARE(snacks.count(), opens ? 0 : 1);
        if (!opens)
            QCOMPARE(snacks.first().at(0).toString(),
                     QStringLiteral("Не удалось открыть браузер. Ссылка скопирована в буфер — вставьте её вручную или откройте на другом компьютере."));
    }

    void reinstallThatStopsEarly_data()
    {
        QTest::addColumn<QByteArray>("exitCode");
        QTest::addColumn<QByteArray>("version");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("markerKept");
        QTest::addColumn<QString>("detail");
        // Exit code 0 alone does not decide the result. With version 1.1.0 the install is
        // confirmed and the marker cleared; with "none" the same exit code counts as unverified
        // and the marker is kept for later.
        QTest::newRow("installed") << QByteArray("0") << QByteArray("1.1.0")
                                   << "Установлено для всех. Закройте это окно (значок у часов → «Выйти») и откройте Тревалун из меню «Пуск»."
                                   << false << "reinstall_all_finished_in_window";
        QTest::newRow("unverified") << QByteArray("0") << QByteArray("none")
                                    << "Не удалось проверить установку. Если Тревалун есть в меню «Пуск» — откройте его оттуда; если нет — нажмите «Переустановить для всех» снова или скачайте установщик с сайта."
                                    << true << "reinstall_all_finished_unverified";
        // The exit code becomes part of the reported detail: 5 gives "exitedEarly_5".
        QTest::newRow("refused") << QByteArray("5") << QByteArray("none")
                                 << "Без разрешения Windows установить для всех не получится. Приложение и подключение работают как прежде."
                                 << false << "exitedEarly_5";
    }
    void reinstallThatStopsEarly()
    {
        QFETCH(QByteArray, exitCode);
        QFETCH(QByteArray, version);
        QFETCH(QString, text);
        QFETCH(bool, markerKept);
        QFETCH(QString, detail);
        qputenv("TREVALUNE_FAKE_INSTALLER_EXIT", exitCode);
        qputenv("TREVALUNE_FAKE_INSTALLER_VERSION", version);
        auto env = makeEnv();
        RecordingUpdate& view = *env->view;
        QSignalSpy snacks(&view, &UpdateFacade::snack);
        view.reinstallForAllUsers();
        QVERIFY(view.reinstalling());
        QVERIFY(test::waitUntil([&] { return snacks.count() == 1; }, 30000));
        QVERIFY(!view.reinstalling());
        QCOMPARE(snacks.first().at(0).toString(), text);
        // The installer ended while the virtual clock stood still, so the watch window never ran
        // out and the client stays open.
        QCOMPARE(env->shutdowns, 0);
        QStringList args;
        const QList<Json> records = installerRecords();
        for (const Json& a : records.first()["args"]) args << toQString(a.get<std::string>());
        QCOMPARE(args, (QStringList{"/SILENT", "/ALLUSERS", "/ELEVATEDSTART=1", "/REMOVEOLD=1"}));
        QCOMPARE(test::waitFor(env->storage.readRecoveryPending()).has_value(), markerKept);
        QVERIFY(!env->events.isEmpty());
        // Only the last event carries the final outcome; others may come before it.
        QCOMPARE(jsonString(env->events.last(), "detail"), detail);
    }

    void aReinstallStillRunningAfterTheWatchShutsTheClientDown()
    {
        // Real milliseconds, unlike the watch window, which runs on the virtual clock. The
        // installer is therefore still running when the test jumps past the window.
        qputenv("TREVALUNE_FAKE_INSTALLER_DELAY_MS", "4000");
        qputenv("TREVALUNE_FAKE_INSTALLER_VERSION", "none");
        auto env = makeEnv();
        RecordingUpdate& view = *env->view;
        QSignalSpy snacks(&view, &UpdateFacade::snack);
        view.reinstallForAllUsers();
        const QString launchedLine = reinstallProgressLine({}, true);
        // The clock may be advanced only after the launch has been shown; an earlier jump could
        // pass before the watch has begun.
        QVERIFY(test::waitUntil([&] { return view.reinstallLine() == launchedLine; }, 30000));
        // Still zero before the jump, which ties the later shutdown to the end of the watch
        // window.
        QCOMPARE(env->shutdowns, 0);
        m_clock.advance(InstallerDownloadService::kWatchWindowMs);
        QVERIFY(test::waitUntil([&] { return env->shutdowns == 1; }, 5000));
        QCOMPARE(snacks.count(), 0);
        QVERIFY(view.reinstalling()); // the dialog stays until the window goes
        QVERIFY(env->events == QList<Json>{recovery(RecoveryPath::adminRestart, RecoveryOutcome::launched, "reinstall_all_launched")});
        const auto marker = RecoveryMarker::decode(test::waitFor(env->storage.readRecoveryPending()));
        // The marker is still pending because the outcome is not known yet, and it expects the
        // installation under Program Files.
        QVERIFY(marker && marker->expectProgramFiles);
    }

    void reinstallWithoutInstallerStopsBeforeAnyDownload()
    {
        Json doc = manifest(m_sha);
        // The reverse of the page-only offer: here the digest stays and the address is missing,
        // which must also stop the installation.
        doc.erase("installer_url");
        serveManifest(doc);
        auto env = makeEnv();
        RecordingUpdate& view = *env->view;
        QSignalSpy snacks(&view, &UpdateFacade::snack);
        view.reinstallForAllUsers();
        QVERIFY(test::waitUntil([&] { return snacks.count() == 1; }, 10000));
        QCOMPARE(snacks.first().at(0).toString(),
                 QStringLiteral("Не получилось начать установку. Скачайте установщик с сайта и выберите «Для всех пользователей»."));
        QCOMPARE(snacks.first().at(1).toInt(), 10000);
        QVERIFY(snacks.first().at(2).toBool());
        QVERIFY(env->events == QList<Json>{recovery(RecoveryPath::adminRestart, RecoveryOutcome::failed, "reinstall_all_no_installer")});
        QVERIFY(installerRecords().isEmpty());
    }
};

// Runs on a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(UpdateBannerTest)
#include "test_update_banner.moc"
