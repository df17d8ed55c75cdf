/*
 * Fetches the profile manifest and imported subscriptions from one local backend shared by all
 * tests, and checks what the client makes of them. The setup writes the backend's CA to a
 * temporary file and names file and address in environment variables, which must happen before any
 * fetch. The manifest tests build a new store, storage, host and service in that order, each
 * resting on the one before, then refresh and look up profiles by mode. The import tests parse a
 * subscription address and pass the result through storage to a second service.
 */
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QCoroTask>

#include "backend_fixture.h"
#include "memory_secure_store.h"
#include "backend/backend_host.h"
#include "profiles/manual_profile_parser.h"
#include "profiles/manual_profile_service.h"
#include "profiles/profiles_service.h"
#include "wait_for.h"

// The profile manifest and imported subscriptions against the local backend.
class ProfilesBackendTest : public QObject {
    Q_OBJECT
    std::unique_ptr<BackendFixture> m_backend;
    // Holds the CA file for the whole run, since the environment variable keeps pointing into it.
    QTemporaryDir m_dir;

    HttpClientOptions options() const
    {
        HttpClientOptions o = ProfilesService::defaultClientOptions();
        o.extraCaCertificates = m_backend->backend().caCertificates();
        return o;
    }

private slots:
    void initTestCase()
    {
        setSwallowedSink([](const QString&) {});
        m_backend = std::make_unique<BackendFixture>();
        QVERIFY(m_dir.isValid());
        // The subscription fetch trusts the backend's CA through the development override.
        const QString caPath = m_dir.filePath("ca.pem");
        QFile ca(caPath);
        QVERIFY(ca.open(QIODevice::WriteOnly));
        ca.write(m_backend->backend().caPem());
        // Closing writes out what is still buffered, so the file is complete before its path is
        // made known.
        ca.close();
        qputenv("TREVALUNE_DEV_CA", caPath.toUtf8());
        qputenv("TREVALUNE_DEV_BACKEND", m_backend->baseUrl().toUtf8());
    }
    void cleanupTestCase() { setSwallowedSink(nullptr); }
    // An invalid QVariant removes the dynamic property, so a document set by one test does not
    // reach the next.
    void cleanup() { m_backend->backend().setProperty("profilesDocument", QVariant()); }

    void manifestInTheClientsLanguage_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("smartTitle");
        QTest::newRow("ru") << "ru" << "⚡ Умный выбор";
        QTest::newRow("en") << "en" << "⚡ Smart choice";
    }
    void manifestInTheClientsLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, smartTitle);
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        ProfilesService service(host, storage, language, Clock::system(), options());
        test::waitFor(service.refresh());

        QVERIFY(service.profiles());
        QCOMPARE(service.profiles()->size(), 9); // the hidden entry is left out
        QCOMPARE(service.profiles()->first().mode, QString("smart"));
        QCOMPARE(service.defaultProfile()->mode, QString("smart"));
        QVERIFY(service.defaultProfile()->isSmart());
        // Each profile the client knows must be found in the manifest by its mode; on failure the
        // message names the one that is missing.
        for (VpnProfile p : allVpnProfiles())
            QVERIFY2(service.byMode(vpnProfileMode(p)), qPrintable(vpnProfileName(p)));
        QCOMPARE(profileDisplayFor(VpnProfile::smart, service).title, smartTitle);
        const ProfileDisplay hard = profileDisplayFor(VpnProfile::hardBypass, service);
        QCOMPARE(hard.quota, std::optional<QString>("xhttp"));
        QCOMPARE(hard.icon, ProfileIcon::lockOutlined);
        QVERIFY(store.values.contains("profiles_manifest_v1"));
    }

    void overriddenDocument()
    {
        // The entry has no title, so its id "g" is shown instead. The document replaces the usual
        // list as a whole: one profile remains, and "auto" is no longer found.
        const Json doc{{"profiles", Json::array({Json{{"id", "g"}, {"mode", "gaming"}, {"default", true}}})}};
        m_backend->backend().setProperty("profilesDocument", jsonText(doc));
        MemorySecureStore store;
        StorageService storage(store);
        BackendHost host(storage);
        ProfilesService service(host, storage, "ru", Clock::system(), options());
        test::waitFor(service.refresh());
        QCOMPARE(service.profiles()->size(), 1);
        QCOMPARE(ProfileDisplay::forServer(*service.defaultProfile()).title, QString("g"));
        QVERIFY(!service.byMode("auto"));
    }

    void subscriptionImport_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("server");
        QTest::newRow("base64 links") << "/import/sub/demo" << "Нидерланды" << "nl1.trevalune.test";
        QTest::newRow("sing-box configuration") << "/import/sub/demo.json" << "demo-json" << "fi1.trevalune.test";
    }
    void subscriptionImport()
    {
        QFETCH(QString, path);
        QFETCH(QString, name);
        QFETCH(QString, server);
        // The space in front and the line break behind imitate a pasted address; the parser has to
        // drop both.
        const ParsedProfile parsed = test::waitFor(ManualProfileParser::parseAsync(" " + m_backend->baseUrl() + path + "\n"));
        // The two rows differ in form but must both end as a configuration whose first outbound
        // holds the server.
        QCOMPARE(parsed.name, std::optional<QString>(name));
        const Json config = parseJson(parsed.config);
        QCOMPARE(toQString(config["outbounds"][0]["server"].get<std::string>()), server);

        MemorySecureStore store;
        StorageService storage(store);
        {
            // The inner scope destroys this service before the next one is built, so what the
            // second one lists can only have come from storage.
            ManualProfileService service(storage);
            test::waitFor(service.bootstrap());
            const ManualProfile imported{service.newId(), parsed.name.value_or("Свой профиль"), parsed.config,
                                         QDateTime::currentDateTime()};
            test::waitFor(service.add(imported));
        }
        ManualProfileService restarted(storage);
        test::waitFor(restarted.bootstrap());
        QCOMPARE(restarted.profiles().size(), 1);
        QCOMPARE(restarted.profiles().first().name, name);
        QCOMPARE(restarted.profiles().first().config, parsed.config);
    }

    void missingSubscriptionFails()
    {
        try {
            test::waitFor(ManualProfileParser::parseAsync(m_backend->baseUrl() + "/import/sub/missing"));
            // Reached only if the parser returns normally. An exception of another type is not
            // caught below and also fails the test.
            QFAIL("no error");
        } catch (const ProfileParseError& e) {
            QCOMPARE(e.code(), QString("sub_fetch_failed"));
        }
    }
};

QTEST_GUILESS_MAIN(ProfilesBackendTest)
#include "test_profiles_backend.moc"
