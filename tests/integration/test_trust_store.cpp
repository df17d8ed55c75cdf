#include <QFile>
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

// The system CA store is read once per process, however many clients are built.
class TrustStoreTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_backend;
    QTemporaryDir m_dir;

private slots:
    void initTestCase()
    {
        QCOMPARE(TrustStore::systemStoreReads(), 0);
        m_backend = std::make_unique<BackendFixture>();
        QVERIFY(m_dir.isValid());
    }
    void cleanup() { qunsetenv("TREVALUNE_DEV_CA"); }

    void manyClientsReadTheStoreOnce()
    {
        for (int k = 0; k < 25; ++k) {
            HttpClientOptions o = m_backend->clientOptions();
            if (k % 2) o.extraCaCertificates.clear();
            if (k % 3 == 0) o.proxy = HttpProxyRule::loopback(quint16(30000 + k));
            HttpClient client(o);
        }
        QCOMPARE(TrustStore::systemStoreReads(), 1);
        TrustStore::defaultCaCertificates();
        QCOMPARE(TrustStore::systemStoreReads(), 1);
    }

    // Sharing the store keeps each client's own extra CAs to itself.
    void extraCasStayPerClient()
    {
        HttpClient trusting(m_backend->clientOptions());
        QCOMPARE(getStatus(trusting, "/health"), 200);
        HttpClientOptions plain = m_backend->clientOptions();
        plain.extraCaCertificates.clear();
        HttpClient untrusting(plain);
        QCOMPARE(getStatus(untrusting, "/health"), -1);
        QCOMPARE(getStatus(trusting, "/health"), 200);
        QCOMPARE(TrustStore::systemStoreReads(), 1);
    }

    // The development CA is picked up when its setting appears, and dropped when it goes.
    void developmentCaFollowsItsSetting()
    {
        const QString caPath = m_dir.filePath("ca.pem");
        QFile ca(caPath);
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write(m_backend->backend().caPem());
        ca.close();
        HttpClientOptions plain = m_backend->clientOptions();
        plain.extraCaCertificates.clear();

        qputenv("TREVALUNE_DEV_CA", caPath.toUtf8());
        const qsizetype withDev = TrustStore::defaultCaCertificates().size();
        {
            HttpClient client(plain);
            QCOMPARE(getStatus(client, "/health"), 200);
        }
        qunsetenv("TREVALUNE_DEV_CA");
        QCOMPARE(TrustStore::defaultCaCertificates().size(), withDev - 1);
        {
            HttpClient client(plain);
            QCOMPARE(getStatus(client, "/health"), -1);
        }
        QCOMPARE(TrustStore::systemStoreReads(), 1);
    }
};

QTEST_GUILESS_MAIN(TrustStoreTest)
#include "test_trust_store.moc"
