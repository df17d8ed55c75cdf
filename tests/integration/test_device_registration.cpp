// Device registration against the local backend over real HTTPS, and the signed device
// headers as the backend receives them.
#include <QtTest>
#include <botan/data_src.h>
#include <botan/pubkey.h>
#include <botan/x509_key.h>

#include "backend_fixture.h"
#include "memory_secure_store.h"
#include "backend/backend_host.h"
#include "backend/device_headers.h"
#include "backend/device_registrar.h"
#include "backend/device_signature.h"
#include "core/swallowed.h"
#include "wait_for.h"

namespace {

// Storage key that Rig::mark() reads directly. It has to match the key StorageDeviceRegistration
// writes under, or mark() stays empty and the mark checks fail.
const QString kMarkKey = QStringLiteral("device_registered_v1");

// Replaces both info sources and waits for DeviceHeaders::ensure(), so a caller can send requests
// with the new version as soon as this returns. It can be called again in mid-case: build 60 is
// picked up later without a reset.
void useAppVersion(const QString& version, const QString& build, const QString& product = QStringLiteral("Windows 11 Pro"))
{
    // The lambdas capture by copy because ensure() runs them after setInfoSources() has returned,
    // when references to a caller's temporaries could no longer be relied on.
    DeviceHeaders::setInfoSources([=]() { return platform::PackageInfo{version, build}; },
                                  [=]() {
                                      platform::DeviceInfo info;
                                      info.productName = product;
                                      info.displayVersion = product.isEmpty() ? QString() : QStringLiteral("23H2");
                                      info.build = QStringLiteral("22631.1");
                                      return info;
                                  });
    test::waitFor(DeviceHeaders::ensure());
}

// Checks an ECDSA signature with Botan. The verifier hashes the message itself, so pass the plain
// text and not a digest. The signature must be a DER sequence, not the two raw numbers joined. A
// key that cannot be decoded throws instead of returning false.
bool verifies(const QByteArray& spki, const QByteArray& message, const QByteArray& derSig)
{
    Botan::DataSource_Memory src(reinterpret_cast<const uint8_t*>(spki.constData()), size_t(spki.size()));
    std::unique_ptr<Botan::Public_Key> key(Botan::X509::load_key(src));
    Botan::PK_Verifier v(*key, "EMSA1(SHA-256)", Botan::DER_SEQUENCE);
    return v.verify_message(reinterpret_cast<const uint8_t*>(message.constData()), size_t(message.size()),
                            reinterpret_cast<const uint8_t*>(derSig.constData()), size_t(derSig.size()));
}

// Everything one registrar needs, over one backend.
struct Rig {
    // The members below are built in declaration order, each from ones above it, and destroyed in
    // reverse. Moving one above something it refers to would hand out a reference to an object not
    // yet built.
    BackendFixture& fixture;
    MemorySecureStore store;
    StorageService storage{store};
    StorageDeviceKey keyStore{storage};
    StorageDeviceRegistration markStore{storage};
    DeviceSignature signature{keyStore};
    BackendHost host{storage};
    HttpClient client;
    // Read through the registrar's callback, so a case can change it after the rig is built. An
    // empty string and no value both stand for nobody signed in.
    std::optional<QString> token = QStringLiteral("tok-123");
    DeviceRegistrar registrar;

    // The token callback captures this, so a Rig must stay where it was built and not be copied or
    // moved.
    explicit Rig(BackendFixture& f)
        : fixture(f), client(f.clientOptions()),
          registrar(host, signature, client, [this]() { return token; }, markStore)
    {
        client.addInterceptor(std::make_shared<DeviceHeadersInterceptor>());
    }
    // Reads the store's map directly, past StorageService, so looking at the mark adds no read
    // through the code under test.
    std::optional<QString> mark() const
    {
        return store.values.contains(kMarkKey) ? std::optional<QString>(store.values.value(kMarkKey)) : std::nullopt;
    }
    // Counts what the shared backend has received since init() cleared it, not what this rig alone
    // has sent.
    QList<DevRequest> registrations() const { return fixture->requestsTo(QStringLiteral("/api/device/register")); }
};

}

class TestDeviceRegistration : public QObject {
    Q_OBJECT

    std::unique_ptr<BackendFixture> m_fixture;

private slots:
    void initTestCase()
    {
        m_fixture = std::make_unique<BackendFixture>();
        // Only the local backend is ever tried.
        qputenv("TREVALUNE_DEV_BACKEND", m_fixture->baseUrl().toUtf8());
    }
    // The fixture and the DeviceHeaders state outlive a case, so both are cleared here. The
    // version is set after the reset, which gives each case version 1.4.2 and build 57 to start
    // from.
    void init()
    {
        m_fixture->backend().clearSwitches();
        m_fixture->backend().clearRequests();
        DeviceHeaders::_resetForTests();
        useAppVersion(QStringLiteral("1.4.2"), QStringLiteral("57"));
    }
    void cleanupTestCase()
    {
        qunsetenv("TREVALUNE_DEV_BACKEND");
        DeviceHeaders::_resetForTests();
    }

    void registersOnceAndMarks()
    {
        Rig rig(*m_fixture);
        test::waitFor(rig.registrar.ensureRegistered());
        // Asked for after the registration, so the comparisons below also show that the identity
        // stays the same between calls.
        const DeviceIdentity id = test::waitFor(rig.signature.identity());
        QCOMPARE(rig.registrations().size(), 1);
        const DevRequest r = rig.registrations().first();
        QCOMPARE(r.header("Authorization"), QStringLiteral("Bearer tok-123"));
        QCOMPARE(r.header("X-App-Version"), QStringLiteral("1.4.2+57"));
        const Json body = r.json();
        QStringList keys;
        for (auto it = body.begin(); it != body.end(); ++it) keys << QString::fromStdString(it.key());
        // Lists compare in order, so this checks the order of the body's fields as well as their
        // names.
        QCOMPARE(keys, QStringList({"device_id", "pubkey", "platform", "model", "app_build"}));
        QCOMPARE(jsonString(body, "device_id"), id.deviceId);
        QCOMPARE(jsonString(body, "pubkey"), id.pubkeyBase64);
        QCOMPARE(jsonString(body, "platform"), QStringLiteral("windows"));
        QCOMPARE(jsonString(body, "model"), QStringLiteral("Windows 11 Pro 23H2"));
        // The build goes out as a JSON number, although the info source gave it as the text "57".
        QCOMPARE(body["app_build"], Json(57));
        // The mark joins device id and build with a colon. A change in either part makes the
        // stored mark differ and leads to a new registration.
        QCOMPARE(rig.mark(), id.deviceId + QStringLiteral(":57"));
        QVERIFY(!rig.registrar.inFlight());

        // Same id and build: nothing is sent.
        test::waitFor(rig.registrar.ensureRegistered());
        QCOMPARE(rig.registrations().size(), 1);

        // A new build registers once more.
        useAppVersion(QStringLiteral("1.5.0"), QStringLiteral("60"));
        // The stored mark still ends in ":57", so this call sends. The next one finds ":60" and
        // does not, which makes two registrations in total and not three.
        test::waitFor(rig.registrar.ensureRegistered());
        test::waitFor(rig.registrar.ensureRegistered());
        QCOMPARE(rig.registrations().size(), 2);
        QCOMPARE(rig.registrations().last().json()["app_build"], Json(60));
        QCOMPARE(rig.mark(), id.deviceId + QStringLiteral(":60"));
    }

    void versionWithoutBuildAndNoOsVersion()
    {
        useAppVersion(QStringLiteral("1.4.2"), QString(), QString());
        DeviceHeaders::setInfoSources([]() { return platform::PackageInfo{"1.4.2", ""}; },
                                      []() { return platform::DeviceInfo{}; });
        test::waitFor(DeviceHeaders::ensure());
        // The plus sign stays even when the build is empty.
        QCOMPARE(DeviceHeaders::headers().value("X-App-Version"), QStringLiteral("1.4.2+"));
        Rig rig(*m_fixture);
        test::waitFor(rig.registrar.ensureRegistered());
        QCOMPARE(rig.registrations().size(), 1);
        const Json body = rig.registrations().first().json();
        // An empty build becomes the number 0, in the body and in the mark. With no product name
        // the model falls back to the platform name.
        QCOMPARE(body["app_build"], Json(0));
        QCOMPARE(jsonString(body, "model"), QStringLiteral("windows"));
        QVERIFY(rig.mark()->endsWith(QStringLiteral(":0")));
    }

    // The token is looked at before the identity or the mark, so a signed-out call ends without
    // touching storage, for an empty token as well as a missing one.
    void nobodySignedIn()
    {
        Rig rig(*m_fixture);
        rig.token = QString();
        test::waitFor(rig.registrar.ensureRegistered());
        rig.token.reset();
        test::waitFor(rig.registrar.ensureRegistered());
        QVERIFY(rig.registrations().isEmpty());
        QVERIFY(rig.store.log.isEmpty()); // no store was read
    }

    // 409 and 401 are expected refusals and stay quiet; 500 is reported through the
    // swallowed-error sink. None of the three may leave a mark.
    void refusedAnswersLeaveNoMark_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("logged");
        QTest::newRow("409") << 409 << false;
        QTest::newRow("401") << 401 << false;
        QTest::newRow("500") << 500 << true;
    }
    void refusedAnswersLeaveNoMark()
    {
        QFETCH(int, status);
        QFETCH(bool, logged);
        m_fixture->backend().forceStatus(status, QStringLiteral("/api/device/register"));
        Rig rig(*m_fixture);
        QStringList lines;
        // The sink holds a reference to the local list. It is taken out before the first check,
        // because a failing QCOMPARE returns from the function at once and would leave the sink
        // pointing at a dead list.
        setSwallowedSink([&lines](const QString& line) { lines << line; });
        test::waitFor(rig.registrar.ensureRegistered());
        setSwallowedSink(nullptr);
        QCOMPARE(rig.registrations().size(), 1);
        QVERIFY(!rig.mark());
        QCOMPARE(!lines.isEmpty(), logged);
        if (logged) QVERIFY(lines.first().contains(QStringLiteral("заявка ключа устройства")));

        // The next call tries again and succeeds.
        m_fixture->backend().clearSwitches();
        // With no mark stored the call sends again, so the count goes from 1 to 2.
        test::waitFor(rig.registrar.ensureRegistered());
        QCOMPARE(rig.registrations().size(), 2);
        QVERIFY(rig.mark());
    }

    // When the key cannot be read, no request goes out, the error is logged once and does not
    // reach the caller. The in-flight flag must drop too, or later calls would be turned away as
    // duplicates.
    void keyStoreFailureIsLogged()
    {
        Rig rig(*m_fixture);
        rig.store.failingKeys.insert(QStringLiteral("device_key_v1"));
        QStringList lines;
        setSwallowedSink([&lines](const QString& line) { lines << line; });
        test::waitFor(rig.registrar.ensureRegistered());
        setSwallowedSink(nullptr);
        QVERIFY(rig.registrations().isEmpty());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().contains(QStringLiteral("заявка ключа устройства")));
        QVERIFY(!rig.registrar.inFlight());
    }

    void callDuringPassIsDropped()
    {
        Rig rig(*m_fixture);
        bool firstDone = false;
        // A coroutine lambda keeps its captures in the closure object, not in its own frame, so
        // the closure needs a name and must live until the coroutine ends.
        auto first = [&]() -> QCoro::Task<> {
            co_await rig.registrar.ensureRegistered();
            firstDone = true;
        };
        // The task starts running at the call and goes on after the returned object is dropped,
        // which is why inFlight() is already true on the next line.
        first();
        QVERIFY(rig.registrar.inFlight());
        test::waitFor(rig.registrar.ensureRegistered()); // dropped: returns at once
        QTRY_VERIFY_WITH_TIMEOUT(firstDone, 20000);
        QCOMPARE(rig.registrations().size(), 1);
    }

    // What a connect right after signing in waits for: the pass under way has told the
    // backend the key and stored its mark by the time settled() returns.
    void settledWaitsForThePassUnderWay()
    {
        Rig rig(*m_fixture);
        // settled() waits but does not start a pass, so the backend has seen nothing yet.
        test::waitFor(rig.registrar.settled()); // nothing under way: at once
        QCOMPARE(rig.registrations().size(), 0);
        auto first = rig.registrar.ensureRegistered();
        QVERIFY(rig.registrar.inFlight());
        test::waitFor(rig.registrar.settled());
        QVERIFY(!rig.registrar.inFlight());
        QCOMPARE(rig.registrations().size(), 1);
        QVERIFY(rig.mark().has_value());
    }

    void signedHeadersReachTheBackend()
    {
        Rig rig(*m_fixture);
        // A separate client that carries the signature interceptor alone; the rig's own client
        // adds the other device headers.
        HttpClient client(m_fixture->clientOptions());
        client.addInterceptor(std::make_shared<DeviceSignatureInterceptor>(rig.signature));
        HttpRequest request;
        request.path = QStringLiteral("/health");
        // The query is sent but not signed: the string rebuilt below holds just the path
        // "/health".
        request.query = {{QStringLiteral("mode"), QStringLiteral("auto")}};
        // The interceptor must replace a signature header that is already set. If "stale" went
        // through, the check at the end would fail.
        request.headers.set("X-Device-Sig", QByteArrayLiteral("stale"));
        test::waitFor(client.send(request));
        const DevRequest seen = m_fixture->backend().requestsTo(QStringLiteral("/health")).last();
        const DeviceIdentity id = test::waitFor(rig.signature.identity());
        QCOMPARE(seen.header("X-Device-Id"), id.deviceId);
        // Rebuilt from the headers as the backend received them, so the id, time and nonce on the
        // wire must be the very ones that were signed.
        const QString text = DeviceSignature::signedString(seen.header("X-Device-Id"), seen.header("X-Device-Ts").toLongLong(),
                                                           seen.header("X-Device-Nonce"), QStringLiteral("/health"));
        QVERIFY(verifies(id.der, text.toUtf8(), QByteArray::fromBase64(seen.header("X-Device-Sig").toLatin1())));
    }
};

QTEST_GUILESS_MAIN(TestDeviceRegistration)
#include "test_device_registration.moc"
