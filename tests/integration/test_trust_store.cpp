#include <QFile>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>

#include "backend_fixture.h"
#include "net/http_client.h"
#include "net/trust_store.h"
#include "wait_for.h"

namespace {

int getStatus(HttpClient& client, const QString& path)
{
    auto run = [](HttpClient& c, QString p) -> QCoro::Task<int> {
        try {
            co_return (co_await c.get(p)).status;
        } catch (const HttpError&) {
            co_return -1;
        }
    };
    return test::waitFor(run(client, path));
}

} // namespace

// What a connection trusts: the system roots, looked up as handshakes need them, unless the
// development CA or a client's own CAs are given.
class TrustStoreTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_backend;
    QTemporaryDir m_dir;

    QString writeDevelopmentCa()
    {
        const QString caPath = m_dir.filePath("ca.pem");
        QFile ca(caPath);
        if (!ca.open(QIODevice::WriteOnly)) return {};
        ca.write(m_backend->backend().caPem());
        return caPath;
    }

private slots:
    void initTestCase()
    {
        m_backend = std::make_unique<BackendFixture>();
        QVERIFY(m_dir.isValid());
    }
    void cleanup() { qunsetenv("TREVALUNE_DEV_CA"); }

    // Without explicit CAs the configuration stays Qt's default one, which looks system roots
    // up on demand. Any list, even an empty one, would turn that lookup off and leave a
    // connection trusting nothing.
    void configurations_data()
    {
        QTest::addColumn<bool>("developmentCa");
        QTest::addColumn<bool>("ownCa");
        QTest::addColumn<int>("explicitCount");
        QTest::newRow("neither") << false << false << 0;
        QTest::newRow("own CA") << false << true << 1;
        QTest::newRow("development CA") << true << false << 1;
        QTest::newRow("both") << true << true << 2;
    }
    void configurations()
    {
        QFETCH(bool, developmentCa);
        QFETCH(bool, ownCa);
        QFETCH(int, explicitCount);
        if (developmentCa) qputenv("TREVALUNE_DEV_CA", writeDevelopmentCa().toUtf8());
        const QList<QSslCertificate> own = ownCa ? m_backend->clientOptions().extraCaCertificates : QList<QSslCertificate>{};
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        TrustStore::apply(config, own);
        QCOMPARE(config.caCertificates().size(), explicitCount);
        QCOMPARE(config == QSslConfiguration::defaultConfiguration(), explicitCount == 0);
    }

    // A client's own CAs stay its own.
    void ownCasStayPerClient()
    {
        HttpClient trusting(m_backend->clientOptions());
        QCOMPARE(getStatus(trusting, "/health"), 200);
        HttpClientOptions plain = m_backend->clientOptions();
        plain.extraCaCertificates.clear();
        HttpClient untrusting(plain);
        QCOMPARE(getStatus(untrusting, "/health"), -1);
        QCOMPARE(getStatus(trusting, "/health"), 200);
    }

    // The development CA is picked up when its setting appears, and dropped when it goes.
    void developmentCaFollowsItsSetting()
    {
        HttpClientOptions plain = m_backend->clientOptions();
        plain.extraCaCertificates.clear();
        qputenv("TREVALUNE_DEV_CA", writeDevelopmentCa().toUtf8());
        QCOMPARE(TrustStore::explicitCas().size(), 1);
        {
            HttpClient client(plain);
            QCOMPARE(getStatus(client, "/health"), 200);
        }
        qunsetenv("TREVALUNE_DEV_CA");
        QVERIFY(TrustStore::explicitCas().isEmpty());
        {
            HttpClient client(plain);
            QCOMPARE(getStatus(client, "/health"), -1);
        }
    }
};

QTEST_GUILESS_MAIN(TrustStoreTest)
#include "test_trust_store.moc"
