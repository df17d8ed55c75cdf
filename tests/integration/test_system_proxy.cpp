#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QTest>
#include <cstdio>
#include <map>

#include "platform/linux/standin_control.h"
#include "platform/platform.h"
#include "platform/registry.h"
#include "windows/windows_system_proxy.h"

using namespace platform::registry;
namespace standin = platform::standin;

// Lets a registry value be a column type in the data tables, where QFETCH needs a known metatype.
Q_DECLARE_METATYPE(platform::registry::Value)

namespace {
const QString kSettings = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");
const QString kEnable = QStringLiteral("ProxyEnable");
const QString kServer = QStringLiteral("ProxyServer");
const QString kOverride = QStringLiteral("ProxyOverride");

// The values of one Internet Settings key; a name left out is a missing value.
using Values = std::map<QString, Value>;

// The place of one Internet Settings key: the root it hangs from and the path below that root.
struct Hive {
    Root root;
    QString path;
};
// For the process owner the path starts directly below the current user root. For another account
// it starts with the SID below the users root, as in S-1-5-21-7-1001\Software\Microsoft and so on.
Hive ownerHive() { return {Root::CurrentUser, kSettings}; }
Hive userHive(const QString& sid) { return {Root::Users, sid + QLatin1Char('\\') + kSettings}; }

// Creates the key if needed and sets the named values, leaving others in the key as they are. An
// empty map therefore just makes the key exist, which several tests need because applying does not
// create it. The first failure ends the loop, with the earlier values already written.
bool writeValues(const Hive& hive, const Values& values)
{
    Key key;
    if (Key::create(hive.root, hive.path, access::AllAccess, key) != status::Success) return false;
    for (const auto& [name, value] : values)
        if (key.set(name, value) != status::Success) return false;
    return true;
}

// The proxy values as they are now, and an untouched neighbour.
Values readValues(const Hive& hive)
{
    Values out;
    Key key;
    // A key that cannot be opened gives the same empty map as a key without these values; tests
    // that care about the difference open the key themselves.
    if (Key::open(hive.root, hive.path, access::Read, key) != status::Success) return out;
    for (const QString& name : {kEnable, kServer, kOverride, QStringLiteral("AutoDetect")}) {
        Value v;
        // A missing value gets no entry, so a comparison with the expected map also notices values
        // that were deleted or added.
        if (key.query(name, v) == status::Success) out[name] = v;
    }
    return out;
}

}
// The macro specialises a Qt template and has to stand at global scope, so the unnamed namespace
// is closed and reopened around it. The alias is needed too: the comma in std::map<QString, Value>
// would split the macro's argument.
Q_DECLARE_METATYPE(Values)
namespace {

// Turns values into one line for QCOMPARE, which then prints both sides on a mismatch. The
// registry type is part of the text, so the same string stored as sz and as expand_sz compares as
// different. The map is sorted by name, so the order of writing does not matter.
QString describe(const Values& values)
{
    QStringList parts;
    for (const auto& [name, v] : values)
        parts << QStringLiteral("%1=%2:%3").arg(name).arg(int(v.type)).arg(v.isNumber() ? QString::number(v.number) : v.text);
    return parts.join(QStringLiteral(", "));
}

// Writes the snapshots as JSON in the order of the map, so that one text comparison covers keys,
// contents and order.
QString snapshotsText(const PerSessionMap<SystemProxySnapshot>& map)
{
    Json j = Json::object();
    for (const auto& [k, s] : map) j[toStd(k)] = s.toJson();
    return jsonText(j);
}

// QSaveFile writes to a temporary file and replaces the target on commit, so a process killed
// halfway leaves the earlier file or the complete new one, not a torn record.
bool writeText(const QString& path, const QString& text)
{
    QSaveFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) >= 0 && f.commit();
}

// Child mode: read, store the record, apply, say so, then wait until killed (or until the
// parent closes stdin).
int applyAndWait(int port, const QString& recordFile)
{
    PerSessionMap<SystemProxySnapshot> snapshots = WindowsSystemProxy::readCurrentPerSession();
    // The record is on disk before the registry is touched. Were the order reversed, a kill
    // between the two steps would leave the proxy set with nothing to restore from.
    if (!writeText(recordFile, WindowsSystemProxy::encodeRestoreBlob(port, snapshots))) return 2;
    // applyPerSession() replaces the snapshots when it had to write to a different hive than the
    // one read. The copy shows whether that happened, and then the record is written again to
    // match the hive really changed.
    const PerSessionMap<SystemProxySnapshot> stored = snapshots;
    WindowsSystemProxy::applyPerSession(port, &snapshots);
    if (snapshots != stored && !writeText(recordFile, WindowsSystemProxy::encodeRestoreBlob(port, snapshots))) return 2;
    std::fputs("applied\n", stdout);
    // Standard output is buffered when it goes to a pipe. Without the flush the parent would not
    // see the line while this process sits waiting below.
    std::fflush(stdout);
    QFile in;
    // Blocks until a line or the end of input arrives. The parent normally kills the process here,
    // so exit code 3 means that it was let go instead; 2 means that the record could not be
    // written.
    if (in.open(stdin, QIODevice::ReadOnly)) in.readLine();
    return 3;
}
}

// Fixture for the proxy tests. The members are set anew by init() for each test; in child mode the
// constructor ends the process before any of them is used.
class SystemProxyTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;
    // The diagnostic lines of the current test, in the order they were reported.
    QStringList m_sink;
    SessionDiagnostics m_diagnostics;
    QString m_sid;

public:
    // Child mode is caught here because QTEST_GUILESS_MAIN builds the application object first and
    // the test object next, before a test runs. The flag needs a port and a file after it: with
    // the flag at index 1 there must be at least 4 arguments. std::exit keeps the child from
    // running the tests, and init() does not run in it either, so its registry root comes from the
    // environment.
    SystemProxyTest()
    {
        const QStringList args = QCoreApplication::arguments();
        const int i = args.indexOf(QStringLiteral("--apply-and-wait"));
        if (i >= 0 && args.size() > i + 2) std::exit(applyAndWait(args[i + 1].toInt(), args[i + 2]));
    }

private slots:
    void init()
    {
        // Assigning a new directory deletes the previous one, so registry values written by one
        // test are not there for the next.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        platform::setStandInRoot(m_dir->path());
        m_sink.clear();
        // The first member is the sink and the second the mask, left empty here so that tests see
        // the lines unmasked by the caller.
        m_diagnostics = {[this](const QString& line) { m_sink << line; }, {}};
        m_sid = standin::defaultSid();
    }
    void cleanup()
    {
        // Drops the callback that points into this object, and unsets the root before the next
        // init() removes the directory behind it.
        m_diagnostics = {};
        platform::setStandInRoot({});
    }

    // ---- the restore record ----

    void decodeRestoreBlob_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("usable");
        // Lets a plain int column express a record without a port; the test maps the empty
        // optional to the same -1.
        QTest::addColumn<int>("port"); // -1: none
        QTest::addColumn<QString>("snapshots");
        QTest::newRow("empty") << "" << false << -1 << "";
        QTest::newRow("not json") << "{\"snapshots\":" << false << -1 << "";
        QTest::newRow("array") << "[{\"port\":1}]" << false << -1 << "";
        QTest::newRow("text") << "\"x\"" << false << -1 << "";
        QTest::newRow("empty snapshots") << "{\"snapshots\":{},\"port\":10809}" << true << 10809 << "{}";
        // The older form holds a single snapshot without a key. It is taken as the process
        // owner's, which is why the expected key is __process_owner__.
        QTest::newRow("older form") << "{\"snapshot\":{\"enabled\":true,\"server\":\"proxy.corp:8080\"},\"port\":3128}" << true
                                    << 3128 << "{\"__process_owner__\":{\"enabled\":true,\"server\":\"proxy.corp:8080\"}}";
        // Only a JSON integer that fits an int counts as a port. 10809.0, the text "10809" and
        // 99999999999, which is above 2147483647, each lose the port but leave the record usable,
        // so its snapshots can still be restored.
        QTest::newRow("real port") << "{\"snapshots\":{},\"port\":10809.0}" << true << -1 << "{}";
        QTest::newRow("text port") << "{\"snapshots\":{},\"port\":\"10809\"}" << true << -1 << "{}";
        QTest::newRow("port beyond int") << "{\"port\":99999999999}" << true << -1 << "{}";
        QTest::newRow("no members") << "{}" << true << -1 << "{}";
        // Only a JSON true counts as enabled, so both 1 and the text "true" read as off. An empty
        // server or an override of the wrong type counts as missing.
        QTest::newRow("enabled as number, empty server")
            << "{\"snapshots\":{\"S-1-5-21-1\":{\"enabled\":1,\"server\":\"\"}},\"port\":1}" << true << 1
            << "{\"S-1-5-21-1\":{\"enabled\":false}}";
        QTest::newRow("enabled as text") << "{\"snapshots\":{\"S-1-5-21-1\":{\"enabled\":\"true\",\"override\":7}}}" << true
                                         << -1 << "{\"S-1-5-21-1\":{\"enabled\":false}}";
        QTest::newRow("non-object members skipped")
            << "{\"snapshots\":{\"a\":1,\"S-1-5-21-2\":{\"enabled\":true,\"override\":\"<local>\"},\"b\":null},\"port\":2}"
            << true << 2 << "{\"S-1-5-21-2\":{\"enabled\":true,\"override\":\"<local>\"}}";
        QTest::newRow("order kept") << "{\"snapshots\":{\"S-1-5-21-9\":{\"enabled\":true},\"__process_owner__\":{}},\"port\":5}"
                                    << true << 5 << "{\"S-1-5-21-9\":{\"enabled\":true},\"__process_owner__\":{\"enabled\":false}}";
        // When both forms are present, the older one is ignored. The row below shows the
        // exception: a "snapshots" member that is not an object does not count as present, so the
        // older form is used.
        QTest::newRow("new form wins") << "{\"snapshots\":{\"k\":{}},\"snapshot\":{\"enabled\":true},\"port\":5}" << true << 5
                                       << "{\"k\":{\"enabled\":false}}";
        QTest::newRow("snapshots not an object") << "{\"snapshots\":[],\"snapshot\":{\"enabled\":false},\"port\":5}" << true
                                                 << 5 << "{\"__process_owner__\":{\"enabled\":false}}";
    }
    void decodeRestoreBlob()
    {
        QFETCH(QString, text);
        QFETCH(bool, usable);
        QFETCH(int, port);
        QFETCH(QString, snapshots);
        const auto record = WindowsSystemProxy::decodeRestoreBlob(text);
        QCOMPARE(record.has_value(), usable);
        // Rows with an unusable text end here, since there is no record whose port or snapshots
        // could be compared.
        if (!record) return;
        QCOMPARE(record->port.value_or(-1), port);
        QCOMPARE(snapshotsText(record->snapshots), snapshots);
    }

    void encodeRestoreBlob()
    {
        // A string that was missing from the registry is left out of the record, not written as
        // empty or null. Restoring depends on this, because a missing string is deleted and a
        // present one is written.
        QCOMPARE(WindowsSystemProxy::encodeRestoreBlob(10809, {{QStringLiteral("S-1-5-21-7-1001"), SystemProxySnapshot{}}}),
                 QStringLiteral("{\"snapshots\":{\"S-1-5-21-7-1001\":{\"enabled\":false}},\"port\":10809}"));

        // The two snapshots lack different strings, and one holds text outside ASCII, which must
        // appear unescaped. Decoding the text has to give back equal snapshots.
        const PerSessionMap<SystemProxySnapshot> two{
            {QStringLiteral("S-1-5-21-7-1001"), {true, QStringLiteral("прокси:1"), std::nullopt}},
            {kProcessOwnerKey, {false, std::nullopt, QStringLiteral("<local>")}},
        };
        const QString text = WindowsSystemProxy::encodeRestoreBlob(1080, two);
        QCOMPARE(text, QStringLiteral("{\"snapshots\":{\"S-1-5-21-7-1001\":{\"enabled\":true,\"server\":\"прокси:1\"},"
                                      "\"__process_owner__\":{\"enabled\":false,\"override\":\"<local>\"}},\"port\":1080}"));
        const auto back = WindowsSystemProxy::decodeRestoreBlob(text);
        QVERIFY(back);
        QCOMPARE(back->port, std::optional<int>(1080));
        QVERIFY(back->snapshots == two);
    }

    void snapshotEquality()
    {
        const SystemProxySnapshot a{true, QStringLiteral("h:1"), std::nullopt};
        // b is reset to a before the second change, so each inequality rests on one differing
        // field. Equal snapshots must also hash alike, or a hash container would treat them as
        // different.
        SystemProxySnapshot b = a;
        QVERIFY(a == b);
        QCOMPARE(qHash(a), qHash(b));
        b.override = QStringLiteral("<local>");
        QVERIFY(!(a == b));
        b = a;
        b.enabled = false;
        QVERIFY(!(a == b));
    }

    void qualifiedAccountName_data()
    {
        QTest::addColumn<QString>("domain");
        QTest::addColumn<QString>("user");
        // A text column cannot tell a missing domain from an empty one, so this flag makes the
        // test pass an empty optional.
        QTest::addColumn<bool>("nullDomain");
        QTest::addColumn<QString>("expected"); // empty: none
        QTest::newRow("plain") << "WORKPC" << "alice" << false << "WORKPC\\alice";
        QTest::newRow("trimmed") << "  WORKPC\t" << " alice " << false << "WORKPC\\alice";
        QTest::newRow("null domain") << "" << "alice" << true << "";
        QTest::newRow("blank user") << "WORKPC" << "   " << false << "";
        QTest::newRow("backslash in user") << "WORKPC" << "x\\alice" << false << "";
        QTest::newRow("backslash in domain") << "A\\B" << "alice" << false << "";
    }
    void qualifiedAccountName()
    {
        QFETCH(QString, domain);
        QFETCH(QString, user);
        QFETCH(bool, nullDomain);
        QFETCH(QString, expected);
        const auto name = WindowsSystemProxy::qualifiedAccountName(nullDomain ? std::nullopt : std::optional(domain), user);
        QCOMPARE(name.value_or(QString()), expected);
    }

    // ---- the session user ----

    void sessionUserDefaultsToThisAccount()
    {
        QCOMPARE(UserSessionResolver::launchingUserSid(m_diagnostics).value_or(QString()), m_sid);
        const QString pid = QString::number(QCoreApplication::applicationPid());
        // A successful lookup reports three steps: the session of this process, the account of
        // that session and the SID of the account. The account's names are replaced by a
        // placeholder even though the test sets no mask.
        QCOMPARE(m_sink, (QStringList{
                             QStringLiteral("ProcessIdToSessionId(%1) → sessionId=1").arg(pid),
                             QStringLiteral("session 1 account = \"<имя>\\<имя>\""),
                             QStringLiteral("username \"<имя>\\<имя>\" → SID \"%1\"").arg(m_sid),
                         }));
    }

    // Each row changes the facts at one step of the lookup. The expected lines end at the step
    // that fails, so they also show that later steps are not attempted.
    void sessionUserBranches_data()
    {
        QTest::addColumn<QString>("facts");
        QTest::addColumn<QString>("sid"); // empty: none
        QTest::addColumn<QStringList>("lines");
        // The stored account is workpc\ALICE while the session reports WORKPC and alice, so the
        // first row also checks that the lookup ignores case.
        const QString accounts = QStringLiteral("\"accounts\":{\"workpc\\\\ALICE\":\"S-1-5-21-9-9-9-1001\"}");
        const QString named = QStringLiteral("\"domainName\":\"WORKPC\",\"userName\":\"alice\",") + accounts;
        // The process id is not written into the table; the test puts the real one in place of
        // %PID before comparing.
        const QString first = QStringLiteral("ProcessIdToSessionId(%PID) → sessionId=1");
        QTest::newRow("resolved, names trimmed")
            << "{\"domainName\":\" WORKPC \",\"userName\":\"alice \"," + accounts + "}" << "S-1-5-21-9-9-9-1001"
            << QStringList{first, "session 1 account = \"<имя>\\<имя>\"",
                           "username \"<имя>\\<имя>\" → SID \"S-1-5-21-9-9-9-1001\""};
        QTest::newRow("services session") << "{\"sessionId\":0," + named + "}" << ""
                                          << QStringList{"ProcessIdToSessionId(%PID) → sessionId=0",
                                                         "sessionId=0 means services session — no interactive HKCU to "
                                                         "write; falling back to process-owner hive"};
        QTest::newRow("session id fails") << "{\"sessionIdError\":87," + named + "}" << ""
                                          << QStringList{"ProcessIdToSessionId(%PID) failed, GLE=87"};
        QTest::newRow("sign-in screen") << "{\"domainName\":\"WORKPC\",\"userName\":\"\"," + accounts + "}" << ""
                                        << QStringList{first, "session 1: domain \"<имя>\" / user \"\" incomplete (login "
                                                              "screen?), no SID"};
        // A failed query is logged with its error code and then treated like an empty name, so the
        // line about the incomplete account follows as well.
        QTest::newRow("user query fails")
            << "{\"domainName\":\"WORKPC\",\"userNameError\":1722," + accounts + "}" << ""
            << QStringList{first, "WTSQuerySessionInformation(1, WTSUserName) failed, GLE=1722",
                           "session 1: domain \"<имя>\" / user \"\" incomplete (login screen?), no SID"};
        QTest::newRow("backslash in user") << "{\"domainName\":\"WORKPC\",\"userName\":\"x\\\\alice\"," + accounts + "}" << ""
                                           << QStringList{first, "session 1: domain \"<имя>\" / user \"<имя>\" incomplete "
                                                                 "(login screen?), no SID"};
        QTest::newRow("unknown account") << "{\"domainName\":\"WORKPC\",\"userName\":\"alice\",\"accounts\":{}}" << ""
                                         << QStringList{first, "session 1 account = \"<имя>\\<имя>\"",
                                                        "LookupAccountName(\"<имя>\\<имя>\") size probe GLE=1332"};
        QTest::newRow("unconvertible SID")
            << "{\"domainName\":\"WORKPC\",\"userName\":\"alice\",\"accounts\":{\"WORKPC\\\\alice\":\"S-1-x\"}}" << ""
            << QStringList{first, "session 1 account = \"<имя>\\<имя>\"", "ConvertSidToStringSid failed, GLE=1337"};
    }
    void sessionUserBranches()
    {
        QFETCH(QString, facts);
        QFETCH(QString, sid);
        QFETCH(QStringList, lines);
        // The facts have to be in place before the lookup, which reads the session from them.
        QVERIFY(standin::writeSessionFacts(parseJson(facts)));
        QCOMPARE(UserSessionResolver::launchingUserSid(m_diagnostics).value_or(QString()), sid);
        lines.replaceInStrings(QStringLiteral("%PID"), QString::number(QCoreApplication::applicationPid()));
        QCOMPARE(m_sink, lines);
        // The connection log never sees the account's names.
        for (const QString& line : std::as_const(m_sink)) {
            QVERIFY2(!line.contains(QLatin1String("alice"), Qt::CaseInsensitive), qPrintable(line));
            QVERIFY2(!line.contains(QLatin1String("WORKPC"), Qt::CaseInsensitive), qPrintable(line));
        }
    }

    void diagnosticMaskRunsBeforeTheSink()
    {
        // This mask shortens SIDs, to show that the caller's mask works on top of the built-in
        // hiding of names.
        m_diagnostics.mask = [](const QString& t) { return QString(t).replace(QStringLiteral("S-1-"), QStringLiteral("<sid>-")); };
        // Makes the lookup fail at its first step, which still writes one line. The throwing sink
        // below is therefore really called.
        QVERIFY(standin::writeSessionFacts(parseJson(QStringLiteral("{\"sessionIdError\":5}"))));
        UserSessionResolver::launchingUserSid(m_diagnostics);
        m_diagnostics.sink = [](const QString&) { throw std::runtime_error("log closed"); };
        QVERIFY(!UserSessionResolver::launchingUserSid(m_diagnostics)); // a throwing sink changes nothing
        // Empty facts bring back the default account, so the lookup succeeds again and its last
        // line contains a SID.
        QVERIFY(standin::writeSessionFacts(Json::object()));
        m_sink.clear();
        m_diagnostics.sink = [this](const QString& line) { m_sink << line; };
        QVERIFY(UserSessionResolver::launchingUserSid(m_diagnostics));
        // mid(4) drops the four characters "S-1-" that the mask has replaced, so the rest of the
        // SID must follow the placeholder.
        QCOMPARE(m_sink.last(), QStringLiteral("username \"<имя>\\<имя>\" → SID \"<sid>-") + m_sid.mid(4) + QLatin1Char('"'));
    }

    // ---- reading ----

    void readingFollowsValueTypes_data()
    {
        QTest::addColumn<Value>("enable");
        QTest::addColumn<Value>("server");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("expectServer"); // empty: none
        QTest::newRow("dword 1, sz") << Value::dword(1) << Value::sz("h:1") << true << "h:1";
        QTest::newRow("qword, expand_sz") << Value::qword(5) << Value::expandSz("http://ProxyServername:80") << true
                                          << "http://ProxyServername:80";
        QTest::newRow("dword 0, link") << Value::dword(0) << Value::link("socks=127.0.0.1:1080") << false
                                       << "socks=127.0.0.1:1080";
        QTest::newRow("text enable, empty server") << Value::sz("1") << Value::sz("") << false << "";
        QTest::newRow("number as server") << Value::dword(1) << Value::dword(10809) << true << "";
    }
    void readingFollowsValueTypes()
    {
        QFETCH(Value, enable);
        QFETCH(Value, server);
        QFETCH(bool, enabled);
        QFETCH(QString, expectServer);
        QVERIFY(standin::loadUserHive(m_sid));
        // The override gets the same value as the server, so the last comparison can check that
        // both strings are read by the same rules.
        QVERIFY(writeValues(userHive(m_sid), {{kEnable, enable}, {kServer, server}, {kOverride, server}}));
        const auto current = WindowsSystemProxy::readCurrentPerSession();
        QCOMPARE(current.keys(), QStringList{m_sid});
        const SystemProxySnapshot s = *current.find(m_sid);
        QCOMPARE(s.enabled, enabled);
        QCOMPARE(s.server.value_or(QString()), expectServer);
        // The line above cannot tell a missing server from an empty one, because value_or() gives
        // an empty string for both. This check makes sure that an empty string is not kept as a
        // value.
        QCOMPARE(s.server.has_value(), !expectServer.isEmpty());
        QCOMPARE(s.override, s.server);
    }

    void readingFallsBackAndMayFindNothing()
    {
        // No user hive: the process owner's.
        QVERIFY(writeValues(ownerHive(), {{kEnable, Value::dword(1)}}));
        auto current = WindowsSystemProxy::readCurrentPerSession();
        QCOMPARE(current.keys(), QStringList{kProcessOwnerKey});
        QVERIFY(current.find(kProcessOwnerKey)->enabled);
        // A user hive whose key is not readable: the process owner's as well.
        QVERIFY(standin::loadUserHive(m_sid));
        // An empty map creates the key. The next line then denies reading its values, so the hive
        // is loaded and the key exists but is of no use.
        QVERIFY(writeValues(userHive(m_sid), {}));
        QVERIFY(standin::setKeyDenied(Root::Users, userHive(m_sid).path, access::QueryValue));
        QCOMPARE(WindowsSystemProxy::readCurrentPerSession().keys(), QStringList{kProcessOwnerKey});
        // Nothing readable at all.
        QCOMPARE(Key::deleteTree(Root::CurrentUser, kSettings), status::Success);
        QVERIFY(WindowsSystemProxy::readCurrentPerSession().isEmpty());
        QVERIFY(!WindowsSystemProxy::isPointingAt(10809));
    }

    // ---- apply, check, restore ----

    void applyThenRestoreGivesBackEarlierValues_data()
    {
        QTest::addColumn<Values>("before");
        QTest::newRow("all missing") << Values{};
        QTest::newRow("off with strings") << Values{{kEnable, Value::dword(0)},
                                                   {kServer, Value::sz("http://ProxyServername:80")},
                                                   {kOverride, Value::sz("<local>")},
                                                   {"AutoDetect", Value::dword(0)}};
        QTest::newRow("on, per-protocol, no override")
            << Values{{kEnable, Value::dword(1)}, {kServer, Value::sz("http=h:1;https=h:2;socks=h:3")}};
        QTest::newRow("strings only") << Values{{kServer, Value::sz("корп-прокси:3128")}, {kOverride, Value::sz("*.local")}};
    }
    // Runs the whole cycle on the session user's hive: read, record, apply, decode, restore.
    // Missing values, strings kept while the proxy is off and names outside ASCII must all survive
    // it.
    void applyThenRestoreGivesBackEarlierValues()
    {
        QFETCH(Values, before);
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), before));
        // Different values in the process owner's hive would show up in the comparison below if
        // applying went to the wrong place.
        const Values ownerBefore{{kEnable, Value::dword(0)}, {kServer, Value::sz("other:1")}};
        QVERIFY(writeValues(ownerHive(), ownerBefore));

        PerSessionMap<SystemProxySnapshot> snapshots = WindowsSystemProxy::readCurrentPerSession();
        const QString record = WindowsSystemProxy::encodeRestoreBlob(10809, snapshots);
        // The snapshots are passed by pointer because applying corrects them when it falls back to
        // another hive. Here the first choice is writable, so the record made beforehand must stay
        // valid word for word.
        const PerSessionMap<bool> applied = WindowsSystemProxy::applyPerSession(10809, &snapshots);
        QVERIFY(applied == PerSessionMap<bool>({{m_sid, true}}));
        QCOMPARE(WindowsSystemProxy::encodeRestoreBlob(10809, snapshots), record); // the record already fits

        // Starts from the earlier values, so the AutoDetect entry of one row has to come through
        // the apply untouched.
        Values expected = before;
        expected[kEnable] = Value::dword(1);
        expected[kServer] = Value::sz("127.0.0.1:10809");
        expected[kOverride] = Value::sz("localhost;127.*;<local>");
        QCOMPARE(describe(readValues(userHive(m_sid))), describe(expected));
        QCOMPARE(describe(readValues(ownerHive())), describe(ownerBefore)); // not the elevated process's own hive
        QVERIFY(WindowsSystemProxy::isPointingAt(10809));
        QVERIFY(!WindowsSystemProxy::isPointingAt(10808));

        const auto decoded = WindowsSystemProxy::decodeRestoreBlob(record);
        QVERIFY(decoded);
        // Restores from the decoded text and not from the snapshots still in memory, as a later
        // process would have to.
        QVERIFY(WindowsSystemProxy::restorePerSession(decoded->snapshots) == PerSessionMap<bool>({{m_sid, true}}));
        Values restored = before;
        if (!restored.count(kEnable)) restored[kEnable] = Value::dword(0); // ProxyEnable is always written back
        QCOMPARE(describe(readValues(userHive(m_sid))), describe(restored));
        QVERIFY(!WindowsSystemProxy::isPointingAt(10809));
        // WinINet heard of both writes.
        QCOMPARE(standin::wininetCalls(), (QStringList{"39", "37", "39", "37"}));
    }

    void restoreWritesStringsAsPlainText()
    {
        // Session 0 has no interactive user, so reading and writing both go to the process owner's
        // hive.
        QVERIFY(standin::writeSessionFacts(parseJson(QStringLiteral("{\"sessionId\":0}"))));
        QVERIFY(writeValues(ownerHive(), {{kEnable, Value::qword(1)}, {kServer, Value::expandSz("%PROXY%:80")}}));
        const auto snapshots = WindowsSystemProxy::readCurrentPerSession();
        QVERIFY(WindowsSystemProxy::applyPerSession(1080) == PerSessionMap<bool>({{kProcessOwnerKey, true}}));
        QVERIFY(WindowsSystemProxy::restorePerSession(snapshots) == PerSessionMap<bool>({{kProcessOwnerKey, true}}));
        // A snapshot holds a flag and texts but no registry types. The qword therefore comes back
        // as a dword and the expand_sz as an sz, with %PROXY% left unexpanded.
        QCOMPARE(describe(readValues(ownerHive())),
                 describe({{kEnable, Value::dword(1)}, {kServer, Value::sz("%PROXY%:80")}}));
    }

    void isPointingAtOnlyTheExactAddress_data()
    {
        QTest::addColumn<Value>("enable");
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("pointing");
        QTest::newRow("exact") << Value::dword(1) << "127.0.0.1:10809" << true;
        QTest::newRow("qword on") << Value::qword(1) << "127.0.0.1:10809" << true;
        QTest::newRow("off") << Value::dword(0) << "127.0.0.1:10809" << false;
        QTest::newRow("host name") << Value::dword(1) << "localhost:10809" << false;
        QTest::newRow("per-protocol") << Value::dword(1) << "http=127.0.0.1:10809;https=127.0.0.1:10809" << false;
        QTest::newRow("scheme") << Value::dword(1) << "http://127.0.0.1:10809" << false;
        QTest::newRow("longer port") << Value::dword(1) << "127.0.0.1:108090" << false;
    }
    void isPointingAtOnlyTheExactAddress()
    {
        QFETCH(Value, enable);
        QFETCH(QString, server);
        QFETCH(bool, pointing);
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), {{kEnable, enable}, {kServer, Value::sz(server)}}));
        QCOMPARE(WindowsSystemProxy::isPointingAt(10809), pointing);
    }

    void forceDisableLeavesTheStrings()
    {
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), {}));
        QVERIFY(writeValues(ownerHive(), {}));
        WindowsSystemProxy::applyPerSession(10809);
        QVERIFY(WindowsSystemProxy::isPointingAt(10809));
        // Called without a port, this switches ProxyEnable off and leaves the strings alone. The
        // third key begins like a SID but contains a backslash, which would turn it into a path to
        // some other key.
        const auto result = WindowsSystemProxy::forceDisablePerSession({m_sid, kProcessOwnerKey, QStringLiteral("S-1-5\\x")});
        // Refused keys stay in the result, in the order given, so a caller can see which ones
        // failed.
        QCOMPARE(result.keys(), (QStringList{m_sid, kProcessOwnerKey, QStringLiteral("S-1-5\\x")}));
        QVERIFY(*result.find(m_sid) && *result.find(kProcessOwnerKey));
        QVERIFY(!*result.find(QStringLiteral("S-1-5\\x"))); // not a SID: no key of another hive is touched
        QVERIFY(!WindowsSystemProxy::isPointingAt(10809));
        const Values now = readValues(userHive(m_sid));
        QCOMPARE(now.at(kEnable), Value::dword(0));
        QCOMPARE(now.at(kServer), Value::sz("127.0.0.1:10809"));
    }

    // Some programs use ProxyServer whatever ProxyEnable says: the safety net removes ours.
    void forceDisableWithThePortRemovesOurServerOnly_data()
    {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("removed");
        QTest::newRow("ours") << "127.0.0.1:10809" << true;
        QTest::newRow("another port") << "127.0.0.1:10808" << false;
        QTest::newRow("the user's") << "corp:8080" << false;
    }
    void forceDisableWithThePortRemovesOurServerOnly()
    {
        QFETCH(QString, server);
        QFETCH(bool, removed);
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), {{kEnable, Value::dword(1)}, {kServer, Value::sz(server)}}));
        QVERIFY(WindowsSystemProxy::forceDisablePerSession({m_sid}, 10809) == PerSessionMap<bool>({{m_sid, true}}));
        Values expected{{kEnable, Value::dword(0)}};
        // A removed server has no entry in the expected map, so a leftover empty string would fail
        // the comparison.
        if (!removed) expected[kServer] = Value::sz(server);
        QCOMPARE(describe(readValues(userHive(m_sid))), describe(expected));
    }

    // WinINet prefers a configuration script to the server: applying sets it aside and
    // restoring puts it back; a restore whose snapshot has none leaves the current one.
    void scriptIsClearedAndPutBack()
    {
        const QString pac = QStringLiteral("AutoConfigURL");
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), {{kEnable, Value::dword(0)}, {pac, Value::sz("http://wpad/p.pac")}}));
        const auto snapshots = WindowsSystemProxy::readCurrentPerSession();
        QCOMPARE(snapshots.find(m_sid)->autoConfigUrl.value_or(QString()), QStringLiteral("http://wpad/p.pac"));
        const QString record = WindowsSystemProxy::encodeRestoreBlob(10809, snapshots);
        QVERIFY(record.contains(QLatin1String("\"autoConfigUrl\":\"http://wpad/p.pac\"")));
        QVERIFY(WindowsSystemProxy::applyPerSession(10809) == PerSessionMap<bool>({{m_sid, true}}));
        Key key;
        // The same open handle serves the later queries, which see the deletion by the apply and
        // the value put back by the restore.
        QCOMPARE(Key::open(Root::Users, userHive(m_sid).path, access::Read, key), status::Success);
        Value v;
        // The script has to be gone, not merely empty, while the local proxy is set.
        QCOMPARE(key.query(pac, v), status::FileNotFound);
        QVERIFY(WindowsSystemProxy::restorePerSession(WindowsSystemProxy::decodeRestoreBlob(record)->snapshots)
                == PerSessionMap<bool>({{m_sid, true}}));
        QCOMPARE(key.query(pac, v), status::Success);
        QCOMPARE(v, Value::sz("http://wpad/p.pac"));
        // An older record knows no script: one set since stays.
        QVERIFY(writeValues(userHive(m_sid), {{pac, Value::sz("http://new/p.pac")}}));
        // The script differs here from the server and override strings, which a restore deletes
        // when the snapshot lacks them. A snapshot without a script may come from a record that
        // could not hold one, so deleting would lose a setting the record knows nothing of.
        QVERIFY(WindowsSystemProxy::restorePerSession({{m_sid, SystemProxySnapshot{}}}) == PerSessionMap<bool>({{m_sid, true}}));
        QCOMPARE(key.query(pac, v), status::Success);
        QCOMPARE(v, Value::sz("http://new/p.pac"));
    }

    void recordNamesItsOwner()
    {
        // The owner is optional: the records in encodeRestoreBlob() are made without one and have
        // no such member.
        const QString text = WindowsSystemProxy::encodeRestoreBlob(1080, {{kProcessOwnerKey, {}}}, SystemProxyRecordOwner{4242, 987654321});
        QCOMPARE(text, QStringLiteral("{\"snapshots\":{\"__process_owner__\":{\"enabled\":false}},\"port\":1080,"
                                      "\"owner\":{\"pid\":4242,\"started\":987654321}}"));
        QCOMPARE(WindowsSystemProxy::decodeRestoreBlob(text)->owner, std::optional(SystemProxyRecordOwner{4242, 987654321}));
        // Records of older versions have none; a malformed owner counts as none.
        QVERIFY(!WindowsSystemProxy::decodeRestoreBlob(QStringLiteral("{\"port\":1}"))->owner);
        // The process id is a text here, so the owner is dropped as a whole, but the record around
        // it still decodes.
        QVERIFY(!WindowsSystemProxy::decodeRestoreBlob(QStringLiteral("{\"port\":1,\"owner\":{\"pid\":\"1\",\"started\":2}}"))->owner);
    }

    void restoreDeletesStringsThatWereMissing()
    {
        QVERIFY(standin::writeSessionFacts(parseJson(QStringLiteral("{\"sessionId\":0}"))));
        QVERIFY(writeValues(ownerHive(), {{kEnable, Value::dword(1)}, {kServer, Value::sz("127.0.0.1:1")},
                                          {kOverride, Value::sz("<local>")}}));
        // A default snapshot is off and has no strings. Restoring it must delete the server and
        // override, since empty strings left behind would not match the state before.
        const PerSessionMap<SystemProxySnapshot> off{{kProcessOwnerKey, SystemProxySnapshot{}}};
        QVERIFY(WindowsSystemProxy::restorePerSession(off) == PerSessionMap<bool>({{kProcessOwnerKey, true}}));
        QCOMPARE(describe(readValues(ownerHive())), describe({{kEnable, Value::dword(0)}}));
        // Already absent: still fine.
        QVERIFY(WindowsSystemProxy::restorePerSession(off) == PerSessionMap<bool>({{kProcessOwnerKey, true}}));
    }

    // Keys that do not look like a SID are taken to mean the process owner's hive. Two such keys
    // name the same place, so the first one wins: a:1 stays and b:2 is not written, although both
    // report success. A key that begins like a SID but contains backslashes is refused and does
    // not fall through to the owner's hive.
    void restoreKeysOtherThanSids()
    {
        QVERIFY(writeValues(ownerHive(), {}));
        const SystemProxySnapshot first{true, QStringLiteral("a:1"), std::nullopt};
        const SystemProxySnapshot second{false, QStringLiteral("b:2"), std::nullopt};
        const auto result = WindowsSystemProxy::restorePerSession(
            {{QStringLiteral("legacy"), first}, {QStringLiteral("other"), second}, {QStringLiteral("S-1-5-21\\..\\x"), second}});
        QCOMPARE(result.keys(), (QStringList{"legacy", "other", "S-1-5-21\\..\\x"}));
        QVERIFY(*result.find("legacy") && *result.find("other"));
        QVERIFY(!*result.find("S-1-5-21\\..\\x"));
        QCOMPARE(describe(readValues(ownerHive())), describe({{kEnable, Value::dword(1)}, {kServer, Value::sz("a:1")}}));
    }

    void failedWritesAreReportedAndNotBroadcast()
    {
        QVERIFY(standin::writeSessionFacts(parseJson(QStringLiteral("{\"sessionId\":0}"))));
        // The key is gone and is never created.
        QCOMPARE(Key::deleteTree(Root::CurrentUser, kSettings), status::Success);
        // The failure is reported under the owner's key in the result map, with no exception and
        // no empty map.
        QVERIFY(WindowsSystemProxy::applyPerSession(10809) == PerSessionMap<bool>({{kProcessOwnerKey, false}}));
        QVERIFY(WindowsSystemProxy::restorePerSession({{kProcessOwnerKey, {}}}) == PerSessionMap<bool>({{kProcessOwnerKey, false}}));
        QVERIFY(WindowsSystemProxy::forceDisablePerSession({kProcessOwnerKey}) == PerSessionMap<bool>({{kProcessOwnerKey, false}}));
        Key key;
        QCOMPARE(Key::open(Root::CurrentUser, kSettings, access::Read, key), status::FileNotFound);
        // Nothing was written, so other programs must not be told to reload their settings.
        QVERIFY(standin::wininetCalls().isEmpty());
    }

    // Denies rights that setting values does not need. Were the key opened with full access, the
    // open would fail here and the write would end up in the process owner's hive or nowhere.
    void setValueAccessIsEnough()
    {
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), {}));
        QVERIFY(standin::setKeyDenied(Root::Users, userHive(m_sid).path,
                                      access::WriteDac | access::WriteOwner | access::Delete | access::CreateSubKey));
        QVERIFY(WindowsSystemProxy::applyPerSession(10809) == PerSessionMap<bool>({{m_sid, true}}));
        QVERIFY(WindowsSystemProxy::restorePerSession({{m_sid, {}}}) == PerSessionMap<bool>({{m_sid, true}}));
    }

    // Two ways for the session user's hive to be out of reach. In the first row reading already
    // falls back to the owner; in the second reading works and only writing fails, so the hive
    // changes between the two steps.
    void fallbackRecordsTheHiveReallyWritten_data()
    {
        QTest::addColumn<bool>("hiveLoaded");
        QTest::newRow("user hive not loaded") << false;
        QTest::newRow("user key not writable") << true;
    }
    void fallbackRecordsTheHiveReallyWritten()
    {
        QFETCH(bool, hiveLoaded);
        const Values userBefore{{kEnable, Value::dword(0)}, {kServer, Value::sz("user:1")}};
        if (hiveLoaded) {
            QVERIFY(standin::loadUserHive(m_sid));
            QVERIFY(writeValues(userHive(m_sid), userBefore));
            // Only setting values is denied, so the snapshot is still read from this hive.
            QVERIFY(standin::setKeyDenied(Root::Users, userHive(m_sid).path, access::SetValue));
        }
        const Values ownerBefore{{kEnable, Value::dword(1)}, {kServer, Value::sz("corp:8080")}};
        QVERIFY(writeValues(ownerHive(), ownerBefore));

        PerSessionMap<SystemProxySnapshot> snapshots = WindowsSystemProxy::readCurrentPerSession();
        QCOMPARE(snapshots.keys(), QStringList{hiveLoaded ? m_sid : kProcessOwnerKey});
        QVERIFY(WindowsSystemProxy::applyPerSession(10809, &snapshots) == PerSessionMap<bool>({{kProcessOwnerKey, true}}));
        // The snapshot read from the user's hive must be replaced by the owner's earlier values.
        // With the old one kept, a restore would aim at a hive that was not changed and leave the
        // proxy in the one that was.
        QCOMPARE(snapshotsText(snapshots), QStringLiteral("{\"__process_owner__\":{\"enabled\":true,\"server\":\"corp:8080\"}}"));
        // The keys say which hive to look at. In the second row that is not the hive
        // readCurrentPerSession() reads first.
        QVERIFY(WindowsSystemProxy::isPointingAt(10809, snapshots.keys()));

        // The record, kept and read back, puts the written hive back.
        const auto record = WindowsSystemProxy::decodeRestoreBlob(WindowsSystemProxy::encodeRestoreBlob(10809, snapshots));
        QVERIFY(WindowsSystemProxy::restorePerSession(record->snapshots) == PerSessionMap<bool>({{kProcessOwnerKey, true}}));
        QCOMPARE(describe(readValues(ownerHive())), describe(ownerBefore));
        QVERIFY(!WindowsSystemProxy::isPointingAt(10809, record->snapshots.keys()));
        // The denied hive must keep its values through both the apply and the restore.
        if (hiveLoaded) QCOMPARE(describe(readValues(userHive(m_sid))), describe(userBefore));
    }

    void fallbackFailingEverywhere()
    {
        QCOMPARE(Key::deleteTree(Root::CurrentUser, kSettings), status::Success);
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), {}));
        QVERIFY(standin::setKeyDenied(Root::Users, userHive(m_sid).path, access::SetValue));
        PerSessionMap<SystemProxySnapshot> snapshots = WindowsSystemProxy::readCurrentPerSession();
        const auto before = snapshots;
        // With no hive to write, the failure is reported under the key that was read, and the
        // snapshots stay as they were because no other hive took their place.
        QVERIFY(WindowsSystemProxy::applyPerSession(10809, &snapshots) == PerSessionMap<bool>({{m_sid, false}}));
        QVERIFY(snapshots == before);
    }

    // A proxy left behind by a process that was killed is put back by a later one.
    void recordOutlivesAKilledProcess_data()
    {
        QTest::addColumn<bool>("userWritable");
        QTest::newRow("session user's hive") << true;
        QTest::newRow("fallback to the owner's hive") << false;
    }
    void recordOutlivesAKilledProcess()
    {
        QFETCH(bool, userWritable);
        // ProxyEnable is missing here on purpose; restoring writes it as 0, which the end of the
        // test takes into account.
        const Values userBefore{{kServer, Value::sz("user:1")}, {"AutoDetect", Value::dword(1)}};
        const Values ownerBefore{{kEnable, Value::dword(0)}, {kOverride, Value::sz("<local>")}};
        QVERIFY(standin::loadUserHive(m_sid));
        QVERIFY(writeValues(userHive(m_sid), userBefore));
        if (!userWritable) QVERIFY(standin::setKeyDenied(Root::Users, userHive(m_sid).path, access::SetValue));
        QVERIFY(writeValues(ownerHive(), ownerBefore));

        const QString recordFile = m_dir->filePath(QStringLiteral("record.json"));
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The root set by init() exists only in this process, so the child gets the same directory
        // through its environment and works on the same registry.
        env.insert(QStringLiteral("TREVALUNE_STANDIN_ROOT"), m_dir->path());
        child.setProcessEnvironment(env);
        // Starts this same executable; the constructor recognises the flag and runs applyAndWait()
        // with the port and file.
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--apply-and-wait"), QStringLiteral("10809"), recordFile});
        QVERIFY(child.waitForStarted(5000));
        QVERIFY(child.waitForReadyRead(15000));
        // The line arrives after the registry and the final record are written, so the kill below
        // cannot come too early.
        QCOMPARE(child.readLine().trimmed(), QByteArray("applied"));
        // Ends the child without a chance to clean up, so the record file is all that is left to
        // restore from.
        child.kill();
        QVERIFY(child.waitForFinished(5000));

        QFile f(recordFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const auto record = WindowsSystemProxy::decodeRestoreBlob(QString::fromUtf8(f.readAll()));
        QVERIFY(record);
        QCOMPARE(record->port, std::optional<int>(10809));
        // In the fallback row the child first recorded the user's hive and then rewrote the file,
        // so the key must be the owner's.
        QCOMPARE(record->snapshots.keys(), QStringList{userWritable ? m_sid : kProcessOwnerKey});
        QVERIFY(WindowsSystemProxy::isPointingAt(*record->port, record->snapshots.keys()));
        WindowsSystemProxy::restorePerSession(record->snapshots);
        QVERIFY(!WindowsSystemProxy::isPointingAt(*record->port, record->snapshots.keys()));

        Values userAfter = userBefore;
        // A restore writes ProxyEnable back even where it was missing. In the fallback row the
        // user's hive was not written at all, so there the value must still be absent.
        if (userWritable) userAfter[kEnable] = Value::dword(0);
        QCOMPARE(describe(readValues(userHive(m_sid))), describe(userAfter));
        QCOMPARE(describe(readValues(ownerHive())), describe(ownerBefore));
    }
};

QTEST_GUILESS_MAIN(SystemProxyTest)
#include "test_system_proxy.moc"
