/*
 * Checks the rules that decide whether an update is offered, where its installer may be fetched
 * from and whether an all-users install took place. Most tests are tables: a _data function adds
 * rows, and the function of the same name runs once for each row. Manifests go through parseJson
 * and UpdateCheckResult::parse before the questions are asked, while install states are built by
 * small helpers and handed straight to the decision. The tests share only the sink for swallowed
 * messages, which is silenced at the start and must be silenced again by a test that replaces it.
 */
#include <QTest>

#include "update/all_users_install.h"
#include "update/installer_download_service.h"
#include "update/update_check_result.h"
#include "core/swallowed.h"

// Both types are used as test table columns, which needs them declared as metatypes.
Q_DECLARE_METATYPE(std::optional<QString>)
Q_DECLARE_METATYPE(AllUsersInstallSnapshot)

namespace {
// Builds an entry that was read and exists. A null version leaves the version unset, which differs
// from a blank one such as "  ", and a time of 0 leaves lastWrite unset.
AllUsersInstallSnapshot entry(const char* version, qint64 lastWriteMs = 0)
{
    AllUsersInstallSnapshot s;
    s.readOk = true;
    s.exists = true;
    if (version) s.version = QString::fromUtf8(version);
    if (lastWriteMs) s.lastWrite = QDateTime::fromMSecsSinceEpoch(lastWriteMs, Qt::UTC);
    return s;
}
// The read worked and found no entry, unlike unreadable(), where nothing is known.
AllUsersInstallSnapshot absent()
{
    AllUsersInstallSnapshot s;
    s.readOk = true;
    return s;
}
// Relies on readOk being false in a default snapshot.
AllUsersInstallSnapshot unreadable() { return {}; }

InstallerHosts siteHosts()
{
    InstallerHosts h;
    h.trusted = {"site.test", "www.site.test", "get.site.test"};
    // The order counts: the fallbacks are tried as listed, get.site.test before site.test.
    h.fallbacks = {"get.site.test", "site.test"};
    return h;
}
}

// The version rules, the manifest reader, the candidate addresses and the all-users decision.
class UpdateCheckTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setSwallowedSink([](const QString&) {}); }

    void versionGreater_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("sign");
        // The second parts are compared as numbers, 10 against 9; as text "10" would come before
        // "9".
        QTest::newRow("numeric, not text") << "1.10.0" << "1.9.9" << 1;
        QTest::newRow("missing part is 0") << "1.2" << "1.2.0" << 0;
        QTest::newRow("build suffix ignored") << "1.2.3+45" << "1.2.3" << 0;
        // "3-beta" is not an integer and counts as 0, so this version equals 1.2.0 and not 1.2.3.
        QTest::newRow("non-integer part is 0") << "1.2.3-beta" << "1.2.0" << 0;
        QTest::newRow("longer list decides") << "1.2.0.1" << "1.2" << 1;
        QTest::newRow("blanks trimmed") << " 2.0 " << "1.99" << 1;
        QTest::newRow("lower") << "1.0.9" << "1.1" << -1;
    }
    void versionGreater()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, sign);
        const int cmp = UpdateCheckResult::_cmp(a, b);
        // Only the sign of the comparison is relied on, so it is reduced to -1, 0 or 1.
        QCOMPARE(cmp > 0 ? 1 : cmp < 0 ? -1 : 0, sign);
        QCOMPARE(UpdateCheckResult::versionGreater(a, b), sign > 0);
        // The swapped call makes sure that equal versions are greater in neither direction.
        QCOMPARE(UpdateCheckResult::versionGreater(b, a), sign < 0);
    }

    void manifestQuestions_data()
    {
        QTest::addColumn<QString>("manifest");
        QTest::addColumn<QString>("running");
        QTest::addColumn<bool>("hasUpdate");
        QTest::addColumn<bool>("mustUpdate");
        QTest::addColumn<bool>("hasInstaller");
        // An update is forced when the running version is below the minimum and the latest one
        // reaches it: 1.2.0 < 1.3.0 <= 1.3.1.
        QTest::newRow("minimum reached by latest") << R"({"latest":"1.3.1","min_supported":"1.3.0"})" << "1.2.0" << true << true << false;
        // Latest 1.2.9 is below the minimum 1.3.0, so updating couldn't satisfy it. The update is
        // offered but not forced.
        QTest::newRow("minimum above latest forces nothing") << R"({"latest":"1.2.9","min_supported":"1.3.0"})" << "1.2.0" << true << false << false;
        QTest::newRow("no latest: the running version") << R"({"min_supported":"1.0"})" << "1.2.0" << false << false << false;
        QTest::newRow("empty object") << R"({})" << "1.2.0" << false << false << false;
        QTest::newRow("installer with digest") << R"({"latest":"2","installer_url":"https:\/\/a/b.exe","installer_sha256":"ab"})" << "1" << true << false << true;
        // An installer counts only with both an address and a digest that isn't empty.
        QTest::newRow("installer with empty digest") << R"({"installer_url":"https:\/\/a/b.exe","installer_sha256":""})" << "1" << false << false << false;
        QTest::newRow("digest without installer") << R"({"installer_sha256":"ab"})" << "1" << false << false << false;
        // The numbers become "2" and "1.5": running 1.4 is below the minimum 1.5, and 2 reaches
        // it.
        QTest::newRow("numbers taken as text") << R"({"latest":2,"min_supported":1.5})" << "1.4" << true << true << false;
    }
    void manifestQuestions()
    {
        QFETCH(QString, manifest);
        QFETCH(QString, running);
        QFETCH(bool, hasUpdate);
        QFETCH(bool, mustUpdate);
        QFETCH(bool, hasInstaller);
        const UpdateCheckResult r = UpdateCheckResult::parse(parseJson(manifest.toStdString()), running);
        QCOMPARE(r.currentVersion, running);
        QCOMPARE(r.hasUpdate(), hasUpdate);
        QCOMPARE(r.mustUpdate(), mustUpdate);
        QCOMPARE(r.hasInstaller(), hasInstaller);
    }

    void manifestMembers()
    {
        const UpdateCheckResult r = UpdateCheckResult::parse(
            parseJson(std::string(R"({"windows_url":"https:\/\/site.test/dl","installer_mirrors":["https:\/\/m1/x",null,"",7],"changelog_ru":"Новое"})")),
            "1.0.0");
        QCOMPARE(r.windowsUrl, QString("https://site.test/dl"));
        // The null and the empty text are dropped, while the number 7 is kept as text.
        QCOMPARE(r.installerMirrors, (QStringList{"https://m1/x", "7"}));
        QCOMPARE(r.changelogRu, QString("Новое"));
        // Without latest or min_supported both take the running version, so nothing is offered or
        // forced.
        QCOMPARE(r.latest, QString("1.0.0"));
        QCOMPARE(r.minSupported, QString("1.0.0"));
        QVERIFY(!r.installerUrl);
        // A text where a list belongs gives no mirrors and doesn't make parsing fail.
        const Json notAList = Json{{"installer_mirrors", "https:" "//m1/x"}};
        QVERIFY(UpdateCheckResult::parse(notAList, "1").installerMirrors.isEmpty());
    }

    void candidateUrls_data()
    {
        QTest::addColumn<QString>("installer");
        QTest::addColumn<QStringList>("mirrors");
        QTest::addColumn<std::optional<QString>>("lastHost");
        QTest::addColumn<QStringList>("expected");
        // The last host gets the address's path and query and goes first. The site.test fallback
        // would repeat that line and is dropped; the get.site.test one stays because its path /d/
        // differs from the mirror's /m/.
        QTest::newRow("order: last host, mirrors, address, fallbacks")
            << "https://www.site.test/d/setup.exe?v=2" << QStringList{"https://get.site.test/m/setup.exe"}
            << std::optional<QString>("site.test")
            << QStringList{"https://site.test/d/setup.exe?v=2", "https://get.site.test/m/setup.exe",
                           "https://www.site.test/d/setup.exe?v=2", "https://get.site.test/d/setup.exe?v=2"};
        QTest::newRow("last host is the address's: tried first, once")
            << "https://www.site.test/s.exe" << QStringList{} << std::optional<QString>("www.site.test")
            << QStringList{"https://www.site.test/s.exe", "https://get.site.test/s.exe", "https://site.test/s.exe"};
        // A candidate needs both https and a trusted host, so the http mirror fails although its
        // host is trusted.
        QTest::newRow("http and foreign mirrors never tried")
            << "https://site.test/s.exe"
            << QStringList{"http://site.test/s.exe", "https://evil.test/s.exe", "", "ftp://www.site.test/s.exe"}
            << std::optional<QString>()
            << QStringList{"https://site.test/s.exe", "https://get.site.test/s.exe"};
        // Only the host is replaced in a fallback, so port 8443 is carried over together with the
        // path and query.
        QTest::newRow("foreign address still yields the fallbacks with its path and query")
            << "https://cdn.evil.test:8443/p/s.exe?x=1" << QStringList{} << std::optional<QString>()
            << QStringList{"https://get.site.test:8443/p/s.exe?x=1", "https://site.test:8443/p/s.exe?x=1"};
        // In lower case the mirror equals the address, so the two make one candidate. The empty
        // last host adds none.
        QTest::newRow("host names compared in lower case")
            << "https://WWW.Site.Test/s.exe" << QStringList{"https://www.SITE.test/s.exe"} << std::optional<QString>("")
            << QStringList{"https://www.site.test/s.exe", "https://get.site.test/s.exe", "https://site.test/s.exe"};
    }
    void candidateUrls()
    {
        QFETCH(QString, installer);
        QFETCH(QStringList, mirrors);
        QFETCH(std::optional<QString>, lastHost);
        QFETCH(QStringList, expected);
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        const QStringList got = InstallerDownloadService::candidateUrls(installer, mirrors, lastHost, siteHosts());
        // The sink refers to the local list, so it is replaced before the comparison, which
        // returns from the function when it fails.
        setSwallowedSink([](const QString&) {});
        QCOMPARE(got, expected);
        // Every message logged on the way must be about a foreign address; no message at all
        // passes too.
        for (const QString& l : lines) QVERIFY2(l.contains("адрес установщика не наш"), qPrintable(l));
    }

    void downloadFolderNames_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("matches");
        // The name is matched as a whole: the fixed prefix, then exactly 16 lower-case hex digits,
        // with nothing before or after.
        QTest::newRow("16 hex") << "trevalune-update-0123456789abcdef" << true;
        QTest::newRow("15 hex") << "trevalune-update-0123456789abcde" << false;
        QTest::newRow("17 hex") << "trevalune-update-0123456789abcdef0" << false;
        QTest::newRow("upper case") << "trevalune-update-0123456789ABCDEF" << false;
        QTest::newRow("other prefix") << "x-trevalune-update-0123456789abcdef" << false;
    }
    void downloadFolderNames()
    {
        QFETCH(QString, name);
        QFETCH(bool, matches);
        QCOMPARE(InstallerDownloadService::isDownloadFolderName(name), matches);
    }

    void errorTexts()
    {
        // The flag picks the message: true gives the text about disk space, false the one about
        // the internet connection.
        QCOMPARE(InstallerError::of(InstallerErrorKind::downloadFailed, true).message,
                 QString("Не хватает места на диске для обновления. Освободите место и попробуйте ещё раз."));
        QCOMPARE(InstallerError::of(InstallerErrorKind::downloadFailed, false).message,
                 QString("Не удалось скачать обновление. Проверьте интернет."));
        QCOMPARE(InstallerError::of(InstallerErrorKind::exitedEarly, false, 3).exitCode, std::optional<int>(3));
        // The exit code is kept only where it has a meaning: the same 3 is dropped when the launch
        // itself failed.
        QVERIFY(!InstallerError::of(InstallerErrorKind::launchFailed, false, 3).exitCode);
        QCOMPARE(toString(InstallerErrorKind::sha256Mismatch), QString("InstallerErrorKind.sha256Mismatch"));
    }

    void allUsersDecision_data()
    {
        // An arbitrary base time; the rows depend only on whether two times are equal or 1 ms
        // apart.
        const qint64 t = 1'700'000'000'000;
        QTest::addColumn<AllUsersInstallSnapshot>("after");
        QTest::addColumn<AllUsersInstallSnapshot>("before");
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("expected");
        // The results travel as int because the enum is not declared as a column type.
        const int installed = int(AllUsersInstallCheck::installed), notInstalled = int(AllUsersInstallCheck::notInstalled),
                  unknown = int(AllUsersInstallCheck::unknown);
        QTest::newRow("new entry at target") << entry("2.0.0", t) << absent() << "2.0.0" << installed;
        QTest::newRow("new entry below target") << entry("1.9.0", t) << absent() << "2.0.0" << notInstalled;
        // Reaching the target isn't enough: an entry equal to the one from before proves no new
        // install.
        QTest::newRow("unchanged entry") << entry("2.0.0", t) << entry("2.0.0", t) << "2.0.0" << notInstalled;
        // The same version written 1 ms later counts as a fresh install.
        QTest::newRow("rewritten entry") << entry("2.0.0", t + 1) << entry("2.0.0", t) << "2.0.0" << installed;
        // The times are equal here, so the change of version alone is enough.
        QTest::newRow("upgraded entry") << entry("2.0.0", t) << entry("1.5.0", t) << "2.0.0" << installed;
        // The version is the same and there is no later time to show a rewrite, so this counts as
        // not installed.
        QTest::newRow("no times") << entry("2.0.0") << entry("2.0.0", t) << "2.0.0" << notInstalled;
        QTest::newRow("after gone") << absent() << entry("2.0.0", t) << "2.0.0" << notInstalled;
        QTest::newRow("after blank version") << entry("  ", t) << absent() << "2.0.0" << notInstalled;
        QTest::newRow("before without version") << entry("2.0.0", t) << entry(nullptr, t) << "2.0.0" << installed;
        // If either snapshot couldn't be read the answer is unknown, even when the other one looks
        // conclusive.
        QTest::newRow("after unreadable") << unreadable() << absent() << "2.0.0" << unknown;
        QTest::newRow("before unreadable") << entry("2.0.0", t) << unreadable() << "2.0.0" << unknown;
    }
    void allUsersDecision()
    {
        QFETCH(AllUsersInstallSnapshot, after);
        QFETCH(AllUsersInstallSnapshot, before);
        QFETCH(QString, target);
        QFETCH(int, expected);
        QCOMPARE(int(decideAllUsersInstall(after, before, target)), expected);
    }

    void snapshotText()
    {
        // Values that are not set are printed as null.
        QCOMPARE(absent().toString(), QString("AllUsersInstallSnapshot(readOk: true, exists: false, version: null, lastWrite: null)"));
        QCOMPARE(toString(AllUsersInstallCheck::notInstalled), QString("AllUsersInstallCheck.notInstalled"));
    }
};

QTEST_GUILESS_MAIN(UpdateCheckTest)
#include "test_update_check.moc"
