#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "platform/linux/standin_control.h"
#include "platform/platform.h"
#include "platform/registry.h"

using namespace platform::registry;
namespace standin = platform::standin;

// QtTest data columns need a known metatype. The macro has to stand at global scope and before the
// first addColumn or QFETCH with the type.
Q_DECLARE_METATYPE(platform::registry::Value)
Q_DECLARE_METATYPE(platform::registry::Root)

namespace {
// Under Root::Users the first path component names the hive, so tests put this in front of kPath
// there; the other roots use kPath alone.
const QString kSid = QStringLiteral("S-1-5-21-11-22-33-1001");
const QString kPath = QStringLiteral("Software\\Trevalune\\Test");

// An unreadable file gives empty bytes, which then fails the comparison in the caller.
QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
}

class RegistryStandInTest : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> m_dir;

private slots:
    // Runs before each test function and data row, so keys, loaded hives and denied rights never
    // carry over from one to the next.
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        platform::setStandInRoot(m_dir->path());
    }
    void cleanup() { platform::setStandInRoot({}); }

    // The numbers are chosen to expose lossy storage: the dword has all 32 bits set, and the qword
    // is beyond 2^53, above which a double can no longer hold every integer. The expandable string
    // must come back with %ProgramFiles% unexpanded.
    void valuesKeepTypeAndDataAcrossOpens_data()
    {
        QTest::addColumn<Root>("root");
        QTest::addColumn<Value>("value");
        QTest::newRow("dword") << Root::CurrentUser << Value::dword(0xFFFFFFFFu);
        QTest::newRow("qword") << Root::LocalMachine << Value::qword(0x1122334455667788ull);
        QTest::newRow("sz cyrillic") << Root::Users << Value::sz(QStringLiteral("прокси 127.0.0.1:1080"));
        QTest::newRow("empty sz") << Root::CurrentUser << Value::sz(QString());
        QTest::newRow("expand_sz") << Root::LocalMachine << Value::expandSz(QStringLiteral("%ProgramFiles%\\Trevalune"));
        QTest::newRow("link") << Root::Users << Value::link(QStringLiteral("\\Registry\\Machine\\Software"));
    }
    void valuesKeepTypeAndDataAcrossOpens()
    {
        QFETCH(Root, root);
        QFETCH(Value, value);
        const QString path = root == Root::Users ? kSid + QLatin1Char('\\') + kPath : kPath;
        // Nothing can be created under Root::Users until the hive is loaded.
        if (root == Root::Users) QVERIFY(standin::loadUserHive(kSid));
        {
            // This handle is closed at the end of the scope, so the value read below comes through
            // a second, separate open.
            Key key;
            QCOMPARE(Key::create(root, path, access::SetValue, key), status::Success);
            QCOMPARE(key.set(QStringLiteral("Value"), value), status::Success);
        }
        Key key;
        QCOMPARE(Key::open(root, path, access::Read, key), status::Success);
        Value back;
        // Names are matched without regard to case.
        QCOMPARE(key.query(QStringLiteral("VALUE"), back), status::Success);
        // Compares type and data together, so a string that came back with another string type
        // would fail.
        QCOMPARE(back, value);
    }

    // Separates two failures: a Key that is not open answers InvalidHandle, while an open one
    // answers FileNotFound for a value it does not have.
    void missingKeysAndValues()
    {
        Key key;
        QCOMPARE(Key::open(Root::CurrentUser, kPath, access::Read, key), status::FileNotFound);
        QVERIFY(!key.isOpen());
        Value v;
        QCOMPARE(key.query(QStringLiteral("x"), v), status::InvalidHandle);

        QCOMPARE(Key::create(Root::CurrentUser, kPath, access::AllAccess, key), status::Success);
        QCOMPARE(key.query(QStringLiteral("x"), v), status::FileNotFound);
        QCOMPARE(key.remove(QStringLiteral("x")), status::FileNotFound);
        // The parents were created on the way.
        Key parent;
        QCOMPARE(Key::open(Root::CurrentUser, QStringLiteral("software\\TREVALUNE"), access::Read, parent), status::Success);

        QCOMPARE(key.set(QStringLiteral("x"), Value::dword(1)), status::Success);
        QCOMPARE(key.remove(QStringLiteral("X")), status::Success);
        QCOMPARE(key.query(QStringLiteral("x"), v), status::FileNotFound);

        QCOMPARE(Key::deleteTree(Root::CurrentUser, QStringLiteral("Software\\Trevalune")), status::Success);
        // A failed open also gives up the handle the Key held before, which is why the query on
        // the next line reports InvalidHandle.
        QCOMPARE(Key::open(Root::CurrentUser, kPath, access::Read, key), status::FileNotFound);
        QCOMPARE(key.query(QStringLiteral("x"), v), status::InvalidHandle);
        // Deleting the tree removes the named key and what lies below it, but leaves its parent.
        QCOMPARE(Key::open(Root::CurrentUser, QStringLiteral("Software"), access::Read, key), status::Success);
    }

    void handleRightsAreChecked()
    {
        Key writer;
        QCOMPARE(Key::create(Root::CurrentUser, kPath, access::SetValue, writer), status::Success);
        Value v;
        // The value does not exist yet, but the answer is AccessDenied and not FileNotFound: the
        // handle's rights are checked before the value is looked up.
        QCOMPARE(writer.query(QStringLiteral("x"), v), status::AccessDenied);
        QCOMPARE(writer.set(QStringLiteral("x"), Value::dword(7)), status::Success);

        Key reader;
        QCOMPARE(Key::open(Root::CurrentUser, kPath, access::Read, reader), status::Success);
        // Rights belong to the handle, not the key. The value can be written through writer at the
        // same time as reader is refused.
        QCOMPARE(reader.set(QStringLiteral("x"), Value::dword(8)), status::AccessDenied);
        QCOMPARE(reader.remove(QStringLiteral("x")), status::AccessDenied);
        QCOMPARE(reader.query(QStringLiteral("x"), v), status::Success);
        QCOMPARE(v, Value::dword(7));

        // 0x100000000 is one more than the largest 32-bit number, so it is refused instead of
        // being cut down to 0.
        QCOMPARE(writer.set(QStringLiteral("big"), Value{Type::Dword, 0x100000000ull, {}}), status::InvalidParameter);
    }

    // An open is refused as soon as one requested right is among the denied ones. AllAccess
    // includes the owner rights and fails when they are denied; SetValue shares no bit with them
    // and succeeds.
    void deniedKeysRefuseTheMarkedRights_data()
    {
        QTest::addColumn<quint32>("denied");
        QTest::addColumn<quint32>("requested");
        QTest::addColumn<long>("expected");
        QTest::newRow("write denied, write asked") << access::SetValue << access::SetValue << status::AccessDenied;
        QTest::newRow("write denied, read asked") << access::SetValue << access::Read << status::Success;
        QTest::newRow("owner rights denied, all asked") << (access::WriteDac | access::WriteOwner) << access::AllAccess
                                                        << status::AccessDenied;
        QTest::newRow("owner rights denied, set-value asked") << (access::WriteDac | access::WriteOwner)
                                                              << access::SetValue << status::Success;
        QTest::newRow("all denied, read asked") << access::AllAccess << access::Read << status::AccessDenied;
    }
    void deniedKeysRefuseTheMarkedRights()
    {
        QFETCH(quint32, denied);
        QFETCH(quint32, requested);
        QFETCH(long, expected);
        Key key;
        // The key is created before it is marked, since the marking applies to an existing key.
        QCOMPARE(Key::create(Root::LocalMachine, kPath, access::Read, key), status::Success);
        QVERIFY(standin::setKeyDenied(Root::LocalMachine, kPath, denied));
        QCOMPARE(Key::open(Root::LocalMachine, kPath, requested, key), expected);
        // The Key was still open from the create above, so a refused open must also leave it
        // closed.
        QCOMPARE(key.isOpen(), expected == status::Success);
        // Only that key is marked, not its parent.
        QCOMPARE(Key::open(Root::LocalMachine, QStringLiteral("Software\\Trevalune"), requested, key), status::Success);
    }

    void userHivesMustBeLoaded()
    {
        const QString path = kSid + QLatin1Char('\\') + kPath;
        Key key;
        QCOMPARE(Key::open(Root::Users, path, access::Read, key), status::FileNotFound);
        // Creating a key does not bring a missing hive into being: it is denied, whereas opening
        // the same path reports FileNotFound.
        QCOMPARE(Key::create(Root::Users, path, access::SetValue, key), status::AccessDenied);
        QVERIFY(standin::loadUserHive(kSid));
        QCOMPARE(Key::create(Root::Users, path, access::SetValue, key), status::Success);
        QVERIFY(standin::unloadUserHive(kSid));
        // The handle was valid when opened, but its hive has since been unloaded, so it reports a
        // deleted key and writes nothing.
        QCOMPARE(key.set(QStringLiteral("x"), Value::dword(1)), status::KeyDeleted);
        QCOMPARE(Key::open(Root::Users, path, access::Read, key), status::FileNotFound);
        // HKEY_CURRENT_USER is a hive of its own.
        QCOMPARE(Key::open(Root::CurrentUser, kPath, access::Read, key), status::FileNotFound);
    }

    // Two kinds of bad path: hive names that are empty, contain a slash or are "..", and key paths
    // with an empty component, whether in the middle or at the start.
    void badNamesAreRefused_data()
    {
        QTest::addColumn<Root>("root");
        QTest::addColumn<QString>("path");
        QTest::newRow("parent hive name") << Root::Users << QStringLiteral("..\\Software");
        QTest::newRow("slash in hive name") << Root::Users << QStringLiteral("S-1-5/../x\\Software");
        QTest::newRow("no hive") << Root::Users << QString();
        QTest::newRow("empty component") << Root::CurrentUser << QStringLiteral("Software\\\\Trevalune");
        QTest::newRow("leading backslash") << Root::CurrentUser << QStringLiteral("\\Software");
    }
    void badNamesAreRefused()
    {
        QFETCH(Root, root);
        QFETCH(QString, path);
        Key key;
        QCOMPARE(Key::create(root, path, access::SetValue, key), status::InvalidParameter);
        QCOMPARE(Key::open(root, path, access::Read, key), status::InvalidParameter);
        // Loading applies the same rule to the name, so a hive called ".." cannot be brought in
        // that way either.
        QVERIFY(!standin::loadUserHive(QStringLiteral("..")));
    }

    // Damaged JSON must be reported by set, open and create alike, and never be replaced by a
    // fresh hive. The final byte comparison shows that none of the three calls touched the file.
    void corruptHiveIsNeverOverwritten()
    {
        Key key;
        QCOMPARE(Key::create(Root::CurrentUser, kPath, access::SetValue, key), status::Success);
        const QString file = standin::hiveFile(Root::CurrentUser);
        {
            // The file is closed at the end of this scope, which flushes the broken text before
            // the registry calls read it.
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("{\"keys\": {broken");
        }
        // The handle was opened while the hive was still good, yet the damage is noticed, so the
        // file is read again for this call.
        QCOMPARE(key.set(QStringLiteral("x"), Value::dword(1)), status::BadDb);
        QCOMPARE(Key::open(Root::CurrentUser, kPath, access::Read, key), status::BadDb);
        QCOMPARE(Key::create(Root::CurrentUser, QStringLiteral("Other"), access::Read, key), status::BadDb);
        QCOMPARE(fileBytes(file), QByteArray("{\"keys\": {broken"));
    }

    void badValueDataReadsAsCorrupt()
    {
        Key key;
        QCOMPARE(Key::create(Root::CurrentUser, kPath, access::AllAccess, key), status::Success);
        QCOMPARE(key.set(QStringLiteral("x"), Value::sz(QStringLiteral("a"))), status::Success);
        const QString file = standin::hiveFile(Root::CurrentUser);
        QByteArray bytes = fileBytes(file);
        // Leaves the file valid JSON and changes just the stored type name to one that is not
        // accepted. It depends on types being stored as quoted names; if that format changed,
        // nothing would be replaced and the query would succeed.
        bytes.replace("\"REG_SZ\"", "\"REG_BINARY\"");
        {
            QFile f(file);
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(bytes);
        }
        Value v;
        // A single bad value is reported as a corrupt database, not as a missing value.
        QCOMPARE(key.query(QStringLiteral("x"), v), status::BadDb);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The .moc include below is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(RegistryStandInTest)
#include "test_registry_standin.moc"
