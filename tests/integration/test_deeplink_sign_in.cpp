// A sign-in link made by the local backend's bot signs the demo account in, the way the
// start-up's deep-link handler does it: the link service, then the account service.
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "account/deeplink_auth_service.h"
#include "auth_test_env.h"
#include "dev_deeplink_bot.h"

class DeeplinkSignInTest : public QObject {
    Q_OBJECT

    static QUrl botLink(AuthTestEnv& env, const QString& rpk, const QString& login)
    {
        HttpClient client(env.fixture.clientOptions());
        const HttpResponse answer = test::waitFor(client.postJson("/dev/bot/login", Json{{"rpk", toStd(rpk)}, {"login", toStd(login)}}));
        if (answer.status != 200 || !answer.isJsonObject()) return {};
        return QUrl(QString::fromStdString((*answer.json)["link"].get<std::string>()));
    }

private slots:
    void cleanup() { qunsetenv("TREVALUNE_DEV_DEEPLINK_KEY"); }

    void theBotsLinkSignsTheDemoAccountIn()
    {
        AuthTestEnv env;
        // The client trusts the local bot through the development override, as in the demo.
        qputenv("TREVALUNE_DEV_DEEPLINK_KEY", DevDeeplinkBot::of(env.backend()).publicKeyBase64().toLatin1());
        DeeplinkAuthService links(env.storage, env.clock);
        QCOMPARE(links.verifyingKey(), DevDeeplinkBot::of(env.backend()).publicKey());
        test::waitFor(env.auth->bootstrap());
        QVERIFY(!env.auth->hasToken());

        const DeeplinkLoginIntent intent = test::waitFor(links.startLogin());
        const QUrl link = botLink(env, intent.webUri.section("start=login2_", 1), "demo");
        QVERIFY(link.isValid());
        const DeeplinkAuthPayload payload = test::waitFor(links.handleDeepLink(link));
        const qint64 demoId = env.accounts().byLogin("demo")->id;
        QCOMPARE(payload.userId, demoId);
        test::waitFor(env.auth->applyDeeplinkSession(payload.newUser, payload.sessionToken, payload.userId));
        QVERIFY(env.auth->hasToken());
        QCOMPARE(env.accounts().tokens.value(*env.auth->token()), demoId);
        QVERIFY(test::waitUntil([&] { return env.auth->user() && env.auth->user()->username == "demo"; }, 20000));
        // Nothing of the token is kept in the store apart from the bearer token itself.
        for (auto it = env.store.values.cbegin(); it != env.store.values.cend(); ++it)
            if (it.key() != "auth_token") QVERIFY2(!it.value().contains(payload.sessionToken), qPrintable(it.key()));
    }

    void aLinkOfAnotherBotIsRefused()
    {
        AuthTestEnv env;
        DeeplinkAuthService links(env.storage, env.clock); // the built-in key, not the local bot's
        const DeeplinkLoginIntent intent = test::waitFor(links.startLogin());
        const QUrl link = botLink(env, intent.webUri.section("start=login2_", 1), "demo");
        try {
            test::waitFor(links.handleDeepLink(link));
            QFAIL("accepted");
        } catch (const DeeplinkAuthException& e) {
            QCOMPARE(e.detail(), QString("подпись не сошлась"));
        }
    }

    void theStateFolderNamesTheBotsKey()
    {
        BackendFixture fx;
        QTemporaryDir dir;
        fx->writeStateDir(dir.path());
        QFile env(dir.filePath("env"));
        QVERIFY(env.open(QIODevice::ReadOnly));
        QVERIFY(env.readAll().contains("TREVALUNE_DEV_DEEPLINK_KEY=" + DevDeeplinkBot::of(fx.backend()).publicKeyBase64().toLatin1() + "\n"));
    }
};

QTEST_GUILESS_MAIN(DeeplinkSignInTest)
#include "test_deeplink_sign_in.moc"
