/*
 * Checks how environment variables become development settings: the report site and origins, the
 * signing keys, the backend addresses and the CA certificates. A test sets a variable through an
 * EnvGuard, asks DevOverride and compares the answer. DevOverride must read the environment at
 * each call, since one process tries many values in turn. Bad entries of a list are dropped one by
 * one and the good ones stay. The environment belongs to the whole process, so the tests depend on
 * the guards to undo their changes.
 */
#include <QTemporaryDir>
#include <QTest>

#include "core/dev_override.h"

namespace {
// Sets one variable for the life of the guard and puts the old value back.
class EnvGuard {
public:
    // The old value is read in the initialisers, before the body overwrites it. m_had is kept
    // apart because qgetenv returns an empty array both for an unset variable and for an empty
    // one. Only the pointer to the name is stored, so the name must outlive the guard, as a
    // literal does.
    EnvGuard(const char* name, const QByteArray& value) : m_name(name), m_old(qgetenv(name)), m_had(qEnvironmentVariableIsSet(name))
    {
        qputenv(name, value);
    }
    // Guards in one scope are destroyed in reverse order, so two of them on the same variable end
    // with the first value restored.
    ~EnvGuard()
    {
        if (m_had) qputenv(m_name, m_old);
        else qunsetenv(m_name);
    }

private:
    const char* m_name;
    QByteArray m_old;
    bool m_had;
};

const QByteArray kKeyA = QByteArray(32, 'a').toBase64();
const QByteArray kKeyB = QByteArray(32, 'b').toBase64();
}

class DevOverrideTest : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        // A skip in init() skips the test about to run, so a build without the override reports
        // skips and no failures.
        if (!DevOverride::compiledIn()) QSKIP("built without the development override");
    }

    void reportSite_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("name"); // empty: refused
        QTest::addColumn<int>("port");
        // A refused value gives an empty name together with the default port 443; neither half of
        // a bad value is kept.
        QTest::newRow("name and port") << QByteArray("localhost:8443") << "localhost" << 8443;
        QTest::newRow("name alone") << QByteArray("trevalune.app") << "trevalune.app" << 443;
        QTest::newRow("port zero") << QByteArray("localhost:0") << "" << 443;
        QTest::newRow("port too big") << QByteArray("localhost:70000") << "" << 443;
        QTest::newRow("path in it") << QByteArray("evil.test/x:1") << "" << 443;
    }
    void reportSite()
    {
        QFETCH(QByteArray, value);
        QFETCH(QString, name);
        QFETCH(int, port);
        EnvGuard env("TREVALUNE_DEV_REPORT_SITE", value);
        const DevOverride::Site site = DevOverride::reportSite();
        QCOMPARE(site.name, name);
        QCOMPARE(int(site.port), port);
    }

    void reportOriginsAreHttps()
    {
        EnvGuard env("TREVALUNE_DEV_REPORT_ORIGINS", "https://127.0.0.1:1/, http://127.0.0.1:2,https://127.0.0.1:3");
        // The http entry is dropped, the closing slash is cut and the blank after the comma does
        // no harm.
        QCOMPARE(DevOverride::reportOrigins(), (QStringList{"https://127.0.0.1:1", "https://127.0.0.1:3"}));
    }

    void signingKeys_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QStringList>("ids");
        // 32 bytes in base64 end with a padding "=", so an entry has to be split at its first "="
        // only. A key given without an id contains that sign as well and must still yield no
        // entry.
        QTest::newRow("one key") << "m1=" + kKeyA << QStringList{"m1"};
        QTest::newRow("blanks trimmed") << " m1 = " + kKeyA + " " << QStringList{"m1"};
        QTest::newRow("two keys") << "m1=" + kKeyA + ",m2=" + kKeyB << QStringList{"m1", "m2"};
        QTest::newRow("short key left out") << "m1=" + QByteArray(31, 'a').toBase64() + ",m2=" + kKeyB << QStringList{"m2"};
        QTest::newRow("not base64 left out") << QByteArray("m1=@@@@") << QStringList{};
        QTest::newRow("no id left out") << "=" + kKeyA << QStringList{};
        QTest::newRow("no equals left out") << kKeyA << QStringList{};
        QTest::newRow("empty") << QByteArray() << QStringList{};
    }
    void signingKeys()
    {
        QFETCH(QByteArray, value);
        QFETCH(QStringList, ids);
        EnvGuard env("TREVALUNE_DEV_SIGNING_KEYS", value);
        const auto keys = DevOverride::signingKeys();
        QCOMPARE(keys.keys(), ids);
        for (const auto& key : keys) QCOMPARE(key.size(), 32);
        if (ids.contains("m1")) QCOMPARE(keys.value("m1"), QByteArray(32, 'a'));
    }

    void backendBases()
    {
        EnvGuard env("TREVALUNE_DEV_BACKEND",
                     " https://127.0.0.1:8443/ ,https://localhost:9443,http://127.0.0.1:80, ,not a url,https://127.0.0.1:8443");
        // The first and the last entry become equal once blanks and the closing slash are gone, so
        // the address appears once, at its first place.
        QCOMPARE(DevOverride::backendBases(), (QStringList{"https://127.0.0.1:8443", "https://localhost:9443"}));
        QVERIFY(DevOverride::active());
    }

    void caCertificatesFromUnreadableFileAreNone()
    {
        QTemporaryDir dir;
        EnvGuard env("TREVALUNE_DEV_CA", dir.filePath("missing.pem").toUtf8());
        QVERIFY(DevOverride::caCertificates().isEmpty());
        QFile notPem(dir.filePath("x.pem"));
        QVERIFY(notPem.open(QIODevice::WriteOnly));
        notPem.write("not a certificate");
        notPem.close();
        // Sits on top of the first guard for the same variable. This time the file exists but
        // holds no certificate, and the result is just as empty.
        EnvGuard env2("TREVALUNE_DEV_CA", notPem.fileName().toUtf8());
        QVERIFY(DevOverride::caCertificates().isEmpty());
    }

    void inactiveWithoutVariables()
    {
        // Removes the variables without a guard, so they stay unset for the rest of the process.
        for (const char* name : {"TREVALUNE_DEV_BACKEND", "TREVALUNE_DEV_CA", "TREVALUNE_DEV_SIGNING_KEYS", "TREVALUNE_DEV_TRACE_URL"})
            qunsetenv(name);
        QVERIFY(!DevOverride::active());
        QVERIFY(DevOverride::backendBases().isEmpty());
        QVERIFY(DevOverride::traceUrl().isEmpty());
    }
};

QTEST_GUILESS_MAIN(DevOverrideTest)
#include "test_dev_override.moc"
