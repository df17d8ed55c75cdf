// Signed documents: Ed25519 vectors, every verdict, the signed_at window, and a document
// signed outside this code (openssl) and by the local backend's signer.
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include "dev_signer.h"
#include "backend/manifest_signature.h"
#include "core/dev_override.h"
#include "wait_for.h"

namespace {
const QString kPath = QStringLiteral("/desktop/version.json");
const QDateTime kNow = QDateTime::fromSecsSinceEpoch(1800000000, Qt::UTC);

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }
}

class TestManifestSignature : public QObject {
    Q_OBJECT

    DevSigner m_signer{QStringLiteral("m1")};

    ManifestSignature::KeyTable testKeys() const { return {{QStringLiteral("m1"), m_signer.publicKey()}}; }

    ManifestCheck run(const QByteArray& body, std::optional<QString> keyId, const QString& path,
                      std::optional<QString> sig, QDateTime now = kNow)
    {
        return test::waitFor(ManifestSignature::check(body, keyId, path, sig, now, testKeys()));
    }
    QString sigFor(const QString& path, const QByteArray& body) const
    {
        return QString::fromLatin1(m_signer.signBase64(path, body));
    }

private slots:
    void rfc8032Vectors_data()
    {
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QByteArray>("signature");
        QTest::newRow("test 1, empty message")
            << hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a") << QByteArray()
            << hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QTest::newRow("test 2, one byte")
            << hex("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c") << hex("72")
            << hex("92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
        QTest::newRow("test 3, two bytes")
            << hex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025") << hex("af82")
            << hex("6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
    }
    void rfc8032Vectors()
    {
        QFETCH(QByteArray, publicKey);
        QFETCH(QByteArray, message);
        QFETCH(QByteArray, signature);
        QVERIFY(ManifestSignature::verify(publicKey, message, signature));
        QByteArray flipped = signature;
        flipped[10] = char(flipped[10] ^ 0x01);
        QVERIFY(!ManifestSignature::verify(publicKey, message, flipped));
        QVERIFY(!ManifestSignature::verify(publicKey, message + 'x', signature));
    }

    void payloadLayout()
    {
        QCOMPARE(QByteArray(ManifestSignature::kSchemeTag).size(), 11);
        QCOMPARE(ManifestSignature::payloadFor(QStringLiteral("/a"), "{ }"),
                 QByteArray(ManifestSignature::kSchemeTag) + "\n/a\n{ }");
        // The local backend's signer and this verifier agree byte for byte.
        QCOMPARE(ManifestSignature::payloadFor(kPath, "{\"v\":1}"), DevSigner::payload(kPath, "{\"v\":1}"));
    }

    void verdicts_data()
    {
        QTest::addColumn<QByteArray>("checkedBody");
        QTest::addColumn<QString>("checkedPath");
        QTest::addColumn<QVariant>("keyId");  // invalid = null
        QTest::addColumn<QVariant>("sig");    // invalid = null; "@" = a valid signature of the signed body
        QTest::addColumn<QByteArray>("signedBody");
        QTest::addColumn<QString>("verdict");

        const QByteArray doc = "{\"version\":\"1.2.3\",\"signed_at\":1800000000}";
        const QVariant null;
        const QVariant good(QStringLiteral("@"));
        const QVariant m1(QStringLiteral("m1"));
        QTest::newRow("genuine") << doc << kPath << m1 << good << doc << "ok";
        QTest::newRow("no signature") << doc << kPath << m1 << null << doc << "missing";
        QTest::newRow("empty signature") << doc << kPath << m1 << QVariant(QString()) << doc << "missing";
        QTest::newRow("no key id") << doc << kPath << null << good << doc << "missing";
        QTest::newRow("empty key id") << doc << kPath << QVariant(QString()) << good << doc << "missing";
        QTest::newRow("blank signature") << doc << kPath << m1 << QVariant(QStringLiteral("   ")) << doc << "bad";
        QTest::newRow("key id in other case") << doc << kPath << QVariant(QStringLiteral("M1")) << good << doc << "unknownKey";
        QTest::newRow("key id with blank") << doc << kPath << QVariant(QStringLiteral("m1 ")) << good << doc << "unknownKey";
        QTest::newRow("63 bytes") << doc << kPath << m1 << QVariant(QString::fromLatin1(QByteArray(63, 'a').toBase64())) << doc << "bad";
        QTest::newRow("65 bytes") << doc << kPath << m1 << QVariant(QString::fromLatin1(QByteArray(65, 'a').toBase64())) << doc << "bad";
        QTest::newRow("not base64") << doc << kPath << m1 << QVariant(QStringLiteral("%%%%")) << doc << "bad";
        QByteArray changed = doc;
        changed[13] = '9';
        QTest::newRow("one byte changed") << changed << kPath << m1 << good << doc << "bad";
        QTest::newRow("blank added") << QByteArray(doc).insert(1, ' ') << kPath << m1 << good << doc << "bad";
        QTest::newRow("keys reordered") << QByteArray("{\"signed_at\":1800000000,\"version\":\"1.2.3\"}") << kPath << m1
                                        << good << doc << "bad";
        QTest::newRow("other path") << doc << QStringLiteral("/api/app-config") << m1 << good << doc << "bad";
        const QByteArray array = "[1,2]";
        QTest::newRow("genuine array") << array << kPath << m1 << good << array << "bad";
        const QByteArray latin1 = "{\"name\":\"\xe9t\xe9\"}";
        QTest::newRow("genuine but not UTF-8") << latin1 << kPath << m1 << good << latin1 << "bad";
        const QByteArray notJson = "{\"a\":";
        QTest::newRow("genuine but not JSON") << notJson << kPath << m1 << good << notJson << "bad";
        const QByteArray noTime = "{\"version\":\"1\"}";
        QTest::newRow("no signed_at") << noTime << kPath << m1 << good << noTime << "ok";
        const QByteArray textTime = "{\"signed_at\":\"soon\"}";
        QTest::newRow("signed_at without integer") << textTime << kPath << m1 << good << textTime << "ok";
        const QByteArray old = "{\"signed_at\":1700000000}";
        QTest::newRow("signed_at months ago") << old << kPath << m1 << good << old << "stale";
        const QByteArray oldText = "{\"signed_at\":\"1700000000\"}";
        QTest::newRow("signed_at as digits text") << oldText << kPath << m1 << good << oldText << "stale";
    }
    void verdicts()
    {
        QFETCH(QByteArray, checkedBody);
        QFETCH(QString, checkedPath);
        QFETCH(QVariant, keyId);
        QFETCH(QVariant, sig);
        QFETCH(QByteArray, signedBody);
        QFETCH(QString, verdict);
        std::optional<QString> key = keyId.isValid() ? std::optional<QString>(keyId.toString()) : std::nullopt;
        std::optional<QString> s;
        if (sig.isValid()) s = sig.toString() == QLatin1String("@") ? sigFor(kPath, signedBody) : sig.toString();
        const ManifestCheck result = run(checkedBody, key, checkedPath, s);
        QCOMPARE(manifestSigVerdictName(result.verdict), verdict);
        QCOMPARE(result.json.has_value(), verdict == QLatin1String("ok"));
        if (result.json) QCOMPARE(*result.json, parseJson(checkedBody));
    }

    void signatureWhitespaceIsTrimmed()
    {
        const QByteArray doc = "{}";
        const ManifestCheck r = run(doc, QStringLiteral("m1"), kPath, QStringLiteral("  ") + sigFor(kPath, doc) + QStringLiteral("\n"));
        QCOMPARE(manifestSigVerdictName(r.verdict), QStringLiteral("ok"));
        QCOMPARE(toString(r.verdict), QStringLiteral("ManifestSigVerdict.ok"));
    }

    void freshnessWindow_data()
    {
        QTest::addColumn<QByteArray>("signedAt");
        QTest::addColumn<qint64>("offset"); // now - signed_at, seconds
        QTest::addColumn<bool>("fresh");
        QTest::newRow("exactly 7 days after") << QByteArray("1800000000") << qint64(604800) << true;
        QTest::newRow("7 days and 1 s after") << QByteArray("1800000000") << qint64(604801) << false;
        QTest::newRow("exactly 7 days before") << QByteArray("1800000000") << qint64(-604800) << true;
        QTest::newRow("7 days and 1 s before") << QByteArray("1800000000") << qint64(-604801) << false;
        QTest::newRow("fraction truncated, inside") << QByteArray("1800000000.9") << qint64(604800) << true;
        QTest::newRow("fraction truncated, outside") << QByteArray("1800000000.9") << qint64(604801) << false;
        QTest::newRow("digits text") << QByteArray("\"1800000000\"") << qint64(604801) << false;
        QTest::newRow("null") << QByteArray("null") << qint64(999999999) << true;
        QTest::newRow("boolean") << QByteArray("true") << qint64(999999999) << true;
    }
    void freshnessWindow()
    {
        QFETCH(QByteArray, signedAt);
        QFETCH(qint64, offset);
        QFETCH(bool, fresh);
        const QDateTime now = QDateTime::fromSecsSinceEpoch(1800000000 + offset, Qt::UTC);
        QCOMPARE(ManifestSignature::signedAtFresh(parseJson(signedAt), now), fresh);
        // The same through a whole check of a genuine document.
        const QByteArray doc = "{\"signed_at\":" + signedAt + "}";
        const ManifestCheck r = run(doc, QStringLiteral("m1"), kPath, sigFor(kPath, doc), now);
        QCOMPARE(manifestSigVerdictName(r.verdict), fresh ? QStringLiteral("ok") : QStringLiteral("stale"));
    }

    void hugeSignedAtRaisesRangeError()
    {
        const QByteArray doc = "{\"signed_at\":9000000000000000}";
        QVERIFY_THROWS_EXCEPTION(std::range_error, run(doc, QStringLiteral("m1"), kPath, sigFor(kPath, doc)));
    }

    void builtInAndOverrideTables()
    {
        const auto builtIn = ManifestSignature::builtInKeys();
        QCOMPARE(builtIn.keys(), QStringList{QStringLiteral("m1")});
        QCOMPARE(builtIn.value(QStringLiteral("m1")).size(), 32);

        qunsetenv("TREVALUNE_DEV_SIGNING_KEYS");
        QCOMPARE(ManifestSignature::keyTable(), builtIn);
        // The test key does not verify against the built-in table.
        const QByteArray doc = "{}";
        QCOMPARE(manifestSigVerdictName(test::waitFor(ManifestSignature::check(doc, QStringLiteral("m1"), kPath, sigFor(kPath, doc), kNow)).verdict), QStringLiteral("bad"));

        qputenv("TREVALUNE_DEV_SIGNING_KEYS", m_signer.overrideEntry().toUtf8());
        if (DevOverride::compiledIn()) {
            QCOMPARE(ManifestSignature::keyTable(), testKeys());
            QCOMPARE(manifestSigVerdictName(test::waitFor(ManifestSignature::check(doc, QStringLiteral("m1"), kPath, sigFor(kPath, doc), kNow)).verdict), QStringLiteral("ok"));
        } else {
            QCOMPARE(ManifestSignature::keyTable(), builtIn);
        }
        qunsetenv("TREVALUNE_DEV_SIGNING_KEYS");
    }

    void documentSignedWithOpenssl()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty()) QSKIP("openssl is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const auto runOpenssl = [&](const QStringList& args, QByteArray* out = nullptr) {
            QProcess p;
            p.start(openssl, args);
            if (!p.waitForFinished(20000)) {
                p.kill();
                p.waitForFinished(2000);
                return false;
            }
            if (out) *out = p.readAllStandardOutput();
            return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QString keyPath = dir.filePath(QStringLiteral("key.pem"));
        QVERIFY(runOpenssl({"genpkey", "-algorithm", "ed25519", "-out", keyPath}));
        QByteArray pubDer;
        QVERIFY(runOpenssl({"pkey", "-in", keyPath, "-pubout", "-outform", "DER"}, &pubDer));
        QCOMPARE(pubDer.size(), 44);
        const QByteArray pub = pubDer.right(32);

        const QByteArray body = "{\n  \"version\": \"2.0.0\",\n  \"signed_at\": 1800000100\n}";
        const QString payloadPath = dir.filePath(QStringLiteral("payload"));
        const QString sigPath = dir.filePath(QStringLiteral("sig"));
        QFile payload(payloadPath);
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write(ManifestSignature::payloadFor(kPath, body));
        payload.close();
        QVERIFY(runOpenssl({"pkeyutl", "-sign", "-rawin", "-inkey", keyPath, "-in", payloadPath, "-out", sigPath}));
        QFile sigFile(sigPath);
        QVERIFY(sigFile.open(QIODevice::ReadOnly));
        const QByteArray sig = sigFile.readAll();
        QCOMPARE(sig.size(), 64);

        const ManifestSignature::KeyTable keys{{QStringLiteral("m1"), pub}};
        const auto ok = test::waitFor(ManifestSignature::check(body, QStringLiteral("m1"), kPath,
                                                               QString::fromLatin1(sig.toBase64()), kNow, keys));
        QCOMPARE(manifestSigVerdictName(ok.verdict), QStringLiteral("ok"));
        QCOMPARE(ok.json->at("version").get<std::string>(), std::string("2.0.0"));
        const auto otherPath = test::waitFor(ManifestSignature::check(body, QStringLiteral("m1"), QStringLiteral("/"),
                                                                      QString::fromLatin1(sig.toBase64()), kNow, keys));
        QCOMPARE(manifestSigVerdictName(otherPath.verdict), QStringLiteral("bad"));
    }
};

QTEST_GUILESS_MAIN(TestManifestSignature)
#include "test_manifest_signature.moc"
