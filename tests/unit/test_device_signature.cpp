// Device key: RFC 6979 vectors with low s, DER and SPKI forms, the stored key, the
// signed headers (checked by openssl too) and the interceptor's fallback.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>
#include <botan/ber_dec.h>
#include <botan/ec_group.h>
#include <botan/ecdsa.h>
#include <botan/hex.h>
#include <botan/hmac_drbg.h>
#include <botan/mac.h>
#include <botan/pubkey.h>
#include <botan/system_rng.h>
#include <botan/x509_key.h>

#include "memory_secure_store.h"
#include "backend/device_signature.h"
#include "core/swallowed.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

// Botan takes a string as decimal unless it starts with 0x, so callers can pass bare hex digits.
// Without the prefix "80" would mean eighty, not 128.
Botan::BigInt big(const char* hexText) { return Botan::BigInt(std::string("0x") + hexText); }

// kD is a P-256 private scalar and kUx, kUy are the coordinates of its public point. Change them
// only together, because rfc6979Vectors signs with the scalar and verifies with the point.
const char* const kD = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
const char* const kUx = "60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6";
const char* const kUy = "7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";

// Takes a signature apart strictly. end_cons throws if the SEQUENCE holds more than r and s, and
// verify_end throws if bytes follow it, so surplus data fails the calling test.
std::pair<Botan::BigInt, Botan::BigInt> decodeDer(const QByteArray& der)
{
    Botan::BigInt r, s;
    Botan::BER_Decoder(reinterpret_cast<const uint8_t*>(der.constData()), size_t(der.size()))
        .start_cons(Botan::SEQUENCE)
        .decode(r)
        .decode(s)
        .end_cons()
        .verify_end();
    return {r, s};
}

// Keeps the device key in memory under one fixed name. Tests reach into the public store to plant
// a value, make the key fail or count log entries, so the name here must equal the one they use.
class KeyStore final : public DeviceKeyStore {
public:
    MemorySecureStore store;
    QCoro::Task<std::optional<QString>> read() override { return store.read(QStringLiteral("device_key_v1")); }
    QCoro::Task<> write(const QString& v) override { return store.write(QStringLiteral("device_key_v1"), v); }
    // Looks at the values directly, not through read(), because identityCreatesStoresAndRestores
    // counts the reads in the log. A missing entry gives nullopt, not an empty string.
    std::optional<QString> stored() const
    {
        return store.values.contains("device_key_v1") ? std::optional<QString>(store.values.value("device_key_v1")) : std::nullopt;
    }
};

// A deterministic source, so a test gets the same key every run.
std::unique_ptr<Botan::HMAC_DRBG> seededRng(uint8_t seedByte)
{
    auto rng = std::make_unique<Botan::HMAC_DRBG>(Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)"));
    // The generator has no other entropy source, so this seed alone fixes its output. 32 bytes are
    // 256 bits, the full strength of HMAC(SHA-256); with fewer, Botan would still count it as
    // unseeded.
    const std::vector<uint8_t> seed(32, seedByte);
    rng->initialize_with(seed.data(), seed.size());
    return rng;
}

// Verifies with Botan's own code, starting from the SPKI bytes. EMSA1(SHA-256) hashes inside the
// verifier, so callers pass the message itself and not its digest.
bool botanVerifies(const QByteArray& spki, const QByteArray& message, const QByteArray& derSig)
{
    Botan::DataSource_Memory src(reinterpret_cast<const uint8_t*>(spki.constData()), size_t(spki.size()));
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(src));
    Botan::PK_Verifier v(*key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
    return v.verify_message(reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()),
                            reinterpret_cast<const uint8_t*>(derSig.constData()), size_t(derSig.size()));
}

}

class TestDeviceSignature : public QObject {
    Q_OBJECT

private slots:
    void rfc6979Vectors_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("r");
        QTest::addColumn<QString>("s");
        // The RFC's s for this message lies above half the group order n. The value here is n
        // minus that s, which is just as valid with the same r.
        QTest::newRow("sample, s made low") << QByteArray("sample")
            << "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
            << "0834E36AD29A83BF2BC9385E491D6099C8FDF9D1ED67AA7EA5F51F93782857A9";
        QTest::newRow("test, s already low") << QByteArray("test")
            << "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
            << "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083";
    }
    void rfc6979Vectors()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, r);
        QFETCH(QString, s);
        const QByteArray der = DeviceSignature::sign(big(kD), message);
        const auto [gotR, gotS] = decodeDer(der);
        QCOMPARE(gotR, big(r.toLatin1().constData()));
        QCOMPARE(gotS, big(s.toLatin1().constData()));
        QCOMPARE(DeviceSignature::sign(big(kD), message), der); // deterministic
        QVERIFY(botanVerifies(DeviceSignature::spkiDer(big(kUx), big(kUy)), message, der));
    }

    // An s that was never lowered would fall in the upper half for about every second message, so
    // 64 messages would hardly pass by luck. The fixed seed keeps the key the same.
    void everySignatureHasLowS()
    {
        const Botan::BigInt half = DeviceSignature::order() >> 1;
        Botan::ECDSA_PrivateKey key(*seededRng(7), Botan::EC_Group("secp256r1"));
        for (int i = 0; i < 64; ++i) {
            const QByteArray der = DeviceSignature::sign(key, QByteArray::number(i));
            const auto [r, s] = decodeDer(der);
            QVERIFY2(s <= half, qPrintable(QString::number(i)));
            // 72 is the most a P-256 signature can take: a 2-byte header and two INTEGERs of 35
            // bytes (tag, length, 0x00, 32 value bytes). A low s has its top bit clear and needs
            // no 0x00, so 71 is the real maximum here.
            QVERIFY(der.size() <= 72);
            // Canonical DER: re-encoding gives the same bytes.
            QCOMPARE(DeviceSignature::derSignature(r, s), der);
        }
    }

    void derEncoding_data()
    {
        QTest::addColumn<QString>("r");
        QTest::addColumn<QString>("s");
        QTest::addColumn<QByteArray>("der");
        QTest::newRow("small numbers") << "01" << "7F" << QByteArray::fromHex("300602010102017f");
        // DER INTEGERs are signed, so 80 alone would mean -128. r becomes 02 02 00 80 and s
        // becomes 02 03 00 ff 01; 4 + 5 bytes give the outer length 09. fromHex skips the space.
        QTest::newRow("top bit set gets a 0x00") << "80" << "FF01" << QByteArray::fromHex("3009020200800203 00ff01");
        // 64 hex digits make 32 bytes with 0x81 on top. The 0x00 raises the INTEGER length to
        // 0x21, and the SEQUENCE holds 35 + 3 = 38 bytes, or 0x26.
        const QString high = QStringLiteral("8") + QString(63, QLatin1Char('1'));
        QTest::newRow("32-byte r with top bit") << high << "01"
            << QByteArray::fromHex(("3026022100" + high + "020101").toLatin1());
    }
    void derEncoding()
    {
        QFETCH(QString, r);
        QFETCH(QString, s);
        QFETCH(QByteArray, der);
        QCOMPARE(DeviceSignature::derSignature(big(r.toLatin1().constData()), big(s.toLatin1().constData())).toHex(),
                 der.toHex());
    }

    void spkiAndDeviceId()
    {
        Botan::ECDSA_PrivateKey key(*seededRng(3), Botan::EC_Group("secp256r1"));
        const QByteArray der = DeviceSignature::spkiDer(key.public_point().get_affine_x(), key.public_point().get_affine_y());
        const std::vector<uint8_t> botanDer = key.subject_public_key();
        QCOMPARE(der, QByteArray(reinterpret_cast<const char*>(botanDer.data()), qsizetype(botanDer.size())));
        // 26 bytes of headers and algorithm identifiers, the 0x04 of an uncompressed point, then
        // 32 bytes each for x and y. That is why x starts at offset 27 below.
        QCOMPARE(der.size(), 91);

        // A 31-byte x is padded with one zero byte in front.
        const Botan::BigInt shortX = big("11223344556677889900112233445566778899001122334455667788990011");
        const QByteArray padded = DeviceSignature::spkiDer(shortX, big(kUy));
        QCOMPARE(padded.size(), 91);
        QCOMPARE(padded.mid(27, 1), QByteArray(1, '\0'));
        QCOMPARE(padded.mid(28, 31).toHex(), QByteArray("11223344556677889900112233445566778899001122334455667788990011"));

        // The id is the first 16 bytes of SHA-256 over the DER.
        const QString id = DeviceSignature::deviceIdFromDer(QByteArray("abc"));
        // The first half of the well-known SHA-256 digest of "abc", in lower-case hex. The input
        // is not DER, so the function must hash the bytes as given, without parsing them.
        QCOMPARE(id, QStringLiteral("ba7816bf8f01cfea414140de5dae2223"));
    }

    void signingPath_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("path");
        QTest::newRow("query dropped") << "https://h.example/api/sub/x?mode=auto&t=1" << "/api/sub/x";
        QTest::newRow("fragment dropped") << "https://h.example/a/b#frag" << "/a/b";
        QTest::newRow("empty path") << "https://h.example" << "/";
        QTest::newRow("empty path with query") << "https://h.example?x=1" << "/";
        // The escapes must survive as written. Decoding %20 or %D0%B4 would sign other bytes than
        // the ones that stand in the URL.
        QTest::newRow("percent-encoded kept") << "https://h.example/a%20b/%D0%B4" << "/a%20b/%D0%B4";
        // Text that does not parse as a URL comes back whole, so there is still a string to sign
        // and no exception.
        QTest::newRow("not a URI") << "https://[bad" << "https://[bad";
    }
    void signingPath()
    {
        QFETCH(QString, url);
        QFETCH(QString, path);
        QCOMPARE(DeviceSignature::signingPath(url), path);
    }

    void signedStringLayout()
    {
        // The four fields are joined by line feeds, with none at the end. The signature covers
        // these exact bytes, so another order or separator would invalidate it.
        QCOMPARE(DeviceSignature::signedString(QStringLiteral("abc"), 1700000000, QStringLiteral("0123456789abcdef"),
                                               QStringLiteral("/p")),
                 QStringLiteral("abc\n1700000000\n0123456789abcdef\n/p"));
    }

    void identityCreatesStoresAndRestores()
    {
        KeyStore keys;
        auto rng = seededRng(1);
        DeviceSignature sig(keys, Clock::system(), rng.get());
        const DeviceIdentity id = test::waitFor(sig.identity());
        QCOMPARE(id.deviceId.size(), 32);
        QCOMPARE(id.der.size(), 91);
        QCOMPARE(id.pubkeyBase64.size(), 124);
        QCOMPARE(id.deviceId, DeviceSignature::deviceIdFromDer(id.der));
        QVERIFY(keys.stored().has_value());
        const Json stored = parseJson(*keys.stored());
        QCOMPARE(QStringList({"d", "x", "y"}).join(','),
                 QString::fromStdString(stored.begin().key() + "," + std::next(stored.begin()).key() + "," +
                                        std::next(stored.begin(), 2).key()));
        // Numbers are stored in lower-case hex without padding: a0 passes, 0a and A0 do not. A
        // scalar whose top digit is zero is therefore stored with fewer than 64 digits.
        static const QRegularExpression hexNoZero(QStringLiteral("^[1-9a-f][0-9a-f]*$"));
        for (const char* k : {"d", "x", "y"})
            QVERIFY2(hexNoZero.match(QString::fromStdString(stored[k].get<std::string>())).hasMatch(), k);

        // Cached: no second read.
        const int reads = int(keys.store.log.count(QStringLiteral("read device_key_v1")));
        QCOMPARE(test::waitFor(sig.identity()).deviceId, id.deviceId);
        QCOMPARE(int(keys.store.log.count(QStringLiteral("read device_key_v1"))), reads);

        // A new process restores the same identity and signs with the same key.
        DeviceSignature again(keys);
        // The second object starts without a cached identity and shares only the store, so an
        // equal DER means the key came from the stored text. Restoring must not write it back.
        QCOMPARE(test::waitFor(again.identity()).der, id.der);
        QCOMPARE(int(keys.store.log.count(QStringLiteral("write device_key_v1"))), 1);
    }

    void restoreFromKnownKey()
    {
        KeyStore keys;
        // Planted straight into the values, not through write(), so the log starts without a
        // write. The zero count below then shows that a usable key is left alone.
        keys.store.values.insert("device_key_v1", DeviceSignature::keyText(big(kD), big(kUx), big(kUy)));
        DeviceSignature sig(keys);
        const DeviceIdentity id = test::waitFor(sig.identity());
        QCOMPARE(id.der, DeviceSignature::spkiDer(big(kUx), big(kUy)));
        QCOMPARE(keys.store.log.count(QStringLiteral("write device_key_v1")), 0);
        QVERIFY(keys.stored()->startsWith(QStringLiteral("{\"d\":\"c9afa9d8")));
    }

    void unusableStoredKeyIsReplaced_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not JSON") << "garbage";
        QTest::newRow("not an object") << "[1,2,3]";
        QTest::newRow("member missing") << "{\"d\":\"1\",\"x\":\"2\"}";
        QTest::newRow("not hexadecimal") << "{\"d\":\"xyz\",\"x\":\"2\",\"y\":\"3\"}";
        QTest::newRow("zero scalar") << "{\"d\":\"0\",\"x\":\"2\",\"y\":\"3\"}";
        // d equals the group order n, the first value that is too large, since a private scalar
        // lies between 1 and n - 1. The row above tests the lower end.
        QTest::newRow("scalar not below n")
            << "{\"d\":\"ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551\",\"x\":\"2\",\"y\":\"3\"}";
    }
    void unusableStoredKeyIsReplaced()
    {
        QFETCH(QString, stored);
        KeyStore keys;
        keys.store.values.insert("device_key_v1", stored);
        DeviceSignature sig(keys);
        const DeviceIdentity id = test::waitFor(sig.identity());
        // The bad text must be overwritten, not just ignored. If the new key lived only in memory,
        // the second object below would come up with a different id.
        QVERIFY(*keys.stored() != stored);
        DeviceSignature again(keys);
        QCOMPARE(test::waitFor(again.identity()).deviceId, id.deviceId);
        // The new key signs what its identity names.
        const HttpHeaders h = test::waitFor(sig.headers(QStringLiteral("https://h.example/x")));
        const QString text = DeviceSignature::signedString(id.deviceId, h.value("X-Device-Ts").toLongLong(),
                                                           h.value("X-Device-Nonce"), QStringLiteral("/x"));
        QVERIFY(botanVerifies(id.der, text.toUtf8(), QByteArray::fromBase64(h.value("X-Device-Sig").toLatin1())));
    }

    // A store error differs from an unusable key: identity() has to pass StoreError on. Making a
    // new key instead would change the device's id after a single failed read.
    void storeFailurePropagates()
    {
        KeyStore keys;
        keys.store.failingKeys.insert("device_key_v1");
        DeviceSignature sig(keys);
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(sig.identity()));
    }

    void signedHeaders()
    {
        KeyStore keys;
        // Set 999 ms past the second, so that the header must show 1800000123, cut off and not
        // rounded up to 1800000124.
        VirtualClock clock(QDateTime::fromSecsSinceEpoch(1800000123, Qt::UTC).addMSecs(999));
        DeviceSignature sig(keys, clock);
        const DeviceIdentity id = test::waitFor(sig.identity());
        const HttpHeaders h = test::waitFor(sig.headers(QStringLiteral("https://h.example/api/sub/abc?mode=smart")));
        QStringList names;
        for (const auto& e : h.entries()) names << QString::fromLatin1(e.first);
        QCOMPARE(names, QStringList({"X-Device-Id", "X-Device-Ts", "X-Device-Nonce", "X-Device-Sig"}));
        QCOMPARE(h.value("X-Device-Id"), id.deviceId);
        QCOMPARE(h.value("X-Device-Ts"), QStringLiteral("1800000123"));
        static const QRegularExpression nonce(QStringLiteral("^[0-9a-f]{16}$"));
        QVERIFY(nonce.match(h.value("X-Device-Nonce")).hasMatch());
        const QString text = DeviceSignature::signedString(id.deviceId, 1800000123, h.value("X-Device-Nonce"),
                                                           QStringLiteral("/api/sub/abc"));
        const QByteArray der = QByteArray::fromBase64(h.value("X-Device-Sig").toLatin1());
        QVERIFY(botanVerifies(id.der, text.toUtf8(), der));
        // Fresh nonces: a second set differs.
        const HttpHeaders h2 = test::waitFor(sig.headers(QStringLiteral("https://h.example/api/sub/abc")));
        QVERIFY(h2.value("X-Device-Nonce") != h.value("X-Device-Nonce"));
    }

    void opensslVerifiesTheSignature()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty()) QSKIP("openssl is not installed");
        KeyStore keys;
        DeviceSignature sig(keys);
        const DeviceIdentity id = test::waitFor(sig.identity());
        const HttpHeaders h = test::waitFor(sig.headers(QStringLiteral("https://h.example/api/sub/%D0%B4?x=1")));
        const QByteArray msg = DeviceSignature::signedString(id.deviceId, h.value("X-Device-Ts").toLongLong(),
                                                             h.value("X-Device-Nonce"), QStringLiteral("/api/sub/%D0%B4"))
                                   .toUtf8();
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file closes when f goes out of scope, so its data is written out before openssl
        // starts. QVERIFY returns from the lambda only: a failed open is recorded, but the test
        // goes on.
        const auto write = [&](const QString& name, const QByteArray& data) {
            QFile f(dir.filePath(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(data);
        };
        QByteArray pem = "-----BEGIN PUBLIC KEY-----\n";
        const QByteArray b64 = id.pubkeyBase64.toLatin1();
        for (qsizetype i = 0; i < b64.size(); i += 64) pem += b64.mid(i, 64) + '\n';
        pem += "-----END PUBLIC KEY-----\n";
        write(QStringLiteral("pub.pem"), pem);
        write(QStringLiteral("sig.der"), QByteArray::fromBase64(h.value("X-Device-Sig").toLatin1()));
        write(QStringLiteral("msg"), msg);
        write(QStringLiteral("other"), msg + "x");

        const auto verify = [&](const QString& file) {
            QProcess p;
            p.setWorkingDirectory(dir.path());
            p.start(openssl, {"dgst", "-sha256", "-verify", "pub.pem", "-signature", "sig.der", file});
            // Also false when the program cannot start. The kill is followed by a wait so that p
            // is not destroyed while the process still runs. Both cases return -1.
            if (!p.waitForFinished(20000)) {
                p.kill();
                p.waitForFinished(2000);
                return -1;
            }
            return p.exitCode();
        };
        // openssl dgst exits with 0 when the signature verifies. The second call checks a message
        // one byte longer, which shows that the 0 depends on the content.
        QCOMPARE(verify(QStringLiteral("msg")), 0);
        QVERIFY(verify(QStringLiteral("other")) != 0);
    }

    void interceptorSignsFullUrlAndFallsBack()
    {
        KeyStore keys;
        DeviceSignature sig(keys);
        DeviceSignatureInterceptor interceptor(sig);
        HttpRequest request;
        request.url = QUrl(QStringLiteral("https://h.example/api/sub/k?mode=auto"));
        // An old value the interceptor has to replace. Adding a second X-Device-Id beside it would
        // make the header count 5 instead of 4.
        request.headers.set("X-Device-Id", QByteArrayLiteral("stale"));
        test::waitFor(interceptor.onRequest(request));
        const DeviceIdentity id = test::waitFor(sig.identity());
        QCOMPARE(request.headers.value("X-Device-Id"), id.deviceId);
        QCOMPARE(request.headers.size(), 4);
        const QString text = DeviceSignature::signedString(id.deviceId, request.headers.value("X-Device-Ts").toLongLong(),
                                                           request.headers.value("X-Device-Nonce"), QStringLiteral("/api/sub/k"));
        QVERIFY(botanVerifies(id.der, text.toUtf8(), QByteArray::fromBase64(request.headers.value("X-Device-Sig").toLatin1())));

        // A key-store failure: the request goes out unsigned, the error is logged.
        KeyStore broken;
        broken.store.failingKeys.insert("device_key_v1");
        DeviceSignature failing(broken);
        DeviceSignatureInterceptor fallback(failing);
        QStringList lines;
        // The sink holds lines by reference, so it must be reset before lines goes out of scope.
        // Otherwise a later swallowed error would write into a dead list.
        setSwallowedSink([&lines](const QString& line) { lines << line; });
        HttpRequest plain;
        plain.url = QUrl(QStringLiteral("https://h.example/api/sub/k"));
        test::waitFor(fallback.onRequest(plain));
        setSwallowedSink(nullptr);
        QVERIFY(plain.headers.isEmpty());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().contains(QStringLiteral("подпись запроса устройства")));
    }
};

QTEST_GUILESS_MAIN(TestDeviceSignature)
#include "test_device_signature.moc"
