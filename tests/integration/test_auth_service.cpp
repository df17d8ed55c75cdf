// The account service against the local backend over real HTTPS: sign-in kinds, restart,
// start-up retries, forced sign-out by the session guard, stale rejections, device
// revocation and the session epoch.
#include <QSignalSpy>
#include <QTest>

#include "auth_test_env.h"
#include "core/async.h"

namespace {

// Compared word for word against the notice the service gives when a session ends as unauthorized,
// so a wording change there has to be repeated here.
const QString kUnauthorizedNotice = QStringLiteral("Вход на этом компьютере больше не действует. Войдите снова.");

// Flattens the outcome of a call into one string, so that success, an account error and a
// transport error fit the same comparison. An AuthException gives its bare code, an HttpError gets
// a prefix as in "HttpError.badResponse", and "ok" means that neither was thrown. Other exception
// types pass through to the caller.
QString codeOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const AuthException& e) {
        return e.code();
    } catch (const HttpError& e) {
        return QStringLiteral("HttpError.") + HttpError::kindName(e.kind());
    }
    return QStringLiteral("ok");
}

// Holds the answers to one path until released.
class Gate final : public HttpInterceptor {
public:
    explicit Gate(QString path) : m_path(std::move(path)) {}
    // Keeps the answer back by parking this coroutine in the interceptor. The event loop goes on
    // running meanwhile, so a test can change the session while the answer is still on its way.
    QCoro::Task<> onResponse(HttpResponse& response) override
    {
        if (response.request.url.path() != m_path) co_return;
        // Counted before the wait starts, so a test that sees held reach 1 knows the answer has
        // come back and is being kept. The count does not go down on release.
        ++held;
        while (!open) co_await nextTurn();
    }
    // Read again after every nextTurn(), so setting it to true lets the answer go on a later turn
    // of the loop, not at the assignment itself. It stays open afterwards.
    bool open = false;
    int held = 0;

private:
    QString m_path;
};

// Collects the lines sent to the swallowed sink during its lifetime. The sink is shared and is
// reset to nothing at the end, not to a previous one, so two of these should not overlap.
struct SwallowedLines {
    QStringList lines;
    SwallowedLines() { setSwallowedSink([this](const QString& l) { lines << l; }); }
    // The sink captured this object's address, so it must be removed before the list goes away; a
    // later line would otherwise be written into a destroyed object.
    ~SwallowedLines() { setSwallowedSink(nullptr); }
    // Matches a part of a line, so a test can name the stable words and ignore the rest.
    bool has(const QString& part) const
    {
        for (const auto& l : lines)
            if (l.contains(part)) return true;
        return false;
    }
};

}

// Qt Test runs the private slots one by one, and a slot ending in _data supplies the rows for the
// slot of the same name. Every test builds its own AuthTestEnv, so stored values and backend
// accounts do not carry over.
class AuthServiceTest : public QObject {
    Q_OBJECT
private slots:
    void signInByPassword()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        // Read after bootstrap, so the difference checked below comes from the sign-in alone.
        const qint64 epoch = env.auth->sessionEpoch();
        env.signInDemo();
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->user()->username, QStringLiteral("demo"));
        QVERIFY(env.auth->user()->hasActiveSubscription());
        QCOMPARE(env.auth->sessionEpoch(), epoch + 1);
        QVERIFY(env.accounts().tokens.contains(*env.auth->token()));
        QCOMPARE(env.store.values.value("auth_token"), *env.auth->token());
        // Polled because the snapshot may be written after the sign-in has returned. The token is
        // compared without polling just above, so it has to be in the store by then.
        QTRY_VERIFY(env.store.values.contains("account_snapshot_v1"));

        const DevRequest req = env.backend().requestsTo("/api/auth/mobile-login").last();
        QVERIFY(!req.headers.contains("Authorization"));
        QCOMPARE(req.header("Content-Type"), QStringLiteral("application/json"));
        // Compared as text, which pins the key order and the absence of spaces as well as the
        // values.
        QCOMPARE(QString::fromUtf8(req.body), QStringLiteral(R"({"username":"demo@trevalune.test","password":"demo-password"})"));
    }

    void signInFailures_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("password");
        // Zero leaves the backend to judge the credentials itself; another value is forced as the
        // status of the sign-in route.
        QTest::addColumn<int>("forced");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wrong password") << "demo" << "nope" << 0 << "wrong_credentials";
        QTest::newRow("unknown user") << "ghost" << "x" << 0 << "invalid_credentials";
        QTest::newRow("rate limited") << "demo" << "demo-password" << 429 << "rate_limited";
        QTest::newRow("other status") << "demo" << "demo-password" << 404 << "forced";
        // codeOf adds the prefix only for HttpError, so this row shows that a 503 leaves signIn as
        // a transport error, while the 429 and 404 rows arrive as AuthException codes.
        QTest::newRow("5xx is the client's error") << "demo" << "demo-password" << 503 << "HttpError.badResponse";
    }
    void signInFailures()
    {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(int, forced);
        QFETCH(QString, expected);
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        if (forced) env.backend().forceStatus(forced, "/api/auth/mobile-login");
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signIn(login, password)); }), expected);
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        // A refused sign-in must leave no token behind, or the next start would try to resume a
        // session that was not granted.
        QVERIFY(!env.store.values.contains("auth_token"));
    }

    void signInWithSecondFactor()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        // The spaces around the login are deliberate: the padded name must still reach the twofa
        // account.
        test::waitFor(env.auth->signIn(" twofa ", "twofa-password"));
        QCOMPARE(env.auth->status(), AuthStatus::awaiting2FA);
        QVERIFY(env.auth->pendingTwoFactorSession());
        // The password alone gives no token; until the code is accepted there is just the pending
        // session.
        QVERIFY(!env.auth->token());

        QCOMPARE(codeOf([&] { test::waitFor(env.auth->verifyTwoFactor("000000")); }), QStringLiteral("invalid_code"));
        QCOMPARE(env.auth->status(), AuthStatus::awaiting2FA); // the code can be typed again
        QVERIFY(env.auth->pendingTwoFactorSession());

        // Follows a wrong code in the same pending session, so it shows both that the session
        // survived the failure and that a padded code is accepted.
        test::waitFor(env.auth->verifyTwoFactor(" 123456 "));
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QVERIFY(!env.auth->pendingTwoFactorSession());
        QCOMPARE(env.auth->user()->username, QStringLiteral("twofa"));
        QVERIFY(env.auth->user()->has2fa);
    }

    void twoFactorWithoutSessionAndCancel()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        // Replaces the sign-in answer with one that asks for a second factor but names no session
        // for it, which leaves the service waiting with nothing to verify against.
        env.backend().addRoute("POST", "/api/auth/mobile-login", [](const DevRequest&) {
            return DevReply::json(Json{{"twofa_required", true}});
        });
        test::waitFor(env.auth->signIn("twofa", "twofa-password"));
        QCOMPARE(env.auth->status(), AuthStatus::awaiting2FA);
        QVERIFY(!env.auth->pendingTwoFactorSession());
        env.backend().clearRequests();
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->verifyTwoFactor("123456")); }), QStringLiteral("no_pending_2fa"));
        // The error is raised before a request is made: without a pending session the code has
        // nowhere to go.
        QVERIFY(env.backend().requestsTo("/api/auth/mobile-2fa").isEmpty());

        const qint64 epoch = env.auth->sessionEpoch();
        env.auth->cancelTwoFactor();
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        // Cancelling moves the epoch although no token was ever issued, so work begun during the
        // unfinished sign-in counts as belonging to an older session.
        QCOMPARE(env.auth->sessionEpoch(), epoch + 1);
    }

    void signInByAccountKey()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signInKey("wrong-key")); }), QStringLiteral("invalid_key"));
        // A key of nothing but spaces ends with the same code as a wrong key.
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signInKey("   ")); }), QStringLiteral("invalid_key"));
        test::waitFor(env.auth->signInKey("  demo-account-key "));
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->user()->id, 1001);
        // Checks the body that was sent, which proves that the client trims the key itself and
        // does not rely on the backend to do it.
        QCOMPARE(jsonString(env.backend().requestsTo("/api/auth/mobile-key-login").last().json(), "key"),
                 QStringLiteral("demo-account-key"));
    }

    void answerWithoutTokenStoresNothing()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        // Answers with a profile but no token, so the sign-in looks successful until the token is
        // looked for.
        env.backend().addRoute("POST", "/api/auth/mobile-key-login", [](const DevRequest&) {
            return DevReply::json(Json{{"id", 5}, {"username", "x"}});
        });
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signInKey("k")); }), QStringLiteral("no_token_in_response"));
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        QVERIFY(!env.store.values.contains("auth_token"));
    }

    void signUp()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signUp("ab", "secret-1")); }), QStringLiteral("min_username"));
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signUp("demo", "secret-1")); }), QStringLiteral("username_taken"));
        test::waitFor(env.auth->signUp(" newbie ", "secret-1", QString("  "), std::nullopt));
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->user()->username, QStringLiteral("newbie"));
        const Json sent = env.backend().requestsTo("/api/auth/mobile-register").last().json();
        // A blank email and an absent referral code leave their keys out of the body altogether.
        // The text comparison also pins the two fields the test did not pass, marketing_opt_in and
        // lang.
        QCOMPARE(QString::fromStdString(sent.dump()),
                 QStringLiteral(R"({"username":"newbie","password":"secret-1","marketing_opt_in":false,"lang":"ru"})"));

        test::waitFor(env.auth->signOut());
        test::waitFor(env.auth->signUp("second", "secret-2", QString(" s@example.test "), QString(" DEMO2026 ")));
        const Json full = env.backend().requestsTo("/api/auth/mobile-register").last().json();
        // The counterpart of the shorter body above: optional values that are filled in are sent,
        // with the surrounding spaces removed.
        QVERIFY(full["email"] == "s@example.test");
        QVERIFY(full["ref_code"] == "DEMO2026");
    }

    void restartComesBackSignedIn()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const QString token = *env.auth->token();
        // The restart depends on this write. With a token but no snapshot, the status would stay
        // unknown after bootstrap instead of becoming ready.
        QTRY_VERIFY(env.store.values.contains("account_snapshot_v1"));

        // The stored values outlive the restart while the service begins again at unknown, as the
        // check two lines down shows.
        env.restart();
        env.backend().clearRequests();
        QCOMPARE(env.auth->status(), AuthStatus::unknown);
        test::waitFor(env.auth->bootstrap());
        // Ready from the snapshot before the backend has answered.
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->token(), std::optional<QString>(token));
        QCOMPARE(env.auth->user()->username, QStringLiteral("demo"));
        // The snapshot is shown at once, but the profile is still fetched in the background, and
        // exactly once.
        QTRY_COMPARE(env.backend().requestsTo("/api/me").size(), 1);
        const DevRequest me = env.backend().requestsTo("/api/me").first();
        QCOMPARE(me.header("Authorization"), QStringLiteral("Bearer ") + token);
        QTRY_COMPARE(env.auth->startupRefreshFailures(), 0);
        QCOMPARE(env.auth->status(), AuthStatus::ready);
    }

    void storedTokenWithoutSnapshotWaitsForTheBackend()
    {
        AuthTestEnv env;
        // A token without a snapshot gives nothing to show, so the status stays unknown after
        // bootstrap until /api/me decides. Here the backend does not know the token, and the
        // session ends as unauthorized.
        env.store.values.insert("auth_token", "token-the-backend-forgot");
        env.store.values.insert("support_outbox_v1", "[]");
        test::waitFor(env.auth->bootstrap());
        QCOMPARE(env.auth->status(), AuthStatus::unknown);
        QTRY_COMPARE(env.auth->status(), AuthStatus::signedOut);
        QCOMPARE(env.auth->consumeSignOutNotice(), std::optional<QString>(kUnauthorizedNotice));
        // Still readable after the notice has been consumed, so taking the text does not erase the
        // reason.
        QCOMPARE(env.auth->sessionEndReason(), std::optional<SessionEndReason>(SessionEndReason::unauthorized));
        QVERIFY(!env.store.values.contains("auth_token"));
        QVERIFY(env.store.values.contains("support_outbox_v1")); // kept for an unauthorized end
        QVERIFY(!env.auth->consumeSignOutNotice());
    }

    void unreadableSnapshotIsIgnored()
    {
        AuthTestEnv env;
        const QString token = env.accounts().issueToken(1001);
        env.store.values.insert("auth_token", token);
        // This is valid JSON but lacks the id. It is treated like a missing snapshot: the status
        // waits at unknown for the backend, and the token is kept.
        env.store.values.insert("account_snapshot_v1", "{\"username\":\"no id\"}");
        test::waitFor(env.auth->bootstrap());
        QCOMPARE(env.auth->status(), AuthStatus::unknown);
        QTRY_COMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->user()->id, 1001);
    }

    void startupRetriesRunOnTheClock()
    {
        AuthTestEnv env;
        const QString token = env.accounts().issueToken(1001);
        env.store.values.insert("auth_token", token);
        env.backend().forceStatus(503, "/api/me");
        SwallowedLines swallowed;
        test::waitFor(env.auth->bootstrap());
        auto meCount = [&] { return env.backend().requestsTo("/api/me").size(); };
        QTRY_COMPARE(env.auth->startupRefreshFailures(), 1);
        QCOMPARE(env.auth->status(), AuthStatus::unknown);
        // Pauses in milliseconds, each counted from the failure before it. On the virtual clock
        // the attempts fall at 0, 3000, 9000 and 18000, four in total.
        const qint64 steps[] = {3000, 6000, 9000};
        for (int i = 0; i < 3; ++i) {
            // Stops one millisecond short to prove that the retry is not early. For i = 0 the
            // clock moves 2999 and the count stays at 1; the last millisecond brings it to 2.
            env.clock.advance(steps[i] - 1);
            VirtualClock::drainEvents();
            QCOMPARE(meCount(), i + 1);
            env.clock.advance(1);
            // The clock is virtual but the request is real, so the test waits for the failure to
            // be counted before moving time again. Advancing sooner could pass the next pause
            // before it had been set.
            QTRY_COMPARE(env.auth->startupRefreshFailures(), i + 2);
            QCOMPARE(meCount(), i + 2);
        }
        // Ten minutes is far beyond the longest pause, so an attempt still scheduled would show up
        // here.
        env.clock.advance(600000); // no fifth attempt
        VirtualClock::drainEvents();
        QCOMPARE(meCount(), 4);
        QCOMPARE(env.auth->startupRefreshFailures(), 4);
        QVERIFY(swallowed.has(QStringLiteral("вход: обновление профиля на старте")));

        env.backend().clearSwitches();
        test::waitFor(env.auth->refreshUser()); // no token in memory yet: nothing
        QCOMPARE(meCount(), 4);
    }

    void startupRetrySucceedsAndResetsTheCount()
    {
        AuthTestEnv env;
        env.store.values.insert("auth_token", env.accounts().issueToken(1001));
        // A dropped connection, unlike a 503, brings no status at all, yet it counts as a start-up
        // failure and is retried in the same way.
        env.backend().closeConnection("/api/me");
        test::waitFor(env.auth->bootstrap());
        QTRY_COMPARE(env.auth->startupRefreshFailures(), 1);
        env.backend().clearSwitches();
        env.clock.advance(3000);
        QTRY_COMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->startupRefreshFailures(), 0);
    }

    void retryOfAnOlderSessionDoesNotRun()
    {
        AuthTestEnv env;
        env.store.values.insert("auth_token", env.accounts().issueToken(1001));
        env.backend().forceStatus(503, "/api/me");
        test::waitFor(env.auth->bootstrap());
        QTRY_COMPARE(env.auth->startupRefreshFailures(), 1);
        env.backend().clearSwitches();
        // Signs in while the first retry is still waiting for its 3000 ms, so that retry now
        // belongs to a session that has been replaced.
        env.signInDemo(); // a new session
        // Taken after the sign-in, so requests already made by the new session are not mistaken
        // for the old retry.
        const auto before = env.backend().requestsTo("/api/me").size();
        // Longer than the three pauses together (18000 ms), so a leftover retry would have had
        // time to run.
        env.clock.advance(30000);
        VirtualClock::drainEvents();
        QCOMPARE(env.backend().requestsTo("/api/me").size(), before);
    }

    void guarded401SignsOutExactlyOnce()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        env.store.values.insert("support_outbox_v1", "[\"queued\"]");
        int signOuts = 0;
        AuthStatus last = env.auth->status();
        env.auth->addListener([&] {
            // Counts moves into signedOut and not listener calls, because listeners are also told
            // about other changes.
            if (last != AuthStatus::signedOut && env.auth->status() == AuthStatus::signedOut) ++signOuts;
            last = env.auth->status();
        });
        // Expires the token on the backend alone. The client still believes it is signed in and
        // learns otherwise from the 401 answers.
        env.accounts().expireToken(*env.auth->token());

        // Two guarded calls answered 401 at about the same time.
        QString first, second;
        auto one = [&]() -> QCoro::Task<> {
            try { co_await env.account->fetchDevices(); } catch (const AuthException& e) { first = e.code(); }
        };
        auto two = [&]() -> QCoro::Task<> {
            try { co_await env.account->fetchNotifications(); } catch (const AuthException& e) { second = e.code(); }
        };
        // QCoro tasks start running when they are created, so both requests are under way before
        // the first one is awaited. Awaiting them one after the other at creation would test two
        // separate rejections instead.
        auto both = [&]() -> QCoro::Task<> {
            auto a = one();
            auto b = two();
            co_await a;
            co_await b;
        };
        test::waitFor(both());
        // The guard ending the session does not replace the callers' own errors: each call still
        // fails with the code of its operation.
        QCOMPARE(first, QStringLiteral("devices_fetch_failed"));
        QCOMPARE(second, QStringLiteral("notifications_failed"));
        QTRY_COMPARE(env.auth->status(), AuthStatus::signedOut);
        VirtualClock::drainEvents();
        QCOMPARE(signOuts, 1);
        QCOMPARE(env.auth->signOutNotice(), std::optional<QString>(kUnauthorizedNotice));
        QVERIFY(env.store.values.contains("support_outbox_v1"));
        QVERIFY(!env.store.values.contains("auth_token"));
        QVERIFY(!env.store.values.contains("account_snapshot_v1"));
        // No logout is sent, as the backend has already refused this token.
        QVERIFY(env.backend().requestsTo("/api/auth/mobile-logout").isEmpty());

        // A later sign-in clears the notice and the reason.
        env.signInDemo();
        QVERIFY(!env.auth->signOutNotice());
        QVERIFY(!env.auth->sessionEndReason());
    }

    void signInRequestsAreNotGuarded()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        // A refusal here is about the typed password and not about the running session, so it must
        // not sign the current user out.
        QCOMPARE(codeOf([&] { test::waitFor(env.auth->signIn("demo", "wrong")); }), QStringLiteral("wrong_credentials"));
        VirtualClock::drainEvents();
        QCOMPARE(env.auth->status(), AuthStatus::ready);
    }

    void staleTokenRejectionIsIgnored()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const QString oldToken = *env.auth->token();
        // Signs in again without signing out, which gives a second token and turns the first into
        // one from a past session.
        env.signInDemo();
        const QString current = *env.auth->token();
        QVERIFY(oldToken != current);
        env.accounts().expireToken(oldToken);
        SwallowedLines swallowed;

        // A request of the older session answered 401 on the guarded client.
        HttpRequest r;
        r.path = env.fixture.baseUrl() + "/api/devices";
        // The old token is set by hand to imitate a request that left before the second sign-in.
        r.headers.set("Authorization", QStringLiteral("Bearer ") + oldToken);
        const HttpResponse resp = test::waitFor(env.auth->client().send(r));
        // The guard leaves the answer as it is: the caller still sees the 401 even though the
        // session is kept.
        QCOMPARE(resp.status, 401);
        VirtualClock::drainEvents();
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QCOMPARE(env.auth->token(), std::optional<QString>(current));
        QVERIFY(swallowed.has(QStringLiteral("вход: 401 на ключ прошлой сессии (/api/devices) — текущую не трогаем: stale token")));

        // The last argument is the token the rejection refers to. It differs from the current one,
        // so the direct call is ignored just like the guarded answer.
        test::waitFor(env.auth->sessionRejected(SessionEndReason::unauthorized, "/x", std::nullopt, oldToken));
        QCOMPARE(env.auth->status(), AuthStatus::ready);
    }

    void deviceRevokedWipesFirstThenLogsOutWithTheOldToken()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const QString token = *env.auth->token();
        env.store.values.insert("support_outbox_v1", "[\"queued\"]");
        // Starts as true so that a false value at the end can come only from the handler below
        // having run and found the store already wiped.
        bool tokenStillStored = true;
        QString sentAuthorization;
        // Looks into the store at the moment the logout reaches the backend, which is how the
        // order of wiping and sending is observed.
        connect(&env.backend(), &DevBackend::requestReceived, this, [&](const DevRequest& r) {
            if (r.path != "/api/auth/mobile-logout") return;
            tokenStillStored = env.store.values.contains("auth_token");
            sentAuthorization = r.header("Authorization");
        });
        // The message from the server becomes the notice once its outer spaces are removed. No
        // token is passed here, and the rejection is applied to the current session.
        test::waitFor(env.auth->sessionRejected(SessionEndReason::deviceRevoked, "/sub", QString("  Отвязан в кабинете ")));
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        QCOMPARE(env.auth->signOutNotice(), std::optional<QString>("Отвязан в кабинете"));
        QCOMPARE(env.auth->sessionEndReason(), std::optional<SessionEndReason>(SessionEndReason::deviceRevoked));
        // Unlike an unauthorized end, a revoked device also loses its queued support messages.
        QVERIFY(!env.store.values.contains("support_outbox_v1"));
        // Polled because the logout may arrive after sessionRejected has finished. It carries the
        // old token although the store no longer has it, so the token must be held on to past the
        // wipe.
        QTRY_COMPARE(sentAuthorization, QStringLiteral("Bearer ") + token);
        QVERIFY(!tokenStillStored);
        QTRY_VERIFY(!env.accounts().tokens.contains(token));
    }

    void deviceRevokedWithoutMessageShowsTheFixedNotice()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        test::waitFor(env.auth->sessionRejected(SessionEndReason::deviceRevoked, "/sub"));
        QCOMPARE(env.auth->consumeSignOutNotice(),
                 std::optional<QString>("Этот компьютер отвязали от аккаунта. Войдите снова, чтобы продолжить."));
    }

    void voluntarySignOut()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const QString token = *env.auth->token();
        env.store.values.insert("support_outbox_v1", "[]");
        // Stands for the computer and not the account, so it has to survive the sign-out that
        // removes the support outbox.
        env.store.values.insert("device_id", "keep-me");
        const qint64 epoch = env.auth->sessionEpoch();
        test::waitFor(env.auth->signOut());
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        QCOMPARE(env.auth->sessionEpoch(), epoch + 1);
        QVERIFY(!env.auth->signOutNotice());
        // Checked without polling: a voluntary sign-out has reached the backend by the time
        // signOut returns.
        QCOMPARE(env.backend().requestsTo("/api/auth/mobile-logout").size(), 1);
        QCOMPARE(env.backend().requestsTo("/api/auth/mobile-logout").first().header("Authorization"),
                 QStringLiteral("Bearer ") + token);
        QVERIFY(!env.store.values.contains("support_outbox_v1"));
        QVERIFY(env.store.values.contains("device_id"));

        // A failing server logout still signs out locally.
        env.signInDemo();
        env.backend().forceStatus(503, "/api/auth/mobile-logout");
        test::waitFor(env.auth->signOut());
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
    }

    void lateProfileAnswerOfAnOlderSessionIsDropped()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        auto gate = std::make_shared<Gate>("/api/me");
        env.auth->client().addInterceptor(gate);
        SwallowedLines swallowed;
        bool refreshed = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await env.auth->refresh();
            refreshed = true;
        };
        // Detached because waiting for the refresh here would block on the gate that this test has
        // yet to open. The lambda and the flag are locals captured by reference, so the refresh
        // must finish before the test returns.
        startDetached(run(), "test");
        // Makes sure the answer is already back and held before the sign-out, which is the order
        // under test.
        QTRY_COMPARE(gate->held, 1);
        test::waitFor(env.auth->signOut());
        gate->open = true;
        QTRY_VERIFY(refreshed);
        // The refresh completes normally but its profile is discarded; applying it would bring a
        // user back into a signed-out service.
        QVERIFY(!env.auth->user());
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        QVERIFY(swallowed.has(QStringLiteral("вход: ответ /api/me пришёл после смены входа — не применяем")));
        QVERIFY(swallowed.has(QStringLiteral("session epoch")));
    }

    void refreshKeepsAWorkingVpnIdAndDropsItWhenExpired()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const QString uuid = *env.auth->user()->xrayUuid;
        // A reference into the backend's own accounts, so the edits below change what the next
        // /api/me answers.
        auto& demo = env.accounts().accounts[1001];
        demo.xrayUuid.clear(); // "active" but silent about the VPN user id
        test::waitFor(env.auth->refresh());
        // An active answer without the id does not erase the known one, so a gap in the profile
        // does not take away a working connection.
        QCOMPARE(env.auth->user()->xrayUuid, std::optional<QString>(uuid));
        QCOMPARE(env.auth->user()->subscriptionState(), SubscriptionState::active);
        demo.subscriptionStatus = "expired";
        test::waitFor(env.auth->refresh(true));
        QCOMPARE(env.auth->user()->subscriptionState(), SubscriptionState::expired);
        // With the state expired, the same missing id is no longer filled in from the earlier
        // profile.
        QVERIFY(!env.auth->user()->xrayUuid);
    }

    void refresh401SignsOutAndFailuresKeepTheSession()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        // A server failure says nothing about the token, so the session stays; the 401 forced
        // below does reject it and ends the session.
        env.backend().forceStatus(502, "/api/me");
        test::waitFor(env.auth->refresh());
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        env.backend().forceStatus(401, "/api/me");
        test::waitFor(env.auth->refresh());
        QCOMPARE(env.auth->status(), AuthStatus::signedOut);
        QCOMPARE(env.auth->signOutNotice(), std::optional<QString>(kUnauthorizedNotice));
    }

    void markSubscriptionExpired()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        const auto oldExpiry = env.auth->user()->subscriptionExpires;
        int notified = 0;
        env.auth->addListener([&] { ++notified; });
        SubscriptionNotice noExpiry;
        noExpiry.text = "Подписка закончилась";
        env.auth->markSubscriptionExpired(noExpiry);
        QCOMPARE(notified, 1);
        QVERIFY(env.auth->user()->isSubscriptionExpired());
        // A notice without a date changes the state to expired but leaves the known expiry as it
        // was.
        QCOMPARE(env.auth->user()->subscriptionExpires, oldExpiry);
        QCOMPARE(env.auth->subscriptionNotice(), std::optional<SubscriptionNotice>(noExpiry));

        // Waits for the write caused by the first call before the log is cleared. If it landed
        // later, it would be mistaken for a write by the second call.
        QTRY_VERIFY(env.store.values.value("account_snapshot_v1").contains("\"expired\""));
        env.store.log.clear();
        SubscriptionNotice dated;
        dated.expiresAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        env.auth->markSubscriptionExpired(dated); // already expired: profile and snapshot stay
        VirtualClock::drainEvents();
        // Listeners are still told, because the notice itself changed even though the profile did
        // not.
        QCOMPARE(notified, 2);
        QCOMPARE(env.auth->user()->subscriptionExpires, oldExpiry);
        QCOMPARE(env.auth->subscriptionNotice(), std::optional<SubscriptionNotice>(dated));
        QVERIFY(!env.store.log.contains("write account_snapshot_v1"));

        // An "active" profile answer clears the notice.
        test::waitFor(env.auth->refresh());
        QVERIFY(!env.auth->subscriptionNotice());
    }

    void markSubscriptionExpiredWritesTheNoticeExpiry()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        env.signInDemo();
        SubscriptionNotice dated;
        // Given in UTC, so 2 January 2026 at 03:04:05 becomes "2026-01-02T03:04:05.000Z" with no
        // shift of hours and with the milliseconds written out.
        dated.expiresAt = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC);
        env.auth->markSubscriptionExpired(dated);
        QCOMPARE(env.auth->user()->subscriptionExpires, std::optional<QString>("2026-01-02T03:04:05.000Z"));
    }

    void deeplinkSessionShowsASeedUntilTheProfileArrives()
    {
        AuthTestEnv env;
        test::waitFor(env.auth->bootstrap());
        // Set beforehand so that the check below can show that a successful session clears an
        // earlier error.
        env.auth->surfaceDeeplinkError("Вход не удался, попробуйте ещё раз.");
        const QString token = env.accounts().issueToken(1001);
        // Holds the profile back so that the seed can be examined; without the gate the real
        // profile could replace it first.
        auto gate = std::make_shared<Gate>("/api/me");
        env.auth->client().addInterceptor(gate);
        test::waitFor(env.auth->applyDeeplinkSession(true, token, 1001));
        QCOMPARE(env.auth->status(), AuthStatus::ready);
        QVERIFY(env.auth->newUser());
        QVERIFY(!env.auth->deeplinkError());
        // The seed claims no paid access and no VPN id, since nothing about the subscription is
        // known before the profile arrives.
        QVERIFY(env.auth->user()->isFree);
        QVERIFY(!env.auth->user()->xrayUuid);
        QCOMPARE(env.store.values.value("auth_token"), token);
        QTRY_COMPARE(gate->held, 1);
        gate->open = true;
        QTRY_VERIFY(env.auth->user()->xrayUuid.has_value());
        QCOMPARE(env.auth->user()->username, QStringLiteral("demo"));
        env.auth->dismissWelcome();
        QVERIFY(!env.auth->newUser());
    }

    void consumeOnce()
    {
        AuthTestEnv env;
        // Works without bootstrap: the error is kept in the service and does not depend on a
        // session.
        env.auth->surfaceDeeplinkError("Эта ссылка устарела — нажмите «Войти» ещё раз.");
        QCOMPARE(env.auth->consumeDeeplinkError(), std::optional<QString>("Эта ссылка устарела — нажмите «Войти» ещё раз."));
        QVERIFY(!env.auth->consumeDeeplinkError());
        // With no handoff pending, consuming gives an empty result and not an error.
        QVERIFY(!env.auth->consumePendingHandoff());
    }
};

// Runs the tests on a core application without a GUI, which still provides the event loop that the
// network calls and polling checks need.
QTEST_GUILESS_MAIN(AuthServiceTest)
#include "test_auth_service.moc"
