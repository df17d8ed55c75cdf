/*
 * Drives a sealed key-value store against real files: values live encrypted in one file and the
 * key that opens them in another beside it. The cases open one or more independent instances on
 * the same two paths, run their coroutines to the end with test::waitFor, and judge the outcome
 * through another instance or the raw bytes on disk. A second instance matters because a store
 * remembers the file as it last saw it, so only a new one proves what was persisted. Damage is
 * made by rewriting the files by hand, and one case kills a separate writer process while it is
 * writing.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include "wait_for.h"

#include "platform/sealed_file_store.h"
#include "storage/storage_service.h"
#include "core/json.h"

namespace {
// Counts how often the store asks for its key.
class CountingKeyProvider final : public StoreKeyProvider {
public:
    // The count is kept by reference because the store owns the provider and gives no access to
    // it; the counter must therefore outlive the store.
    CountingKeyProvider(QString path, int& calls) : m_inner(std::move(path)), m_calls(calls) {}
    QCoro::Task<QByteArray> key(const QString& preferredSource, QString* usedSource) override
    {
        // Counted before the inner provider is awaited, so a request that fails counts too.
        ++m_calls;
        const QByteArray key = co_await m_inner.key(preferredSource, usedSource);
        co_return key;
    }
    QString keyFilePath() const override { return m_inner.keyFilePath(); }

private:
    KeyFileProvider m_inner;
    int& m_calls;
};
}

class SecureStoreTest : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;
    // The "store" subdirectory does not exist when a case begins; the first write has to create
    // it.
    QString storePath() const { return m_dir.filePath("store/secure-store.json"); }
    QString keyPath() const { return m_dir.filePath("store/secure-store.key"); }
    // Instances from here share nothing but the two files, so they act like separate runs of the
    // program.
    std::unique_ptr<SealedFileStore> open() const
    {
        return std::make_unique<SealedFileStore>(storePath(), std::make_unique<KeyFileProvider>(keyPath()));
    }

private slots:
    void cleanup()
    {
        // Takes the store, the key and the ".damaged-N" copies together. It runs after each data
        // row as well; a copy left behind would shift the numbers the next row expects.
        QDir(QFileInfo(storePath()).absolutePath()).removeRecursively();
    }

    void roundTripAcrossInstances()
    {
        {
            auto store = open();
            // The Cyrillic tail shows that text beyond ASCII survives sealing and reading back.
            test::waitFor(store->write("auth_token", "secret-token-Привет"));
            test::waitFor(store->write("theme_mode", "dark"));
            test::waitFor(store->remove("theme_mode"));
            // Removing a name that was never stored must finish without an exception.
            test::waitFor(store->remove("never_there"));
        }
        // The writing instance is gone, so both the value and the key have to come from disk.
        auto again = open();
        QCOMPARE(*test::waitFor(again->read("auth_token")), QString("secret-token-Привет"));
        QVERIFY(!test::waitFor(again->read("theme_mode")).has_value());
        QCOMPARE(test::waitFor(again->keys()), QStringList{"auth_token"});
    }

    // Each store keeps the file as it last saw it, and reads it again once another writer
    // replaced it: nothing either of them wrote is lost or hidden.
    void anotherWritersValuesAreSeenAndKept()
    {
        auto first = open();
        auto second = open();
        test::waitFor(first->write("a", "one"));
        QCOMPARE(*test::waitFor(second->read("a")), QString("one"));
        test::waitFor(second->write("b", "two"));
        // The first store last saw a file holding only "a"; it finds "b" only by reading the file
        // again.
        QCOMPARE(*test::waitFor(first->read("b")), QString("two"));
        test::waitFor(first->write("c", "three"));
        // The second store last saw "a" and "b". The removal has to start from the current file,
        // or the "c" just written by the first store would vanish with "a".
        test::waitFor(second->remove("a"));
        QCOMPARE(test::waitFor(first->keys()), (QStringList{"b", "c"}));
        QCOMPARE(*test::waitFor(second->read("c")), QString("three"));
        // A file damaged behind the store's back is an error, not the old content.
        QFile f(storePath());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{not json");
        f.close();
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(first->read("b")));
    }

    // Every value is sealed with a fresh nonce, so a file written again never reads the same.
    void anUnchangedValueLeavesTheFileAlone()
    {
        auto store = open();
        test::waitFor(store->write("a", "one"));
        test::waitFor(store->write("b", "two"));
        const auto bytes = [this] {
            QFile f(storePath());
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray before = bytes();
        // Sealing "one" again would change the bytes through the new nonce, so equal bytes show
        // that nothing was written.
        test::waitFor(store->write("a", "one"));
        QCOMPARE(bytes(), before);
        test::waitFor(store->write("a", "uno"));
        QVERIFY(bytes() != before);
        QCOMPARE(*test::waitFor(open()->read("a")), QString("uno"));
    }

    // The key is asked for once per store, not on every access (a keyring may prompt).
    void keyIsAskedForOnce()
    {
        int calls = 0;
        // The counter is declared before the store and so is destroyed after the provider that
        // refers to it.
        SealedFileStore store(storePath(), std::make_unique<CountingKeyProvider>(keyPath(), calls));
        test::waitFor(store.write("a", "one"));
        test::waitFor(store.write("b", "two"));
        QCOMPARE(*test::waitFor(store.read("a")), QString("one"));
        QCOMPARE(*test::waitFor(store.read("b")), QString("two"));
        QCOMPARE(calls, 1);
    }

    void fileHoldsNoClearTextAndIsPrivate()
    {
        auto store = open();
        test::waitFor(store->write("auth_token", "very-secret-token-value"));
        QFile f(storePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray raw = f.readAll();
        QVERIFY(!raw.contains("very-secret-token-value"));
        // The file is JSON text, so a value merely encoded as base64 would slip past the plain
        // search above.
        QVERIFY(!raw.contains(QByteArray("very-secret-token-value").toBase64()));
        // For a file the process owns, Qt on Unix reports the same mode bits as Owner and as User;
        // read and write for the owner alone therefore show up as four flags.
        QCOMPARE(QFile::permissions(storePath()),
                 QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);
        QCOMPARE(QFile::permissions(keyPath()) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    }

    void valuesCannotBeSwappedBetweenKeys()
    {
        auto store = open();
        test::waitFor(store->write("a", "one"));
        test::waitFor(store->write("b", "two"));
        QFile f(storePath());
        QVERIFY(f.open(QIODevice::ReadOnly));
        Json doc = parseJson(f.readAll());
        f.close();
        // Both sealed values stay intact and belong to the right key; only their names change.
        // Reading can fail here only if a value is bound to the name it was stored under.
        std::swap(doc["values"]["a"], doc["values"]["b"]);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(jsonBytes(doc));
        f.close();
        auto again = open();
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(again->read("a")));
    }

    void damagedFileIsAnErrorAndIsNotOverwritten()
    {
        QDir().mkpath(QFileInfo(storePath()).absolutePath());
        QFile f(storePath());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("{not json");
        f.close();
        auto store = open();
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(store->read("x")));
        // A write must refuse too: treating the unreadable file as empty would replace whatever
        // could still be recovered from it.
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(store->write("x", "y")));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{not json"));
    }

    void healthyStoreIsNotSetAside()
    {
        auto store = open();
        // A missing store is not a damaged one: nothing is moved and the list is empty.
        QVERIFY(test::waitFor(store->setAsideIfDamaged()).isEmpty()); // no store yet
        test::waitFor(store->write("auth_token", "t"));
        auto again = open();
        QVERIFY(test::waitFor(again->setAsideIfDamaged()).isEmpty());
        QCOMPARE(*test::waitFor(again->read("auth_token")), QString("t"));
    }

    // A damaged store or key file is kept beside itself, byte for byte, and the store
    // starts empty and usable.
    void damagedStoreIsSetAsideAndStartsFresh_data()
    {
        // The text is "file:kind". The start picks the store or the key file, the end picks what
        // is done to its bytes.
        QTest::addColumn<QString>("damage");
        QTest::newRow("truncated store") << "store:truncate";
        QTest::newRow("empty store") << "store:empty";
        QTest::newRow("garbage store") << "store:garbage";
        QTest::newRow("empty key file") << "key:empty";
        QTest::newRow("garbage key file") << "key:garbage";
        QTest::newRow("another valid key") << "key:other";
        QTest::newRow("value swapped") << "store:swap";
    }
    void damagedStoreIsSetAsideAndStartsFresh()
    {
        QFETCH(QString, damage);
        {
            auto store = open();
            test::waitFor(store->write("auth_token", "secret"));
            test::waitFor(store->write("device_id", "d-1"));
        }
        const QString target = damage.startsWith("store") ? storePath() : keyPath();
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray bytes = f.readAll();
        f.close();
        // Chopping half of 200 bytes leaves the first 100. The garbage row gives its length, 12,
        // because its first byte is zero and would otherwise end the literal.
        if (damage.endsWith("truncate")) bytes.chop(bytes.size() / 2);
        else if (damage.endsWith("empty")) bytes.clear();
        else if (damage.endsWith("garbage")) bytes = QByteArray("\x00\xff garbage \x01", 12);
        else if (damage.endsWith("other")) bytes = QByteArray(32, 'k').toBase64();
        else if (damage.endsWith("swap")) {
            Json doc = parseJson(bytes);
            std::swap(doc["values"]["auth_token"], doc["values"]["device_id"]);
            bytes = jsonBytes(doc);
        }
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        f.close();
        // A set-aside copy from an earlier start is never overwritten.
        QFile earlier(storePath() + ".damaged-1");
        QVERIFY(earlier.open(QIODevice::WriteOnly));
        earlier.write("earlier");
        earlier.close();

        auto store = open();
        const QStringList moved = test::waitFor(store->setAsideIfDamaged());
        // Both files move, whichever was damaged, the store first. The store's copy gets 2 because
        // 1 was planted above; the key has no earlier copy and gets 1.
        QCOMPARE(moved, (QStringList{storePath() + ".damaged-2", keyPath() + ".damaged-1"}));
        QFile kept(target + (target == storePath() ? ".damaged-2" : ".damaged-1"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), bytes);
        QVERIFY(earlier.open(QIODevice::ReadOnly));
        QCOMPARE(earlier.readAll(), QByteArray("earlier"));

        // The old value reads as absent, not as an error, once the damaged pair is out of the way.
        QVERIFY(!test::waitFor(store->read("auth_token")).has_value());
        test::waitFor(store->write("device_id", "d-2"));
        auto again = open();
        QVERIFY(test::waitFor(again->setAsideIfDamaged()).isEmpty());
        QCOMPARE(*test::waitFor(again->read("device_id")), QString("d-2"));
    }

    void writerKilledMidWriteLosesNothingCommitted()
    {
        QProcess writer;
        writer.setProgram(QStringLiteral(TREVALUNE_TEST_BIN_DIR "/store_writer"));
        writer.setArguments({storePath(), keyPath()});
        writer.start();
        QVERIFY(writer.waitForStarted(5000));
        QMap<int, int> lastCommitted; // key index -> i
        int commits = 0;
        QByteArray pending;
        // Ends after 150 commits or 400 waits of up to 100 ms, about 40 seconds, so a stuck writer
        // cannot hang the case.
        for (int rounds = 0; rounds < 400 && commits < 150; ++rounds) {
            writer.waitForReadyRead(100);
            pending += writer.readAllStandardOutput();
            // Only whole lines are taken; a piece without its newline waits in pending for the
            // next read.
            while (pending.contains('\n')) {
                const int nl = pending.indexOf('\n');
                const QByteArray line = pending.left(nl);
                pending.remove(0, nl + 1);
                // Skips the ten characters of "committed ". From "committed 47" comes 47, kept
                // under 47 % 20 = 7, the index of key "k7".
                const int i = line.mid(10).toInt();
                lastCommitted[i % 20] = i;
                ++commits;
            }
        }
        writer.kill();
        writer.waitForFinished(5000);
        // Lines already in the pipe at the kill report finished commits too, so they raise what
        // the store must hold.
        pending += writer.readAllStandardOutput();
        for (const QByteArray& line : pending.split('\n')) {
            if (!line.startsWith("committed ")) continue;
            const int i = line.mid(10).toInt();
            lastCommitted[i % 20] = i;
        }
        QVERIFY2(commits >= 20, "the writer committed too little to judge");

        auto store = open();
        for (auto it = lastCommitted.cbegin(); it != lastCommitted.cend(); ++it) {
            const auto v = test::waitFor(store->read(QStringLiteral("k%1").arg(it.key())));
            QVERIFY(v.has_value());
            // Takes the second field between dashes. If 47 was the last commit reported for "k7",
            // the next write to that key is 67, so either number is accepted and an older one,
            // such as 27, is a loss.
            const int got = v->section('-', 1, 1).toInt();
            // The last committed value, or the one whose write was in flight at the kill.
            QVERIFY2(got == it.value() || got == it.value() + 20, qPrintable(*v));
        }
    }
};

QTEST_GUILESS_MAIN(SecureStoreTest)
#include "test_secure_store.moc"
