/*
 * Checks the elevated start task on a simulated machine: registry, short-name table and marker
 * files live in a temporary folder, and time comes from a clock the tests move by hand. Before a
 * test function or a data row runs, init() builds that world anew and empties the event queue;
 * cleanup() takes the process-wide settings back. Pure decisions and text conversions are checked
 * with tables. The workers and relaunch steps are coroutines, so test::waitFor runs them to their
 * end before results, marker files and drained events are compared. Fake locks stand in for the
 * single-instance lock and record what the code did with it.
 */
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "core/async.h"
#include "elevation/elevated_task.h"
#include "platform/linux/standin_files.h"
#include "platform/platform.h"
#include "platform/platform_tools.h"
#include "platform/program_location.h"
#include "platform/registry.h"
#include "storage/singbox_paths.h"
#include "virtual_clock.h"
#include "wait_for.h"

using platform::ProgramFilesRoots;

// QTest::addColumn and QFETCH carry values through QVariant, which needs these types declared to
// the meta-type system, outside any namespace.
Q_DECLARE_METATYPE(std::optional<qint64>)
Q_DECLARE_METATYPE(GuardDecision)
Q_DECLARE_METATYPE(ElevatedStartUi)

namespace {
// Set to "1", this variable makes the code under test behave as if the process had elevated
// rights. init() and cleanup() both unset it, so that rights given in one test never reach the
// next.
const char* kElevatedVar = "TREVALUNE_STANDIN_ELEVATED";
// The start time of the virtual clock. It has no milliseconds, and ages in the tables count back
// from it.
const QDateTime kNow(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC);

// Turns an age in seconds into a marker time: 119 gives 08:58:01, and a negative age lies in the
// future, so -5 gives 09:00:05. No value stays no value, which means that the marker is absent.
std::optional<QDateTime> at(std::optional<qint64> secondsAgo)
{
    if (!secondsAgo) return std::nullopt;
    return kNow.addMSecs(-*secondsAgo * 1000);
}

// Program Files of the simulated machine: the folder given (in the system's form).
void setProgramFiles(const QString& nativeDir)
{
    using namespace platform::registry;
    // The registry calls return a status code, and 0 is success. A failing QCOMPARE leaves only
    // this helper: the test is marked as failed, but the caller runs on.
    Key key;
    QCOMPARE(Key::create(Root::LocalMachine, QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion"), access::AllAccess, key), 0L);
    QCOMPARE(key.set(QStringLiteral("ProgramFilesDir"), Value::sz(platform::systemPathForm(nativeDir))), 0L);
}

// A file that can't be opened and an empty file both give an empty array, so a caller that needs
// the file to exist must check for that itself.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Opening with WriteOnly truncates, so old content never remains behind the new bytes. The file is
// closed when f goes out of scope, before the caller goes on.
bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
}

class ElevatedTaskTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    // Owned here but handed to ElevatedTask in init(), so it must stay alive until cleanup() has
    // put the system clock back.
    std::unique_ptr<VirtualClock> m_clock;

private slots:
    // QtTest calls this before each test function and once more for each data row, so rows can't
    // see each other's markers or registry values.
    void init()
    {
        // The assignment also deletes the folder of the previous test. The new one is created
        // first, so the two paths differ.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        platform::setStandInRoot(m_dir->filePath(QStringLiteral("standin")));
        // Moves the per-user data folder into the temporary one, away from the real profile of
        // whoever runs the tests.
        qputenv("LOCALAPPDATA", m_dir->filePath(QStringLiteral("local")).toUtf8());
        qunsetenv(kElevatedVar);
        m_clock = std::make_unique<VirtualClock>(kNow);
        ElevatedTask::setClock(*m_clock);
        // The event queue belongs to the process, not to a test. Without this, events left by an
        // earlier test would spoil the counts below.
        ElevatedTask::drainEvents();
    }
    // Also runs after a failed check, so the settings are undone even when a test stops halfway.
    void cleanup()
    {
        // Must come before the reset: ElevatedTask may not be left with a clock that is already
        // destroyed.
        ElevatedTask::setClock(Clock::system());
        m_clock.reset();
        qunsetenv(kElevatedVar);
        qunsetenv("TREVALUNE_TOOLS_DIR");
        platform::setStandInRoot({});
    }

    // The expected values are those of 32-bit FNV-1a. An empty text takes no step and returns the
    // start value 811c9dc5; "a" takes one: (811c9dc5 xor 61) times 01000193, cut to 32 bits, is
    // e40c292c.
    void pathHashIsFnv1aOfLowerCase_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("hash");
        QTest::newRow("empty") << "" << "811c9dc5";
        QTest::newRow("a") << "a" << "e40c292c";
        QTest::newRow("foobar") << "foobar" << "bf9cf968";
        QTest::newRow("upper case hashes as lower") << "FooBar" << "bf9cf968";
    }
    void pathHashIsFnv1aOfLowerCase()
    {
        QFETCH(QString, path);
        QFETCH(QString, hash);
        QCOMPARE(ElevatedTask::pathHash(path), hash);
    }

    void pathHashRunsOverUtf16Units()
    {
        // One unit above 0xFF and a surrogate pair: each unit is one step.
        quint32 h = 0x811C9DC5u;
        // U+0436 followed by the two surrogates of U+1F600, so two characters make three steps.
        // Hashing UTF-8 or single bytes would give another result, and with it another task name.
        for (char16_t u : {char16_t(0x0436), char16_t(0xD83D), char16_t(0xDE00)}) {
            // The whole 16-bit unit goes in at once. The unsigned product wraps at 32 bits, as the
            // hash requires.
            h ^= u;
            h *= 0x01000193u;
        }
        // QString::number drops leading zeros, so the expected text is filled up to eight digits;
        // the hash in a task name has a fixed width.
        QCOMPARE(ElevatedTask::pathHash(QString::fromUtf16(u"\u0436\U0001F600")), QString::number(h, 16).rightJustified(8, QLatin1Char('0')));
    }

    // A task name is a fixed prefix, the user's SID and the path hash. Users and install places
    // therefore get separate tasks, while a path in other case, the same file on Windows, finds
    // the existing one.
    void taskNameFollowsTheFolderNotTheCase()
    {
        const QString sid = QStringLiteral("S-1-5-21-1-2-3-1001");
        const QString a = ElevatedTask::taskName(sid, QStringLiteral("C:\\Program Files\\Trevalune\\trevalune.exe"));
        QVERIFY(a.startsWith(QStringLiteral("TrevaluneStart-S-1-5-21-1-2-3-1001-")));
        // The 8 is the hash in hex digits.
        QCOMPARE(a.size(), QStringLiteral("TrevaluneStart-S-1-5-21-1-2-3-1001-").size() + 8);
        QCOMPARE(ElevatedTask::taskName(sid, QStringLiteral("c:\\PROGRAM FILES\\trevalune\\Trevalune.EXE")), a);
        QVERIFY(ElevatedTask::taskName(sid, QStringLiteral("D:\\Apps\\Trevalune\\trevalune.exe")) != a);
    }

    void definitionMatchesTheGoldenFile()
    {
        // Holds the five characters XML has to escape (& " < > ') and a blank, so an escaping
        // mistake in a path or folder changes the output.
        const QString folder = QStringLiteral("C:\\Program Files\\R&D \"Lab\" <x>\\Tom's");
        const QByteArray bytes = ElevatedTask::encodeUtf16Le(ElevatedTask::buildXml(
            folder + QStringLiteral("\\trevalune.exe"), QStringLiteral("S-1-5-21-1004336348-1177238915-682003330-1001"), folder));
        // The comparison is byte for byte, including byte order mark and line ends. An editor or
        // tool that converts the fixture breaks this test even if the text looks the same.
        const QByteArray golden = readAll(QStringLiteral(TREVALUNE_SOURCE_DIR "/tests/fixtures/elevated_task_definition.xml"));
        // Tells a missing fixture apart from a wrong definition, since readAll() gives an empty
        // array for both a missing and an empty file.
        QVERIFY(!golden.isEmpty());
        QCOMPARE(bytes, golden);
    }

    void utf16LeWithByteOrderMark()
    {
        // After the mark FF FE the low byte comes first: A is 41 00, U+0436 is 36 04, and U+1F600
        // is the pair D83D DE00, written 3D D8 00 DE.
        QCOMPARE(ElevatedTask::encodeUtf16Le(QString::fromUtf16(u"A\u0436\U0001F600")),
                 QByteArray::fromHex("fffe" "4100" "3604" "3dd8" "00de"));
        // An empty text still gets its mark.
        QCOMPARE(ElevatedTask::encodeUtf16Le(QString()), QByteArray::fromHex("fffe"));
    }

    void validSid_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("user") << "S-1-5-21-1004336348-1177238915-682003330-1001" << true;
        QTest::newRow("system") << "S-1-5-18" << true;
        // At least one number must follow the authority: S-1-5-18 passes, S-1-5 does not.
        QTest::newRow("one sub-authority") << "S-1-5" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading blank") << " S-1-5-18" << false;
        // A regular expression that ends in "$" would accept this, because "$" also matches before
        // a final line break.
        QTest::newRow("trailing line break") << "S-1-5-18\n" << false;
        QTest::newRow("letters") << "S-1-5-x" << false;
        // A SID is passed on in command line switches, so the whole text must fit the pattern, not
        // just its start.
        QTest::newRow("injection") << "S-1-5-18 /ru SYSTEM" << false;
        // Starts with 8 characters and grows by 2, so the loop stops at 98 and the last step
        // reaches exactly 100. The 101 row adds a digit to the last number: still well formed, so
        // only the length can reject it.
        QString hundred = QStringLiteral("S-1-5-21");
        while (hundred.size() < 98) hundred += QStringLiteral("-1");
        hundred += QStringLiteral("-1"); // 100 characters
        QTest::newRow("100 characters") << hundred << true;
        QTest::newRow("101 characters") << (hundred + QLatin1Char('1')) << false;
    }
    void validSid()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QCOMPARE(ElevatedTask::isValidSid(text), valid);
    }

    void whoamiOutputs()
    {
        // The SID is taken from a quoted field of the CSV output. The next check has a SID without
        // quotes and must find nothing.
        const QString user = QStringLiteral("\"desktop-7\\\\anna\",\"S-1-5-21-11-22-33-1001\"\r\n");
        QCOMPARE(ElevatedTask::parseSidFromWhoami(user), std::optional<QString>(QStringLiteral("S-1-5-21-11-22-33-1001")));
        QCOMPARE(ElevatedTask::parseSidFromWhoami(QStringLiteral("anna S-1-5-21-1-2\r\n")), std::nullopt);
        // S-1-5-32-544 is the built-in Administrators group. "Group used for deny only" is how it
        // shows for an administrator who runs without elevation, and that still counts as
        // membership: the question is whether the user could elevate.
        const QString groups = QStringLiteral("\"Everyone\",\"Well-known group\",\"S-1-1-0\",\"Enabled\"\r\n"
                                              "\"BUILTIN\\\\Administrators\",\"Alias\",\"S-1-5-32-544\",\"Group used for deny only\"\r\n");
        QVERIFY(ElevatedTask::parseIsAdminGroupMember(groups));
        QVERIFY(!ElevatedTask::parseIsAdminGroupMember(QStringLiteral("\"BUILTIN\\\\Users\",\"Alias\",\"S-1-5-32-545\"")));
        // Begins with the administrators' SID but goes on with another digit; a plain substring
        // search would wrongly match it.
        QVERIFY(!ElevatedTask::parseIsAdminGroupMember(QStringLiteral("\"S-1-5-32-5440\"")));
    }

    void programFilesRoots_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("root");
        QTest::addColumn<bool>("trusted");
        const QString pf = QStringLiteral("C:\\Program Files");
        QTest::newRow("below") << "C:\\Program Files\\Trevalune\\trevalune.exe" << pf << true;
        QTest::newRow("directly in it") << "C:\\Program Files\\trevalune.exe" << pf << true;
        // Case and slash direction are evened out before comparing, and the next row shows the
        // same for the long-path prefix.
        QTest::newRow("other case and slashes") << "c:/PROGRAM FILES/Trevalune/x.exe" << pf << true;
        QTest::newRow("long-path prefix") << "\\\\?\\C:\\Program Files\\Trevalune\\x.exe" << pf << true;
        QTest::newRow("the root itself") << "C:\\Program Files" << pf << false;
        // The match must end at a path separator. Comparing text alone would accept this neighbour
        // folder.
        QTest::newRow("a look-alike folder") << "C:\\Program Files Evil\\x.exe" << pf << false;
        // With a drive root as Program Files, everything on the drive would count as trusted, so
        // such a root is refused.
        QTest::newRow("bare drive root") << "C:\\Users\\anna\\x.exe" << "C:\\" << false;
        // Read by the system, this path is C:\Users\x.exe. The next rows hold segments of dots and
        // blanks, which Windows may trim to something else, so the text compared would not be the
        // folder opened.
        QTest::newRow("dot dot") << "C:\\Program Files\\..\\Users\\x.exe" << pf << false;
        QTest::newRow("three dots") << "C:\\Program Files\\...\\x.exe" << pf << false;
        QTest::newRow("dot and blank") << "C:\\Program Files\\. .\\x.exe" << pf << false;
        // Once expanded, the variable could lead out of Program Files.
        QTest::newRow("percent") << "C:\\Program Files\\%APPDATA%\\x.exe" << pf << false;
        // The root matches here, so it is the network form itself that is refused.
        QTest::newRow("network path") << "\\\\server\\Program Files\\x.exe" << "\\\\server\\Program Files" << false;
        // Beyond the drive letter, a colon names an alternate data stream.
        QTest::newRow("second colon") << "C:\\Program Files\\x:y\\x.exe" << pf << false;
        QTest::newRow("other drive") << "D:\\Program Files\\x.exe" << pf << false;
        // A missing or blank root must match nothing rather than everything.
        QTest::newRow("blank root") << "C:\\Program Files\\x.exe" << "  " << false;
        QTest::newRow("empty path") << "" << pf << false;
    }
    void programFilesRoots()
    {
        QFETCH(QString, path);
        QFETCH(QString, root);
        QFETCH(bool, trusted);
        ProgramFilesRoots roots;
        // Only this root is filled in, so a match on a single root is enough for trust.
        roots.programFilesX86 = root;
        QCOMPARE(ElevatedTask::isUnderProgramFiles(path, roots), trusted);
    }

    // Takes the location of the running test program through a machine root that doesn't contain
    // it, one that does in an unacceptable spelling, one that does, and a registry that can't be
    // read.
    void trustedLocationReadsTheMachineRoots()
    {
        // A fresh machine has its Program Files on C:, where this test does not run.
        QVERIFY(!ElevatedTask::isTrustedLocation());
        // Names a folder that really contains the test program, so only the ".." can be the reason
        // for the refusal.
        setProgramFiles(QStringLiteral(TREVALUNE_TEST_BIN_DIR "/.."));
        QVERIFY(!ElevatedTask::isTrustedLocation()); // ".." never counts
        // absolutePath() drops the last segment: /build/tests gives /build. That is the same
        // parent folder as above, now without "..".
        setProgramFiles(QFileInfo(QStringLiteral(TREVALUNE_TEST_BIN_DIR)).absolutePath());
        QVERIFY(ElevatedTask::isTrustedLocation());
        // Valid JSON of the wrong shape, a number where the keys belong. It replaces the whole
        // machine hive, including the root set just before.
        QVERIFY(platform::standin::writeJsonFile(platform::standin::filePath(QStringLiteral("registry/HKEY_LOCAL_MACHINE.json")),
                                                 Json::parse(R"({"keys": 7})")));
        QVERIFY(!ElevatedTask::isTrustedLocation()); // unreadable: not trusted
    }

    void longPathOfShortNames()
    {
        // Inside the raw string the double backslashes are JSON escapes, and parsing leaves one of
        // each. In the literals below they are C++ escapes, so both sides end up with the same
        // path.
        QVERIFY(platform::standin::writeJsonFile(platform::standin::filePath(QStringLiteral("long_paths.json")),
                                                 Json::parse(R"({"C:\\PROGRA~1\\TREVAL~1\\trevalune.exe": "C:\\Program Files\\Trevalune\\trevalune.exe"})")));
        QCOMPARE(ElevatedTask::normalizeExePath(QStringLiteral("C:\\PROGRA~1\\TREVAL~1\\trevalune.exe")),
                 QStringLiteral("C:\\Program Files\\Trevalune\\trevalune.exe"));
        // Unknown short names and paths without "~" stay as they are.
        QCOMPARE(ElevatedTask::normalizeExePath(QStringLiteral("C:\\OTHER~1\\x.exe")), QStringLiteral("C:\\OTHER~1\\x.exe"));
        QCOMPARE(ElevatedTask::normalizeExePath(QStringLiteral("C:\\Program Files\\x.exe")), QStringLiteral("C:\\Program Files\\x.exe"));
    }

    void argValueMatchesThePrefixWithItsEqualsSign()
    {
        const QString prefix = QStringLiteral("--register-elevated-task=");
        // The equals sign is part of the prefix. Without it, the "-self" switch would be read as a
        // registration for a SID named "-self".
        QCOMPARE(ElevatedTask::argValue({QStringLiteral("--register-elevated-task-self")}, prefix), std::nullopt);
        // The first match wins, so a repeated switch can't replace the SID.
        QCOMPARE(ElevatedTask::argValue({QStringLiteral("--x"), prefix + QStringLiteral("S-1-5-18"), prefix + QStringLiteral("S-1-5-19")}, prefix),
                 std::optional<QString>(QStringLiteral("S-1-5-18")));
        // A switch without a value gives an empty text, not "no value". The worker can therefore
        // answer 2 for an empty SID and still tell that case from a missing switch.
        QCOMPARE(ElevatedTask::argValue({prefix}, prefix), std::optional<QString>(QString()));
    }

    void workerSwitches_data()
    {
        QTest::addColumn<QStringList>("args");
        // Here -1 means that no worker switch was given and the start goes on as usual; it is not
        // an exit code.
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("marker");
        // The place is untrusted in these rows too, yet the answer is 2: the SID is checked first,
        // and a malformed one leaves no marker.
        QTest::newRow("register, empty SID") << QStringList{"--register-elevated-task="} << 2 << false;
        QTest::newRow("unregister, bad SID") << QStringList{"--unregister-elevated-task=S-1"} << 2 << false;
        // Refusal because of the location is code 5, and the marker named after it lets a later
        // normal start report the failure.
        QTest::newRow("register, untrusted place") << QStringList{"--register-elevated-task=S-1-5-18"} << 5 << true;
        QTest::newRow("register self, untrusted place") << QStringList{"--register-elevated-task-self"} << 5 << true;
        QTest::newRow("no switch") << QStringList{"--after-elevation"} << -1 << false;
    }
    void workerSwitches()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(bool, marker);
        const auto got = test::waitFor(ElevatedTask::runWorkerSwitches(args));
        QCOMPARE(got.value_or(-1), code);
        QCOMPARE(QFile::exists(ElevatedTask::markerPath(QStringLiteral("register_failed_%1").arg(code))), marker);
    }

    void registerSelfWithoutRights()
    {
        // Gets past the location check, which would otherwise end with 5 as in the table above.
        // What is left is the lack of rights, code 6.
        setProgramFiles(QFileInfo(QStringLiteral(TREVALUNE_TEST_BIN_DIR)).absolutePath());
        QCOMPARE(test::waitFor(ElevatedTask::runRegisterSelfWorker()), 6);
        QVERIFY(QFile::exists(ElevatedTask::markerPath(QStringLiteral("register_failed_6"))));
    }

    void markerTimes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("milliseconds") << " 2026-12-14T09:00:00.123Z\n" << true;
        // Digits beyond the milliseconds are cut off, so .123456 reads as .123.
        QTest::newRow("microseconds") << "2026-12-14T09:00:00.123456Z" << true;
        // Without the Z the text could mean local time, and marker ages would be off by the zone's
        // offset.
        QTest::newRow("no designator") << "2026-12-14T09:00:00.123" << false;
        QTest::newRow("garbage") << "soon" << false;
        QTest::newRow("empty") << "" << false;
    }
    void markerTimes()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        const auto t = ElevatedTask::parseStamp(text);
        QCOMPARE(t.has_value(), valid);
        // Guarded by valid, because t is empty in the other rows. Both valid rows mean the same
        // instant.
        if (valid) QCOMPARE(t->toMSecsSinceEpoch(), QDateTime(QDate(2026, 12, 14), QTime(9, 0, 0, 123), Qt::UTC).toMSecsSinceEpoch());
        // What is written reads back.
        QCOMPARE(ElevatedTask::parseStamp(ElevatedTask::stampText(kNow)), std::optional<QDateTime>(kNow));
    }

    void markersNeverFollowLinks_data()
    {
        QTest::addColumn<bool>("linkTheFolder");
        QTest::newRow("the marker is a link") << false;
        QTest::newRow("the marker folder is a link") << true;
    }
    void markersNeverFollowLinks()
    {
        QFETCH(bool, linkTheFolder);
        // What a user planted in the folder the elevated worker writes to.
        const QString victimDir = m_dir->filePath(QStringLiteral("system"));
        QVERIFY(QDir().mkpath(victimDir));
        // Has the name of the marker the worker is about to write, so a link to the folder leads
        // to this file as surely as a link to the file does.
        const QString victim = victimDir + QStringLiteral("/register_failed_5");
        QVERIFY(writeFile(victim, "precious"));
        const QString guard = ElevatedTask::guardDir();
        // Creates only the parent, so that the marker folder itself can become a link in the first
        // branch.
        QVERIFY(QDir().mkpath(QFileInfo(guard).absolutePath()));
        if (linkTheFolder) {
            QVERIFY(QFile::link(victimDir, guard));
        } else {
            QVERIFY(QDir().mkpath(guard));
            QVERIFY(QFile::link(victim, guard + QStringLiteral("/register_failed_5")));
        }
        // With rights, writing through a link would change a file the user may have no access to,
        // so this is the case that matters.
        qputenv(kElevatedVar, "1");
        // No Program Files root is set, so the worker ends with 5 and tries to leave
        // register_failed_5. Refusing to write the marker doesn't alter the exit code.
        QCOMPARE(test::waitFor(ElevatedTask::runRegisterWorker(QStringLiteral("S-1-5-21-1-2-3-1001"))), 5);
        QCOMPARE(readAll(victim), QByteArray("precious"));
        if (linkTheFolder) {
            // A name that doesn't exist in the target yet: refusing must also cover creating new
            // files through a linked folder.
            QVERIFY(!ElevatedTask::writeStamp(QStringLiteral("elevated_registered"), kNow));
            QVERIFY(!QFile::exists(victimDir + QStringLiteral("/elevated_registered")));
        }
    }

    void collectReportsEveryFailureOnce()
    {
        // Two names with a proper code and two without. The stamps are 30 days old to show that
        // age doesn't keep a failure from being reported.
        for (const char* name : {"register_failed_4", "register_failed_5", "register_failed_1234", "register_failed_x"})
            QVERIFY(ElevatedTask::writeStamp(QLatin1String(name), kNow.addDays(-30)));
        QList<int> codes = test::waitFor(ElevatedTask::collectWorkerFailures());
        // The order in which a folder lists its files is not fixed.
        std::sort(codes.begin(), codes.end());
        QCOMPARE(codes, (QList<int>{4, 5}));
        const QList<RecoveryEvent> events = ElevatedTask::drainEvents();
        QCOMPARE(events.size(), 2);
        for (const RecoveryEvent& e : events) {
            QCOMPARE(e.path, RecoveryPath::adminRestart);
            QCOMPARE(e.outcome, RecoveryOutcome::failed);
            QVERIFY(e.detail == QStringLiteral("register_failed_4") || e.detail == QStringLiteral("register_failed_5"));
        }
        QVERIFY(ElevatedTask::drainEvents().isEmpty());
        QVERIFY(!QFile::exists(ElevatedTask::markerPath(QStringLiteral("register_failed_4"))));
        // Files whose names don't carry a recognised code are left in place and not reported.
        QVERIFY(QFile::exists(ElevatedTask::markerPath(QStringLiteral("register_failed_1234"))));
        QVERIFY(test::waitFor(ElevatedTask::collectWorkerFailures()).isEmpty());
    }

    // Gives the marker ages in seconds. A pending marker counts as in flight below 120 s and as
    // failed from 120 s on; a broken marker blocks below 7 days, 604800 s, and no longer at
    // exactly 7 days.
    void guard_data()
    {
        QTest::addColumn<std::optional<qint64>>("brokenAgo");
        QTest::addColumn<std::optional<qint64>>("pendingAgo");
        QTest::addColumn<GuardDecision>("decision");
        const std::optional<qint64> none;
        const qint64 week = 7 * 24 * 3600;
        QTest::newRow("no markers") << none << none << GuardDecision::go;
        QTest::newRow("pending 119 s") << none << std::optional<qint64>(119) << GuardDecision::skipInFlight;
        QTest::newRow("pending 120 s") << none << std::optional<qint64>(120) << GuardDecision::markBroken;
        QTest::newRow("pending now") << none << std::optional<qint64>(0) << GuardDecision::skipInFlight;
        // A stamp from the future, as after the clock was set back, is ignored; otherwise it could
        // block the start for as long as the clock lags.
        QTest::newRow("pending in the future") << none << std::optional<qint64>(-5) << GuardDecision::go;
        QTest::newRow("broken just under 7 days") << std::optional<qint64>(week - 1) << none << GuardDecision::skipBroken;
        QTest::newRow("broken 7 days") << std::optional<qint64>(week) << none << GuardDecision::go;
        // An expired broken marker doesn't end the decision: the pending one is still looked at.
        QTest::newRow("broken 7 days, pending") << std::optional<qint64>(week) << std::optional<qint64>(10) << GuardDecision::skipInFlight;
        QTest::newRow("broken in the future") << std::optional<qint64>(-60) << none << GuardDecision::go;
        // On its own, 500 s pending would give markBroken. The broken marker is judged first, so
        // its time isn't renewed and the week can run out.
        QTest::newRow("broken wins over stale pending") << std::optional<qint64>(60) << std::optional<qint64>(500) << GuardDecision::skipBroken;
    }
    void guard()
    {
        QFETCH(std::optional<qint64>, brokenAgo);
        QFETCH(std::optional<qint64>, pendingAgo);
        QFETCH(GuardDecision, decision);
        // The order is broken, now, pending. Both markers have the same type, so swapping them
        // would compile.
        QCOMPARE(ElevatedTask::decideGuard(at(brokenAgo), kNow, at(pendingAgo)), decision);
    }

    void startUi_data()
    {
        QTest::addColumn<bool>("trusted");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<bool>("canElevate");
        QTest::addColumn<ElevatedStartUi>("ui");
        // In a trusted place the switch shows if there is a task to turn off or the user could
        // elevate to create one; it is hidden only when neither holds.
        QTest::newRow("trusted, task, admin") << true << true << true << ElevatedStartUi::toggle;
        QTest::newRow("trusted, task, no admin") << true << true << false << ElevatedStartUi::toggle;
        QTest::newRow("trusted, no task, admin") << true << false << true << ElevatedStartUi::toggle;
        QTest::newRow("trusted, no task, no admin") << true << false << false << ElevatedStartUi::hidden;
        // An existing task in an untrusted place can only be removed, whether or not the user is
        // an administrator. Without a task, reinstalling is offered to those who can elevate.
        QTest::newRow("untrusted, task, admin") << false << true << true << ElevatedStartUi::removeOnly;
        QTest::newRow("untrusted, task, no admin") << false << true << false << ElevatedStartUi::removeOnly;
        QTest::newRow("untrusted, no task, admin") << false << false << true << ElevatedStartUi::reinstallOffer;
        QTest::newRow("untrusted, no task, no admin") << false << false << false << ElevatedStartUi::hidden;
    }
    void startUi()
    {
        QFETCH(bool, trusted);
        QFETCH(bool, exists);
        QFETCH(bool, canElevate);
        QFETCH(ElevatedStartUi, ui);
        QCOMPARE(ElevatedTask::decideElevatedStartUi(trusted, exists, canElevate), ui);
    }

    void stalePendingMarksTheTaskBrokenForAWeek()
    {
        // Without a trusted place the relaunch would end with task_untrusted_path before the
        // markers matter.
        setProgramFiles(QFileInfo(QStringLiteral(TREVALUNE_TEST_BIN_DIR)).absolutePath());
        QVERIFY(ElevatedTask::writeStamp(QLatin1String(ElevatedTask::kRegistered), kNow.addDays(-1)));
        QVERIFY(ElevatedTask::writeStamp(QLatin1String(ElevatedTask::kPending), kNow));
        NeverHeldLock lock;
        // The clock counts in milliseconds. At 119 s the earlier attempt may still be starting, so
        // nothing is reported and its marker stays.
        m_clock->advance(119 * 1000);
        QVERIFY(!test::waitFor(ElevatedTask::relaunchGuarded(lock)));
        QVERIFY(ElevatedTask::drainEvents().isEmpty()); // still in flight
        QVERIFY(QFile::exists(ElevatedTask::markerPath(QLatin1String(ElevatedTask::kPending))));

        // One more second makes exactly 120 s: the pending marker is replaced by a broken one
        // stamped with the current time, and a single event is reported.
        m_clock->advance(1000);
        QVERIFY(!test::waitFor(ElevatedTask::relaunchGuarded(lock)));
        QCOMPARE(ElevatedTask::readStamp(QLatin1String(ElevatedTask::kBroken)), std::optional<QDateTime>(m_clock->nowUtc()));
        QVERIFY(!QFile::exists(ElevatedTask::markerPath(QLatin1String(ElevatedTask::kPending))));
        const QList<RecoveryEvent> events = ElevatedTask::drainEvents();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].detail, std::optional<QString>(QStringLiteral("task_broken")));

        // A week long nothing is tried; the lock is never touched.
        m_clock->advance(7LL * 24 * 3600 * 1000 - 1000);
        // The broken marker is now 604799 s old, one second short of the limit.
        QVERIFY(!test::waitFor(ElevatedTask::relaunchGuarded(lock)));
        QVERIFY(ElevatedTask::drainEvents().isEmpty());
        QCOMPARE(lock.touched, 0);
    }

    void untrustedPlaceIsReportedOnce()
    {
        QVERIFY(ElevatedTask::writeStamp(QLatin1String(ElevatedTask::kRegistered), kNow));
        NeverHeldLock lock;
        // No Program Files root was set, so the test program's place is untrusted. The first call
        // reports it and the second stays silent.
        QVERIFY(!test::waitFor(ElevatedTask::relaunchGuarded(lock)));
        QVERIFY(!test::waitFor(ElevatedTask::relaunchGuarded(lock)));
        QList<RecoveryEvent> events = ElevatedTask::drainEvents();
        QCOMPARE(events.size(), 1);
        QCOMPARE(events[0].detail, std::optional<QString>(QStringLiteral("task_untrusted_path")));
        // Lifts the suppression of repeats, so the same condition is reported once more.
        ElevatedTask::resetGuard();
        QVERIFY(!test::waitFor(ElevatedTask::relaunchGuarded(lock)));
        QCOMPARE(ElevatedTask::drainEvents().size(), 1);
    }

    void relaunchWithoutTheLockDoesNothing()
    {
        // Makes the place trusted, so the lock that isn't held is the reason for not starting.
        setProgramFiles(QFileInfo(QStringLiteral(TREVALUNE_TEST_BIN_DIR)).absolutePath());
        NeverHeldLock lock;
        QCOMPARE(test::waitFor(ElevatedTask::relaunchConfirmed(lock)), TaskRelaunch::notStarted);
        // A pending marker left here would look like a started attempt, and after 120 s the guard
        // would take the task for broken.
        QVERIFY(!QFile::exists(ElevatedTask::markerPath(QLatin1String(ElevatedTask::kPending))));
        QCOMPARE(lock.touched, 0);
    }

    // After an unconfirmed relaunch the copy that holds the lock is the client: this
    // process hands it the show message and exits, never running beside it.
    void unconfirmedCopyDecision_data()
    {
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("copyListens");
        QTest::addColumn<bool>("exitNow");
        QTest::addColumn<int>("forwards");
        // The other copy has the lock and accepts the message, so this process must exit.
        QTest::newRow("copy holds the lock") << false << true << true << 1;
        // With the lock back in this process there is nobody to yield to, so no message is sent.
        QTest::newRow("lock taken back") << true << true << false << 0;
        // The message is tried once and not accepted. Exiting now would leave the user with no
        // client at all, so this process stays.
        QTest::newRow("nobody listens") << false << false << false << 1;
    }
    void unconfirmedCopyDecision()
    {
        QFETCH(bool, held);
        QFETCH(bool, copyListens);
        QFETCH(bool, exitNow);
        QFETCH(int, forwards);
        ScriptedLock lock;
        lock.held = held;
        lock.forwardWorks = copyListens;
        QCOMPARE(test::waitFor(ElevatedTask::yieldToUnconfirmedCopy(lock)), exitNow);
        // Builds a list of that many copies of the show message, empty for 0, so number and
        // content are checked together.
        QCOMPARE(lock.forwarded, QStringList(forwards, QLatin1String(ElevatedTask::kShowUri)));
    }

    // With rights, tools and engines come only from the trusted location.
    void elevatedRunsOnlyTrustedPrograms_data()
    {
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<bool>("trustedRoot");
        QTest::addColumn<bool>("found");
        QTest::newRow("without rights") << false << false << true;
        QTest::newRow("with rights, planted folder") << true << false << false;
        QTest::newRow("with rights, trusted folder") << true << true << true;
    }
    void elevatedRunsOnlyTrustedPrograms()
    {
        QFETCH(bool, elevated);
        QFETCH(bool, trustedRoot);
        QFETCH(bool, found);
        const QString planted = m_dir->filePath(QStringLiteral("downloads"));
        QVERIFY(QDir().mkpath(planted));
        QFile tool(planted + QStringLiteral("/schtasks"));
        QVERIFY(tool.open(QIODevice::WriteOnly));
        tool.write("#!/bin/sh\n");
        tool.close();
        // Makes the script executable, so that missing permissions can't explain why the tool
        // isn't found.
        QVERIFY(tool.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
        qputenv("TREVALUNE_TOOLS_DIR", planted.toUtf8());
        // The planted folder lies inside the temporary one, so this root makes the same file
        // trusted without moving it.
        if (trustedRoot) setProgramFiles(m_dir->path());
        if (elevated) qputenv(kElevatedVar, "1");
        QCOMPARE(platform::toolPath(QStringLiteral("schtasks")) == tool.fileName(), found);
        // A refused tool must give an empty path, not a fallback to some other place.
        if (!found) QVERIFY(platform::toolPath(QStringLiteral("schtasks")).isEmpty());

        // An engine beside the executable, which here lies outside any Program Files root
        // unless the root is the test's own build folder.
        const QString engine = QStringLiteral(TREVALUNE_TEST_BIN_DIR "/trevalune-elevation-probe-engine");
        // Unlike the other files, this one is written to the real build folder, because engines
        // are looked up beside the executable. It is removed at the end.
        QVERIFY(writeFile(engine, "x"));
        // Replaces the root set above, so the planted tool is no longer trusted from here on; the
        // tool checks have to come first.
        if (trustedRoot) setProgramFiles(QFileInfo(QStringLiteral(TREVALUNE_TEST_BIN_DIR)).absolutePath());
        QCOMPARE(SingboxPaths::findEngineExe(QStringLiteral("trevalune-elevation-probe-engine")).has_value(), found);
        QFile::remove(engine);
    }

private:
    // A lock whose answers the test sets in advance. It stands outside the private slots section,
    // so QtTest doesn't take its members for tests.
    class ScriptedLock final : public InstanceLockPort {
    public:
        bool held = false;
        bool forwardWorks = false;
        QStringList forwarded;
        bool isHeld() const override { return held; }
        // Giving up the lock is remembered: a later tryAcquire() fails unless the test sets held
        // again. Waiting one turn makes the call finish asynchronously, so callers really have to
        // await it.
        QCoro::Task<> suspend() override
        {
            held = false;
            co_await nextTurn();
        }
        QCoro::Task<bool> tryAcquire() override
        {
            co_await nextTurn();
            co_return held;
        }
        QCoro::Task<bool> forwardUri(QString uri) override
        {
            // Recorded before the wait, so an attempt counts even when it is answered with false.
            forwarded << uri;
            co_await nextTurn();
            co_return forwardWorks;
        }
    };

    // A lock this process does not hold; counts every use.
    class NeverHeldLock final : public InstanceLockPort {
    public:
        // Counts suspend(), tryAcquire() and forwardUri(). isHeld() is left out, so code may ask
        // about the lock and still pass a check for 0.
        int touched = 0;
        bool isHeld() const override { return false; }
        QCoro::Task<> suspend() override
        {
            ++touched;
            co_await nextTurn();
        }
        QCoro::Task<bool> tryAcquire() override
        {
            ++touched;
            co_await nextTurn();
            co_return false;
        }
        QCoro::Task<bool> forwardUri(QString) override
        {
            ++touched;
            co_await nextTurn();
            co_return false;
        }
    };
};

// Starts a core application without a GUI, which gives the coroutines an event loop and needs no
// display. The include below is needed because a Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(ElevatedTaskTest)
#include "test_elevated_task.moc"
