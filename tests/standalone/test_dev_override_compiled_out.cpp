// A build without the development override ignores its variables, whatever they hold.
#include <QTemporaryDir>
#include <QTest>

#include "core/dev_override.h"

// Fills the override's environment variables with non-empty values and then checks that the
// getters still answer false or empty, so that a build without the override cannot be redirected
// through its environment.
class DevOverrideCompiledOutTest : public QObject {
    Q_OBJECT
private slots:
    void variablesAreIgnored()
    {
        QTemporaryDir dir;
        const QString ca = dir.filePath(QStringLiteral("ca.pem"));
        QFile file(ca);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n");
        // Closed before its path is handed on, so the text is on disk and the variable names a
        // file that can be read.
        file.close();
        // The variables are set before the first question to DevOverride, so a value read once and
        // kept would have seen them too.
        qputenv("TREVALUNE_DEV_BACKEND", "https://127.0.0.1:8443");
        qputenv("TREVALUNE_DEV_CA", ca.toUtf8());
        qputenv("TREVALUNE_DEV_SIGNING_KEYS", "m1=" + QByteArray(32, 'a').toBase64());
        qputenv("TREVALUNE_DEV_TRACE_URL", "https://127.0.0.1:8443/cdn-cgi/trace");
        qputenv("TREVALUNE_DEV_REPORT_ORIGINS", "https://127.0.0.1:1,https://127.0.0.1:2,https://127.0.0.1:3");
        qputenv("TREVALUNE_DEV_DOH", "https://127.0.0.1:1/dns-query");
        qputenv("TREVALUNE_DEV_REPORT_SITE", "localhost:4");
        qputenv("TREVALUNE_DEV_SELFTEST_BASE", "https://127.0.0.1:1");

        // The answer is fixed by the build, so this case passes only when linked without the
        // override.
        QVERIFY(!DevOverride::compiledIn());
        QVERIFY(!DevOverride::active());
        QVERIFY(DevOverride::activeVariables().isEmpty());
        QVERIFY(DevOverride::backendBases().isEmpty());
        QVERIFY(DevOverride::caCertificates().isEmpty());
        QVERIFY(DevOverride::signingKeys().isEmpty());
        QVERIFY(DevOverride::traceUrl().isEmpty());
        QVERIFY(DevOverride::reportOrigins().isEmpty());
        QVERIFY(DevOverride::dohResolvers().isEmpty());
        // This getter returns a structure, so its name is what must be empty.
        QVERIFY(DevOverride::reportSite().name.isEmpty());
        QVERIFY(DevOverride::selfTestBase().isEmpty());
    }
};

QTEST_GUILESS_MAIN(DevOverrideCompiledOutTest)
#include "test_dev_override_compiled_out.moc"
