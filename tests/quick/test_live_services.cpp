// The window's singletons over the running services: statuses map onto their enums, each
// value signals only its own change, and the calls reach the services.
#include <QSignalSpy>
#include <QTest>

#include "live_services.h"
#include "windows/windows_system_proxy.h"
#include "storage/settings_service.h"
#include "vpn_test_env.h"

// Puts the window's live facades over real service objects in a test environment and checks what
// they show, what they signal and what they pass on. init builds a new signed-in VpnTestEnv for
// each test and each data row, and cleanup drops it after the test's own facades are gone, which
// matters because these refer to its services. Calls start work that ends later, so the tests
// drive the environment with run, runVoid and runUntil until the expected state appears. Tests
// that connect also bring the tunnel down and settle before they return.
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
        // Signing out must reach the window as one change, without passing through a status in
        // between.
        QCOMPARE(status.count(), 1);
    }

    void signInGivesTheTextToShow_data()
    {
        QTest::addColumn<QString>("username");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        // The two refusals read differently: an unknown name gets the text about name or password,
        // a wrong password the general one. An empty text means that the sign-in worked.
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
        // The environment starts with a session, which has to end before a sign-in can be tried.
        m_t->runVoid(env().auth->signOut());
        LiveAuth auth(*env().auth, vpn());
        QCOMPARE(auth.status(), AuthFacade::SignedOut);
        QCOMPARE(m_t->run(auth.signIn(username, password)), error);
        QCOMPARE(auth.signedIn(), error.isEmpty());
    }

    // While connected the uptime ticks every second; only its own signal fires.
    void uptimeTicksAloneWhileConnected()
    {
        LiveVpn live(vpn(), env().clock);
        QCOMPARE(live.status(), VpnFacade::Disconnected);
        QVERIFY(live.proxyMode());
        QSignalSpy status(&live, &VpnFacade::statusChanged);
        live.toggle();
        QVERIFY2(m_t->runUntil([&] { return live.status() == VpnFacade::Connected; }), qPrintable(m_t->why()));
        QVERIFY(live.active());
        QCOMPARE(status.count(), 2); // connecting, connected

        // Forgets the two changes of the connecting phase, so the zero expected below covers the
        // connected time alone.
        status.clear();
        // The connection manager's own listeners do not hear the seconds tick (the channel's
        // first reading may still arrive meanwhile).
        int managerNotified = 0;
        vpn().addListener([&] { ++managerNotified; }, &live);
        // The spies are made only once connected, so what they count belongs to the ticking and
        // not to the start.
        QSignalSpy uptime(&live, &VpnFacade::uptimeSecondsChanged);
        QSignalSpy error(&live, &VpnFacade::errorTextChanged);
        QSignalSpy proxy(&live, &VpnFacade::proxyModeChanged);
        QVERIFY(m_t->runUntil([&] { return live.uptimeSeconds() >= 6; }));
        // Five signals are enough for six seconds, because a first tick may have passed before the
        // spy was listening.
        QVERIFY(uptime.count() >= 5);
        // Six seconds heard by the manager's listeners would give about six calls. Up to two
        // leaves room for the channel's reading and still catches a tick that leaks through.
        QVERIFY2(managerNotified <= 2, qPrintable(QString::number(managerNotified)));
        QCOMPARE(status.count(), 0);
        QCOMPARE(error.count(), 0);
        QCOMPARE(proxy.count(), 0);

        live.toggle();
        QVERIFY2(m_t->runUntil([&] { return live.status() == VpnFacade::Disconnected; }), qPrintable(m_t->why()));
        // The started disconnect ends (the engine is stopped) before the service goes away.
        QVERIFY(m_t->runUntil([&] { return !m_t->run(m_t->engine->isRunning()); }));
        m_t->settle();
    }

    // A system proxy that could not be set is not a working connection, and the facade says
    // the proxy is not set; the next good connect clears that.
    void failedSystemProxyIsNotShownAsConnected()
    {
        LiveVpn live(vpn(), env().clock);
        // Makes the store fail on the record for restoring the proxy, which makes the connect end
        // in an error instead of a changed system proxy.
        env().store.failingKeys.insert(QStringLiteral("system_proxy_restore_v1"));
        QSignalSpy failure(&live, &VpnFacade::failureChanged);
        live.connectVpn();
        QVERIFY2(m_t->runUntil([&] { return live.status() == VpnFacade::Error; }), qPrintable(m_t->why()));
        QVERIFY(live.systemProxyFailed());
        QVERIFY(failure.count() >= 1);
        // Checked twice, in the service's own state and in the Windows setting itself, because
        // either could be left behind by a half-finished connect.
        QVERIFY(!vpn().state().proxyCaptureActive());
        QVERIFY(!WindowsSystemProxy::isPointingAt(m_t->proxyPort));

        // The same facade connects again once the store works, which shows that the failure does
        // not stick to it.
        env().store.failingKeys.clear();
        live.connectVpn();
        QVERIFY2(m_t->runUntil([&] { return live.status() == VpnFacade::Connected; }), qPrintable(m_t->why()));
        QVERIFY(!live.systemProxyFailed());
        // Only the first ten characters, the word itself, are compared; what follows it in the
        // title is left open.
        QCOMPARE(live.connectedTitle().left(10), QStringLiteral("Подключено"));
        QVERIFY(live.showsProxyIndicator());
        live.disconnectVpn();
        QVERIFY(m_t->runUntil([&] { return live.status() == VpnFacade::Disconnected; }));
        // The facade can show Disconnected before the engine has stopped, so the test waits for
        // the engine as well before the environment goes away.
        QVERIFY(m_t->runUntil([&] { return !m_t->run(m_t->engine->isRunning()); }));
        m_t->settle();
    }

    // The account as the home screen reads it: the subscription's state, plan and days.
    void accountMapsTheSubscription()
    {
        LiveAuth auth(*env().auth, vpn());
        const QVariantMap user = auth.user();
        QCOMPARE(user.value(QStringLiteral("username")).toString(), QStringLiteral("demo"));
        // A missing first name is left out of the map altogether, not given as an empty text.
        QVERIFY(!user.contains(QStringLiteral("firstName")));
        QCOMPARE(user.value(QStringLiteral("state")).toString(), QStringLiteral("active"));
        QCOMPARE(user.value(QStringLiteral("plan")).toString(), QStringLiteral("month"));
        QVERIFY2(user.value(QStringLiteral("days")).toInt() > 7, qPrintable(user.value(QStringLiteral("days")).toString()));
        QVERIFY(auth.notice().isEmpty());

        QSignalSpy notice(&auth, &AuthFacade::noticeChanged);
        SubscriptionNotice expired;
        expired.text = QStringLiteral("Подписка закончилась");
        expired.webPageUrl = QStringLiteral("http://pay.example.net/renew");
        // Noon local time, so that the date shown is the same day wherever the test runs:
        // 05.03.2025.
        expired.expiresAt = QDateTime(QDate(2025, 3, 5), QTime(12, 0), Qt::LocalTime);
        env().auth->markSubscriptionExpired(expired);
        // The expiry comes from the service, not from a call on the facade, and must still arrive
        // as exactly one notice.
        QCOMPARE(notice.count(), 1);
        QCOMPARE(auth.notice().value(QStringLiteral("webPageUrl")).toString(), QStringLiteral("http://pay.example.net/renew"));
        QCOMPARE(auth.user().value(QStringLiteral("expiredOn")).toString(), QStringLiteral("05.03.2025"));
        // A page from the headers is opened only when it is https.
        QVERIFY(!AuthFacade::mayOpen(auth.notice().value(QStringLiteral("webPageUrl")).toString()));
        QVERIFY(AuthFacade::mayOpen(QStringLiteral("https://pay.example.net/renew")));
        // The scheme alone is not enough: an https address without a host is refused too.
        QVERIFY(!AuthFacade::mayOpen(QStringLiteral("https:///renew")));
    }

    // Signing out from the home screen stops the account's tunnel first.
    void signOutStopsTheTunnelFirst()
    {
        LiveAuth auth(*env().auth, vpn());
        // Connected through the service itself, so the facade has to find a tunnel that it did not
        // start.
        m_t->runVoid(vpn().connect());
        QVERIFY2(vpn().state().status == VpnStatus::connected, qPrintable(m_t->why()));
        auth.signOut();
        // The flag is already up when the call returns, while the work goes on behind it.
        QVERIFY(auth.signingOut());
        // Both conditions are needed: the session may end before the facade has finished its own
        // steps.
        QVERIFY(m_t->runUntil([&] { return auth.status() == AuthFacade::SignedOut && !auth.signingOut(); }));
        QCOMPARE(vpn().state().status, VpnStatus::disconnected);
        m_t->settle();
    }

    void settingsStoreAndFollow()
    {
        SettingsService service(env().storage);
        LiveSettings settings(service);
        // Each value shows once stored.
        settings.setLocaleCode(QStringLiteral("en"));
        QVERIFY(m_t->runUntil([&] { return settings.localeCode() == QStringLiteral("en"); }));
        // The service is read next to the facade, so a value held only by the facade would not
        // pass.
        QCOMPARE(service.localeCode(), std::optional<QString>(QStringLiteral("en")));
        settings.setLocaleCode(QString());
        QVERIFY(m_t->runUntil([&] { return settings.localeCode().isEmpty(); }));
        // An empty code removes the choice: the service then holds no value, not an empty one.
        QCOMPARE(service.localeCode(), std::nullopt);

        settings.setAutoSwitchMode(true);
        QVERIFY(m_t->runUntil([&] { return settings.autoSwitchMode(); }));
        QVERIFY(service.autoSwitchMode());

        // This setter can be waited for, so the value is checked right after it without polling.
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
        // Records the text as it reads at each signal, so a fall back to an older one would appear
        // as an extra entry.
        connect(&settings, &SettingsFacade::splitTunnelAppsRawChanged, this, [&] { seen << settings.splitTunnelAppsRaw(); });
        for (const QString& text : {QStringLiteral("a"), QStringLiteral("a."), QStringLiteral("a.exe\n b.exe ")})
            settings.setSplitTunnelAppsRaw(text);
        // Waits for the last of the three texts to reach the store. Settling afterwards lets late
        // writes finish, since those are what could bring an older text back.
        QVERIFY(m_t->runUntil([&] { return service.splitTunnelAppsRaw() == QStringLiteral("a.exe\n b.exe "); }));
        m_t->settle();
        // Three edits, three signals, in the order typed: the raw text keeps its spaces and line
        // break as they were.
        QCOMPARE(seen, QStringList({"a", "a.", "a.exe\n b.exe "}));
        // The list made from the raw text is split by line and trimmed, so " b.exe " becomes
        // b.exe.
        QCOMPARE(settings.splitTunnelApps(), QStringList({"a.exe", "b.exe"}));
    }
};

QTEST_GUILESS_MAIN(LiveServicesTest)
#include "test_live_services.moc"
