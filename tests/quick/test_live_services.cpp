// The window's singletons over the running services: statuses map onto their enums, each
// value signals only its own change, and the calls reach the services.
#include <QSignalSpy>
#include <QTest>

#include "live_services.h"
#include "storage/settings_service.h"
#include "vpn_test_env.h"

class LiveServicesTest : public QObject {
    Q_OBJECT
    std::unique_ptr<VpnTestEnv> m_t;

    VpnService& vpn() { return *m_t->vpn; }
    AuthTestEnv& env() { return *m_t->env; }

private slots:
    void initTestCase() { VpnTestEnv::requireEngineStandIn(); }
    void init() { m_t = std::make_unique<VpnTestEnv>(true); }
    void cleanup() { m_t.reset(); }

    void accountFollowsTheSession()
    {
        LiveAuth auth(*env().auth, vpn());
        QCOMPARE(auth.status(), AuthFacade::SignedIn);
        QVERIFY(auth.signedIn());
        QCOMPARE(auth.accountName(), QStringLiteral("demo@trevalune.test"));

        QSignalSpy status(&auth, &AuthFacade::statusChanged);
        m_t->runVoid(env().auth->signOut());
        QCOMPARE(auth.status(), AuthFacade::SignedOut);
        QCOMPARE(auth.accountName(), QString());
        QCOMPARE(status.count(), 1);
    }

    void signInGivesTheTextToShow_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::newRow("unknown account") << QStringLiteral("nobody") << QStringLiteral("x") << QStringLiteral("Неверное имя или пароль.");
        QTest::newRow("wrong password") << QStringLiteral("demo") << QStringLiteral("wrong")
                                        << QStringLiteral("Не удалось войти. Попробуйте ещё раз.");
        QTest::newRow("right password") << QStringLiteral("demo") << QStringLiteral("demo-password") << QString();
    }

    void signInGivesTheTextToShow()
    {
        QFETCH(QString, username);
        QFETCH(QString, password);
        QFETCH(QString, error);
        m_t->runVoid(env().auth->signOut());
        LiveAuth auth(*env().auth, vpn());
        QCOMPARE(auth.status(), AuthFacade::SignedOut);
        QCOMPARE(m_t->run(auth.signIn(username, password)), error);
        QCOMPARE(auth.signedIn(), error.isEmpty());
    }

    // While connected the uptime ticks every second; only its own signal fires.
    void uptimeTicksAloneWhileConnected()
    {
        LiveVpn live(vpn());
        QCOMPARE(live.status(), VpnFacade::Disconnected);
        QVERIFY(live.proxyMode());
        QSignalSpy status(&live, &VpnFacade::statusChanged);
        live.toggle();
        QVERIFY2(m_t->runUntil([&] { return live.status() == VpnFacade::Connected; }), qPrintable(m_t->why()));
        QVERIFY(live.active());
        QCOMPARE(status.count(), 2); // connecting, connected

        status.clear();
        QSignalSpy uptime(&live, &VpnFacade::uptimeSecondsChanged);
        QSignalSpy error(&live, &VpnFacade::errorTextChanged);
        QSignalSpy proxy(&live, &VpnFacade::proxyModeChanged);
        QVERIFY(m_t->runUntil([&] { return live.uptimeSeconds() >= 3; }));
        QVERIFY(uptime.count() >= 2);
        QCOMPARE(status.count(), 0);
        QCOMPARE(error.count(), 0);
        QCOMPARE(proxy.count(), 0);

        live.toggle();
        QVERIFY2(m_t->runUntil([&] { return live.status() == VpnFacade::Disconnected; }), qPrintable(m_t->why()));
        // The started disconnect ends (the engine is stopped) before the service goes away.
        QVERIFY(m_t->runUntil([&] { return !m_t->run(m_t->engine->isRunning()); }));
        m_t->settle();
    }

    // Signing out from the home screen stops the account's tunnel first.
    void signOutStopsTheTunnelFirst()
    {
        LiveAuth auth(*env().auth, vpn());
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().status() == VpnStatus::connected, qPrintable(m_t->why()));
        auth.signOut();
        QVERIFY(auth.signingOut());
        QVERIFY(m_t->runUntil([&] { return auth.status() == AuthFacade::SignedOut && !auth.signingOut(); }));
        QCOMPARE(vpn().status(), VpnStatus::disconnected);
        m_t->settle();
    }

    void settingsStoreAndFollow()
    {
        SettingsService service(env().storage);
        LiveSettings settings(service);
        // Each value shows once stored.
        settings.setLocaleCode(QStringLiteral("en"));
        QVERIFY(m_t->runUntil([&] { return settings.localeCode() == QStringLiteral("en"); }));
        QCOMPARE(service.localeCode(), std::optional<QString>(QStringLiteral("en")));
        settings.setLocaleCode(QString());
        QVERIFY(m_t->runUntil([&] { return settings.localeCode().isEmpty(); }));
        QCOMPARE(service.localeCode(), std::nullopt);

        settings.setAutoSwitchMode(true);
        QVERIFY(m_t->runUntil([&] { return settings.autoSwitchMode(); }));
        QVERIFY(service.autoSwitchMode());

        m_t->runVoid(settings.setSplitTunnelMode(SettingsFacade::SplitInclude));
        QCOMPARE(service.splitTunnelMode(), SplitTunnelMode::include);
        QCOMPARE(settings.splitTunnelMode(), SettingsFacade::SplitInclude);
        m_t->settle();
    }

    // Typing faster than the store writes: the field never falls back to an older text.
    void programListKeepsUpWithTyping()
    {
        SettingsService service(env().storage);
        LiveSettings settings(service);
        QStringList seen;
        connect(&settings, &SettingsFacade::splitTunnelAppsRawChanged, this, [&] { seen << settings.splitTunnelAppsRaw(); });
        for (const QString& text : {QStringLiteral("a"), QStringLiteral("a."), QStringLiteral("a.exe\n b.exe ")})
            settings.setSplitTunnelAppsRaw(text);
        QVERIFY(m_t->runUntil([&] { return service.splitTunnelAppsRaw() == QStringLiteral("a.exe\n b.exe "); }));
        m_t->settle();
        QCOMPARE(seen, QStringList({"a", "a.", "a.exe\n b.exe "}));
        QCOMPARE(settings.splitTunnelApps(), QStringList({"a.exe", "b.exe"}));
    }
};

QTEST_GUILESS_MAIN(LiveServicesTest)
#include "test_live_services.moc"
