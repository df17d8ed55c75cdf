// The account, family and referral calls against the local backend: preconditions, the
// answer tables, the profile updates and the self-test's bare request.
#include <QTest>

#include "auth_test_env.h"
#include "backend/device_headers.h"
#include "backend/device_id.h"

namespace {

// Runs one call by name; gives "ok", the AuthException code or "HttpError.<kind>".
struct Outcome {
    QString code;
    std::optional<QString> message;
};

Outcome runCall(AccountService& account, const QString& op)
{
    try {
        if (op == "fetchDevices") test::waitFor(account.fetchDevices());
        else if (op == "revokeDevice") test::waitFor(account.revokeDevice(1));
        else if (op == "fetchNotifications") test::waitFor(account.fetchNotifications());
        else if (op == "acceptPrivacy") test::waitFor(account.acceptPrivacy());
        else if (op == "setAnalyticsConsent") test::waitFor(account.setAnalyticsConsent(true));
        else if (op == "claimTrial") test::waitFor(account.claimTrial());
        else if (op == "resendVerificationEmail") test::waitFor(account.resendVerificationEmail());
        else if (op == "changeEmail") test::waitFor(account.changeEmail("new@example.test"));
        else if (op == "changePassword") test::waitFor(account.changePassword("new-secret", "demo-password"));
        else if (op == "fetchReferrals") test::waitFor(account.fetchReferrals());
        else if (op == "attachReferrer") test::waitFor(account.attachReferrer("X"));
        else qFatal("unknown operation");
    } catch (const AuthException& e) {
        return {e.code(), e.message()};
    } catch (const HttpError& e) {
        return {QStringLiteral("HttpError.") + HttpError::kindName(e.kind()), std::nullopt};
    }
    return {QStringLiteral("ok"), std::nullopt};
}

struct Route {
    QByteArray method;
    QString path;
};

Route routeOf(const QString& op)
{
    static const QMap<QString, Route> routes{
        {"fetchDevices", {"GET", "/api/devices"}},
        {"revokeDevice", {"POST", "/api/devices/*"}},
        {"fetchNotifications", {"GET", "/api/notifications"}},
        {"acceptPrivacy", {"POST", "/api/privacy/accept"}},
        {"setAnalyticsConsent", {"POST", "/api/privacy/analytics"}},
        {"claimTrial", {"POST", "/api/trial/claim"}},
        {"resendVerificationEmail", {"POST", "/api/auth/mobile-resend-verification"}},
        {"changeEmail", {"POST", "/api/auth/mobile-change-email"}},
        {"changePassword", {"POST", "/api/change-password"}},
        {"fetchReferrals", {"GET", "/api/referrals"}},
        {"attachReferrer", {"POST", "/api/referrals/attach"}},
    };
    return routes.value(op);
}

}

class AccountCallsTest : public QObject {
    Q_OBJECT
private slots:
    void callsNeedAToken_data()
    {
        QTest::addColumn<QString>("op");
        for (const char* op : {"fetchDevices", "revokeDevice", "fetchNotifications", "acceptPrivacy", "setAnalyticsConsent",
                               "claimTrial", "resendVerificationEmail", "changeEmail", "changePassword", "fetchReferrals",
                               "attachReferrer"})
            QTest::newRow(op) << QString(op);
    }
    void callsNeedAToken()
    {
        QFETCH(QString, op);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.backend().clearRequests();
        QCOMPARE(runCall(*env.account, op).code, QStringLiteral("unauthorized"));
        QVERIFY(env.backend().requests().isEmpty());
    }

    void callsWithoutTokenThatDoNotThrow()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.backend().clearRequests();
        test::waitFor(env.account->markAllNotificationsRead());
        QVERIFY(!test::waitFor(env.account->mintWebHandoffNonce()));
        QCOMPARE(test::waitFor(env.account->fetchFamily()), FamilyState::disabled());
        QCOMPARE(test::waitFor(env.account->joinFamily("trev-abcd-efgh")), FamilyResult::failed());
        QCOMPARE(test::waitFor(env.account->leaveFamily()), FamilyResult::failed());
        QVERIFY(!test::waitFor(env.account->createFamilyInvite()).invite);
        QVERIFY(env.backend().requests().isEmpty());
    }

    void answerTable_data()
    {
        QTest::addColumn<QString>("op");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("message"); // expected message; "-" = none

        QTest::newRow("devices 200") << "fetchDevices" << 200 << QByteArray("{}") << "ok" << "-";
        QTest::newRow("devices 404") << "fetchDevices" << 404 << QByteArray(R"({"error":"x"})") << "devices_fetch_failed" << "-";
        QTest::newRow("devices 5xx") << "fetchDevices" << 500 << QByteArray("{}") << "HttpError.badResponse" << "-";
        QTest::newRow("revoke 200") << "revokeDevice" << 200 << QByteArray() << "ok" << "-";
        QTest::newRow("revoke 404") << "revokeDevice" << 404 << QByteArray(R"({"error":"x"})") << "device_revoke_failed" << "-";
        QTest::newRow("notifications 200") << "fetchNotifications" << 200 << QByteArray("{}") << "ok" << "-";
        QTest::newRow("notifications 403") << "fetchNotifications" << 403 << QByteArray("{}") << "notifications_failed" << "-";
        QTest::newRow("privacy 200") << "acceptPrivacy" << 200 << QByteArray() << "ok" << "-";
        QTest::newRow("privacy 400 bare") << "acceptPrivacy" << 400 << QByteArray("{}") << "version_mismatch" << "-";
        QTest::newRow("privacy 400 error") << "acceptPrivacy" << 400 << QByteArray(R"({"error":"stale"})") << "stale" << "-";
        QTest::newRow("privacy 401") << "acceptPrivacy" << 401 << QByteArray(R"({"error":"x"})") << "unauthorized" << "-";
        QTest::newRow("privacy 409") << "acceptPrivacy" << 409 << QByteArray(R"({"error":"x"})") << "accept_failed" << "-";
        QTest::newRow("analytics 200") << "setAnalyticsConsent" << 200 << QByteArray() << "ok" << "-";
        QTest::newRow("analytics 401") << "setAnalyticsConsent" << 401 << QByteArray() << "unauthorized" << "-";
        QTest::newRow("analytics 400") << "setAnalyticsConsent" << 400 << QByteArray(R"({"error":"x"})") << "analytics_consent_failed" << "-";
        QTest::newRow("trial 200") << "claimTrial" << 200 << QByteArray(R"({"expires_at":"2027-01-01T00:00:00Z"})") << "ok" << "-";
        QTest::newRow("trial 400 bare") << "claimTrial" << 400 << QByteArray("{}") << "trial_failed" << "-";
        QTest::newRow("trial 400 error") << "claimTrial" << 400 << QByteArray(R"({"error":"trial_already_used"})") << "trial_already_used" << "-";
        QTest::newRow("trial 401") << "claimTrial" << 401 << QByteArray() << "unauthorized" << "-";
        QTest::newRow("trial 403") << "claimTrial" << 403 << QByteArray(R"({"error":"x"})") << "trial_failed" << "-";
        QTest::newRow("resend 200") << "resendVerificationEmail" << 200 << QByteArray() << "ok" << "-";
        QTest::newRow("resend 429") << "resendVerificationEmail" << 429 << QByteArray(R"({"retry_after":60})") << "rate_limited" << "60";
        QTest::newRow("resend 429 bare") << "resendVerificationEmail" << 429 << QByteArray() << "rate_limited" << "-";
        QTest::newRow("resend 400 bare") << "resendVerificationEmail" << 400 << QByteArray() << "resend_failed" << "-";
        QTest::newRow("resend 400 error") << "resendVerificationEmail" << 400 << QByteArray(R"({"error":"already_verified"})") << "already_verified" << "-";
        QTest::newRow("resend 404") << "resendVerificationEmail" << 404 << QByteArray(R"({"error":"x"})") << "resend_failed" << "-";
        QTest::newRow("email ok") << "changeEmail" << 200 << QByteArray(R"({"ok":true})") << "ok" << "-";
        QTest::newRow("email ok false") << "changeEmail" << 200 << QByteArray(R"({"ok":false,"error":"email_taken"})") << "email_taken" << "-";
        QTest::newRow("email 200 bare") << "changeEmail" << 200 << QByteArray("{}") << "change_email_failed" << "-";
        QTest::newRow("email 429") << "changeEmail" << 429 << QByteArray(R"({"retry_after":"30"})") << "rate_limited" << "30";
        QTest::newRow("email 400") << "changeEmail" << 400 << QByteArray(R"({"error":"bad_email"})") << "bad_email" << "-";
        QTest::newRow("password 200") << "changePassword" << 200 << QByteArray() << "ok" << "-";
        QTest::newRow("password 400") << "changePassword" << 400 << QByteArray(R"({"error":"wrong_old"})") << "wrong_old" << "-";
        QTest::newRow("password empty error") << "changePassword" << 400 << QByteArray(R"({"error":""})") << "change_failed" << "-";
        QTest::newRow("referrals 200") << "fetchReferrals" << 200 << QByteArray("{}") << "ok" << "-";
        QTest::newRow("referrals 200 empty") << "fetchReferrals" << 200 << QByteArray() << "referrals_failed" << "-";
        QTest::newRow("referrals 404") << "fetchReferrals" << 404 << QByteArray("{}") << "referrals_failed" << "-";
        QTest::newRow("attach 409") << "attachReferrer" << 409 << QByteArray(R"({"reason":"already"})") << "ok" << "-";
        QTest::newRow("attach 5xx") << "attachReferrer" << 503 << QByteArray() << "HttpError.badResponse" << "-";
    }
    void answerTable()
    {
        QFETCH(QString, op);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        QFETCH(QString, message);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const Route route = routeOf(op);
        env.backend().addRoute(route.method, route.path, [status, body](const DevRequest&) {
            return body.isEmpty() ? DevReply::empty(status) : DevReply::bytes(body, "application/json", status);
        });
        const Outcome outcome = runCall(*env.account, op);
        QCOMPARE(outcome.code, expected);
        QCOMPARE(outcome.message.value_or("-"), message);
        // A 401 also ends the session through the guard.
        VirtualClock::drainEvents();
        QTRY_COMPARE(env.auth->status(), status == 401 ? AuthStatus::signedOut : AuthStatus::ready);
    }

    void devicesAndRevoke()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const DeviceList list = test::waitFor(env.account->fetchDevices());
        QCOMPARE(list.limit, 5);
        QCOMPARE(list.active, 1);
        QCOMPARE(list.devices.size(), 1);
        QCOMPARE(list.devices[0].name, QStringLiteral("Ноутбук"));
        QCOMPARE(list.devices[0].lastSeen, std::optional<QString>("2026-12-10T12:00:00Z"));
        const DevRequest req = env.backend().requestsTo("/api/devices").last();
        QCOMPARE(req.header("Authorization"), QStringLiteral("Bearer ") + *env.auth->token());
        test::waitFor(env.account->revokeDevice(list.devices[0].id));
        QCOMPARE(env.backend().requests().last().path, QStringLiteral("/api/devices/1/revoke"));
        QCOMPARE(runCall(*env.account, "revokeDevice").code, QStringLiteral("device_revoke_failed"));
        QVERIFY(test::waitFor(env.account->fetchDevices()).devices.isEmpty());
    }

    void notificationsAndReadAll()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const auto list = test::waitFor(env.account->fetchNotifications());
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[1].type, QStringLiteral("billing"));
        QCOMPARE(env.backend().requestsTo("/api/notifications").last().query.queryItemValue("limit"), QStringLiteral("50"));
        QCOMPARE(env.auth->user()->unreadNotifications, 2);
        env.store.log.clear();
        test::waitFor(env.account->markAllNotificationsRead());
        QCOMPARE(env.auth->user()->unreadNotifications, 0);
        VirtualClock::drainEvents();
        QVERIFY(!env.store.log.contains("write account_snapshot_v1")); // the snapshot is not rewritten
    }

    void readAllClearsTheCountOnlyWhenAccepted_data()
    {
        QTest::addColumn<int>("status"); // 0: the connection drops
        QTest::addColumn<qint64>("unread");
        QTest::newRow("200") << 200 << qint64(0);
        QTest::newRow("204") << 204 << qint64(0);
        QTest::newRow("400") << 400 << qint64(2);
        QTest::newRow("404") << 404 << qint64(2);
        QTest::newRow("503") << 503 << qint64(2);
        QTest::newRow("no answer") << 0 << qint64(2);
    }
    void readAllClearsTheCountOnlyWhenAccepted()
    {
        QFETCH(int, status);
        QFETCH(qint64, unread);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        if (status == 0) env.backend().closeConnection("/api/notifications/read-all");
        else env.backend().forceStatus(status, "/api/notifications/read-all");
        test::waitFor(env.account->markAllNotificationsRead()); // never throws
        QCOMPARE(env.auth->user()->unreadNotifications, unread);
    }

    void privacyAndAnalyticsUpdateTheProfile()
    {
        AuthTestEnv env;
        auto& demo = env.accounts().accounts[1001];
        demo.privacyRequired = "2026-02";
        demo.analyticsConsent.reset();
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        QVERIFY(env.auth->user()->needsPrivacyConsent());
        QVERIFY(env.auth->user()->analyticsConsentRequired);
        test::waitFor(env.account->acceptPrivacy());
        const DevRequest sent = env.backend().requestsTo("/api/privacy/accept").last();
        QCOMPARE(sent.header("Content-Type"), QStringLiteral("application/json"));
        QCOMPARE(QString::fromUtf8(sent.body), QStringLiteral(R"({"version":"2026-02"})"));
        QVERIFY(!env.auth->user()->needsPrivacyConsent());

        test::waitFor(env.account->setAnalyticsConsent(false));
        QCOMPARE(QString::fromUtf8(env.backend().requestsTo("/api/privacy/analytics").last().body), QStringLiteral(R"({"accepted":false})"));
        QCOMPARE(env.auth->user()->analyticsConsent, std::optional<bool>(false));
        QVERIFY(!env.auth->user()->analyticsConsentRequired);
        QTRY_VERIFY(env.store.values.value("account_snapshot_v1").contains("\"privacy_accepted_version\":\"2026-02\""));
        QTRY_VERIFY(env.store.values.value("account_snapshot_v1").contains("\"analytics_consent\":false"));
    }

    void acceptPrivacyWithoutARequiredVersionSendsNothing()
    {
        AuthTestEnv env;
        env.accounts().accounts[1001].privacyRequired.clear();
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        test::waitFor(env.account->acceptPrivacy());
        QVERIFY(env.backend().requestsTo("/api/privacy/accept").isEmpty());
    }

    void trialEmailAndPassword()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        test::waitFor(env.auth->signUp("trial-user", "first-secret", QString("trial@example.test")));
        QVERIFY(env.auth->user()->canClaimTrial());
        const auto expires = test::waitFor(env.account->claimTrial());
        QVERIFY(expires && !expires->isEmpty());
        QCOMPARE(env.auth->user()->subscriptionState(), SubscriptionState::active); // refreshed
        QCOMPARE(runCall(*env.account, "claimTrial").code, QStringLiteral("trial_already_used"));

        test::waitFor(env.account->resendVerificationEmail());
        QCOMPARE(env.backend().requests().at(env.backend().requests().size() - 1).query.queryItemValue("lang"), QStringLiteral("ru"));

        try {
            test::waitFor(env.account->changeEmail("demo@trevalune.test"));
            QFAIL("expected a refusal");
        } catch (const AuthException& e) {
            QCOMPARE(changeEmailMessage(e.code()), QStringLiteral("Этот адрес уже используется."));
        }
        test::waitFor(env.account->changeEmail("  moved@example.test "));
        QCOMPARE(env.auth->user()->email, std::optional<QString>("moved@example.test"));

        try {
            test::waitFor(env.account->changePassword("second-secret", "not-the-old-one"));
            QFAIL("expected a refusal");
        } catch (const AuthException& e) {
            QCOMPARE(passwordChangeErrorText(e.code(), e.message()), QStringLiteral("Текущий пароль неверный."));
        }
        test::waitFor(env.account->changePassword("second-secret", "first-secret"));
        QCOMPARE(QString::fromUtf8(env.backend().requestsTo("/api/change-password").last().body),
                 QStringLiteral(R"({"old_password":"first-secret","new_password":"second-secret"})"));
        test::waitFor(env.auth->signOut());
        test::waitFor(env.auth->signIn("trial-user", "second-secret"));
        QCOMPARE(env.auth->status(), AuthStatus::ready);
    }

    void webHandoff()
    {
        AuthTestEnv env;
        QList<QUrl> opened;
        env.account->openExternalUrl = [&](const QUrl& u) { opened << u; return true; };
        test::waitFor(env.auth->bootstrap());

        // Without a token: the plain page, and the handoff is still noted.
        QVERIFY(test::waitFor(env.account->openWebViaHandoff("/pay?plan=year")));
        QCOMPARE(opened.last(), QUrl("https://web.example.test/pay?plan=year"));
        QVERIFY(env.auth->consumePendingHandoff());
        QVERIFY(!env.auth->consumePendingHandoff());

        env.signInDemo(); // region "ru": the regional address
        QVERIFY(test::waitFor(env.account->openWebViaHandoff("/pay")));
        const QUrl u = opened.last();
        QCOMPARE(u.host(), QStringLiteral("ru.web.example.test"));
        QCOMPARE(u.path(), QStringLiteral("/auth/web-handoff"));
        const QUrlQuery q(u);
        QVERIFY(env.accounts().handoffNonces.contains(q.queryItemValue("nonce")));
        QCOMPARE(q.queryItemValue("to", QUrl::FullyDecoded), QStringLiteral("/pay"));
        QVERIFY(env.auth->pendingHandoff());

        // A failing nonce request falls back to the plain page.
        env.backend().forceStatus(503, "/api/auth/web-handoff");
        QVERIFY(!test::waitFor(env.account->mintWebHandoffNonce()));
        test::waitFor(env.account->openWebViaHandoff("/renew"));
        QCOMPARE(opened.last(), QUrl("https://ru.web.example.test/renew"));
    }

    void webBaseFollowsTheLocale()
    {
        AuthTestEnv env;
        QList<QUrl> opened;
        env.account->openExternalUrl = [&](const QUrl& u) { opened << u; return true; };
        env.account->localeName = []() { return QStringLiteral("ru_RU"); };
        test::waitFor(env.account->openWebViaHandoff("/x"));
        QCOMPARE(opened.last().host(), QStringLiteral("ru.web.example.test"));
        env.account->localeName = []() -> QString { throw std::runtime_error("no locale"); };
        test::waitFor(env.account->openWebViaHandoff("/x"));
        QCOMPARE(opened.last().host(), QStringLiteral("web.example.test"));
    }

    void selfTestSendsABareRequest()
    {
        AuthTestEnv env;
        DeviceId::_resetForTests();
        DeviceHeaders::_resetForTests();
        test::waitFor(DeviceId::ensure(env.storage));
        test::waitFor(DeviceHeaders::ensure());
        DeviceHeaders::setDeviceName(QStringLiteral("Рабочий ноутбук"));
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        // The account's own requests carry the device identity; this one becomes current.
        const DeviceList devices = test::waitFor(env.account->fetchDevices());
        const DevRequest own = env.backend().requestsTo("/api/devices").last();
        QCOMPARE(own.header("X-Device-Id"), *DeviceId::installId());
        QVERIFY(own.headers.contains("X-Platform"));
        QCOMPARE(devices.devices.size(), 2);
        QVERIFY(devices.devices[1].isCurrent);
        QCOMPARE(devices.devices[1].name, QStringLiteral("Рабочий ноутбук"));

        QVERIFY(test::waitFor(env.account->selfTestVpn()).contains(QStringLiteral("127.0.0.1")));
        const DevRequest req = env.backend().requestsTo("/ip-echo").last();
        for (const auto& [name, value] : req.headers.entries()) {
            const QByteArray n = name.toLower();
            QVERIFY2(n != "authorization" && !n.startsWith("x-device") && !n.startsWith("x-platform")
                         && !n.startsWith("x-app") && !n.startsWith("x-os"),
                     name.constData());
        }

        env.backend().forceStatus(503, "/ip-echo");
        const Outcome failed = [&] {
            try {
                test::waitFor(env.account->selfTestVpn());
            } catch (const AuthException& e) {
                return Outcome{e.code(), e.message()};
            }
            return Outcome{"ok", std::nullopt};
        }();
        QCOMPARE(failed.code, QStringLiteral("selftest_failed"));
        QVERIFY(failed.message && failed.message->contains("503"));
        env.backend().forceStatus(404, "/ip-echo");
        QCOMPARE(runCallSelfTest(*env.account), QStringLiteral("selftest_failed"));
        QCOMPARE(env.auth->status(), AuthStatus::ready);

        // Sign-out drops the user's device name; the default one is sent again.
        QCOMPARE(DeviceHeaders::headers().value("X-Device-Name"),
                 QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("Рабочий ноутбук"))));
        test::waitFor(env.auth->signOut());
        QVERIFY(DeviceHeaders::headers().value("X-Device-Name") != QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("Рабочий ноутбук"))));
        DeviceHeaders::_resetForTests();
        DeviceId::_resetForTests();
    }

    void family()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        FamilyState state = test::waitFor(env.account->fetchFamily());
        QVERIFY(state.enabled);
        QCOMPARE(state.role, FamilyRole::owner);
        QVERIFY(state.canInvite);
        QCOMPARE(state.members, (QList<FamilyMember>{{1003, "family-member"}}));
        QCOMPARE(state.max, std::optional<qint64>(5));

        const FamilyInviteResult invite = test::waitFor(env.account->createFamilyInvite());
        QVERIFY(invite.result.ok);
        QVERIFY(invite.invite);
        QVERIFY(invite.invite->expiresAt);
        QCOMPARE(normalizeFamilyCode(invite.invite->link), std::optional<QString>(invite.invite->code));
        QCOMPARE(env.backend().requestsTo("/api/family/invite").last().header("Content-Type"), QStringLiteral("application/json"));

        test::waitFor(env.auth->signOut());
        test::waitFor(env.auth->signUp("joiner", "joiner-secret"));
        QVERIFY(!test::waitFor(env.account->fetchFamily()).enabled);
        const FamilyResult wrong = test::waitFor(env.account->joinFamily("trev-zzzz-zzzz"));
        QCOMPARE(wrong, (FamilyResult{false, QString("Код не найден")}));
        QVERIFY(test::waitFor(env.account->joinFamily(*normalizeFamilyCode(invite.invite->link))).ok);
        state = test::waitFor(env.account->fetchFamily());
        QCOMPARE(state.role, FamilyRole::member);
        QVERIFY(!state.canInvite);
        QVERIFY(test::waitFor(env.account->leaveFamily()).ok);
        QCOMPARE(test::waitFor(env.account->leaveFamily()).message, std::optional<QString>("Вы не участник семьи"));

        test::waitFor(env.auth->signOut());
        env.signInDemo();
        QVERIFY(test::waitFor(env.account->revokeFamilyMember(1003)).ok);
        QCOMPARE(QString::fromUtf8(env.backend().requestsTo("/api/family/revoke").last().body), QStringLiteral(R"({"member_id":1003})"));
        QVERIFY(!test::waitFor(env.account->revokeFamilyMember(1003)).ok);
    }

    void familyOddAnswers()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        env.backend().forceStatus(404, "/api/family");
        QCOMPARE(test::waitFor(env.account->fetchFamily()), FamilyState::disabled());
        env.backend().addRoute("POST", "/api/family/invite", [](const DevRequest&) {
            return DevReply::json(Json{{"ok", true}, {"code", "trev-abcd-efgh"}, {"link", ""}});
        });
        const FamilyInviteResult r = test::waitFor(env.account->createFamilyInvite());
        QVERIFY(!r.invite);
        QCOMPARE(r.result, FamilyResult::failed());
        env.backend().addRoute("POST", "/api/family/leave", [](const DevRequest&) { return DevReply::text("<html>"); });
        QCOMPARE(test::waitFor(env.account->leaveFamily()), FamilyResult::failed());
        env.backend().forceStatus(502, "/api/family/join");
        bool threw = false;
        try {
            test::waitFor(env.account->joinFamily("x"));
        } catch (const HttpError&) {
            threw = true;
        }
        QVERIFY(threw);
    }

    void jsonBodiesSayJson_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("e-mail") << QStringLiteral("/api/auth/mobile-change-email");
        QTest::newRow("password") << QStringLiteral("/api/change-password");
        QTest::newRow("referrer") << QStringLiteral("/api/referrals/attach");
    }
    void jsonBodiesSayJson()
    {
        QFETCH(QString, path);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        if (path.contains("email")) test::waitFor(env.account->changeEmail("json@example.test"));
        else if (path.contains("password")) test::waitFor(env.account->changePassword("new-secret", "demo-password"));
        else test::waitFor(env.account->attachReferrer("DEMO2026"));
        const auto sent = env.backend().requestsTo(path);
        QVERIFY(!sent.isEmpty());
        QCOMPARE(sent.last().header("Content-Type"), QStringLiteral("application/json"));
    }

    void referrals()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const ReferralData d = test::waitFor(env.account->fetchReferrals());
        QCOMPARE(d.refCode, QStringLiteral("DEMO2026"));
        QCOMPARE(d.refLink, std::optional<QString>("https://trevalune.app/r/DEMO2026"));
        QCOMPARE(d.recentRewards.size(), 1);

        test::waitFor(env.auth->signOut());
        test::waitFor(env.auth->signUp("invited", "invited-secret"));
        const ReferralAttachResult missing = test::waitFor(env.account->attachReferrer("NOPE"));
        QVERIFY(!missing.ok);
        QCOMPARE(missing.reason, QStringLiteral("not_found"));
        QVERIFY(!missing.closesCard());
        const ReferralAttachResult ok = test::waitFor(env.account->attachReferrer("demo2026"));
        QVERIFY(ok.ok && ok.closesCard());
        const ReferralAttachResult again = test::waitFor(env.account->attachReferrer("DEMO2026"));
        QVERIFY(!again.ok);
        QVERIFY(again.closesCard());
    }

    void deviceRevokedAnswerIsNotAGuardSignOut()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        env.accounts().deviceRevoked = true;
        QCOMPARE(runCall(*env.account, "fetchDevices").code, QStringLiteral("devices_fetch_failed"));
        VirtualClock::drainEvents();
        QCOMPARE(env.auth->status(), AuthStatus::ready); // a 403 never ends the session by itself
    }

private:
    static QString runCallSelfTest(AccountService& account)
    {
        try {
            test::waitFor(account.selfTestVpn());
        } catch (const AuthException& e) {
            return e.code();
        }
        return QStringLiteral("ok");
    }
};

QTEST_GUILESS_MAIN(AccountCallsTest)
#include "test_account_calls.moc"
