// The account pages' view models over the live Account singleton, against the local backend:
// what the backend receives and what the pages show.
#include <QGuiApplication>
#include <QTest>

#include "auth_test_env.h"
#include "backend/device_headers.h"
#include "backend/device_id.h"
#include "qml_account_live.h"
#include "qml_account_pages.h"

namespace {

struct LiveEnv {
    AuthTestEnv env;
    std::unique_ptr<LiveAccount> live;

    void signIn(const QString& user, const QString& password)
    {
        DeviceId::_resetForTests();
        DeviceHeaders::_resetForTests();
        test::waitFor(DeviceId::ensure(env.storage));
        test::waitFor(DeviceHeaders::ensure());
        test::waitFor(env.auth->bootstrap());
        test::waitFor(env.auth->signIn(user, password));
        live = std::make_unique<LiveAccount>(*env.auth, *env.account, env.storage);
        AccountFacade::provide(live.get());
    }
    ~LiveEnv()
    {
        env.settle();
        AccountFacade::provide(nullptr);
    }
};

qint64 revokedCount(DevBackend& backend) { return backend.requestsTo("/api/devices/1/revoke").size(); }

}

class AccountLiveTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup()
    {
        DeviceHeaders::_resetForTests();
        DeviceId::_resetForTests();
    }

    void devicesRevokeAndRename()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password"));
        DevicesPage page;
        page.load();
        QVERIFY(test::waitUntil([&] { return page.loaded(); }, 5000));
        QCOMPARE(page.devices().size(), 2);
        QCOMPARE(page.countLine(), QStringLiteral("2 из 5"));
        QVariantMap current;
        for (const QVariant& d : page.devices())
            if (d.toMap().value("isCurrent").toBool()) current = d.toMap();
        QVERIFY(!current.isEmpty());
        QVERIFY(current.value("id").toLongLong() != 1);

        page.revoke(1);
        QVERIFY(test::waitUntil([&] { return revokedCount(e.env.backend()) == 1 && page.devices().size() == 1; }, 5000));
        QVERIFY(test::waitUntil([&] { return !page.devices().first().toMap().value("revoking").toBool(); }, 5000));

        // The new name reaches the backend in the header of the next request and is stored.
        page.saveName(QStringLiteral("  Кухня  "));
        QVERIFY(test::waitUntil([&] { return test::waitFor(e.env.storage.readDeviceName()) == QStringLiteral("Кухня"); }, 5000));
        page.load();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        QCOMPARE(e.env.backend().requestsTo("/api/devices").last().header("X-Device-Name"),
                 QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("Кухня"))));

        // A blank name falls back to the default one.
        page.saveName(QStringLiteral("   "));
        QVERIFY(test::waitUntil([&] { return test::waitFor(e.env.storage.readDeviceName()) == QString(); }, 5000));
        page.load();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        const QString header = e.env.backend().requestsTo("/api/devices").last().header("X-Device-Name");
        QVERIFY(!header.isEmpty());
        QVERIFY(header != QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("Кухня"))));
    }

    void familyMemberAfterRemoval()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("member@trevalune.test"), QStringLiteral("member-password"));
        {
            FamilyPage page;
            page.load();
            QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
            QCOMPARE(page.role(), QStringLiteral("member"));
            QVERIFY(!page.revokedBanner());
            QCOMPARE(test::waitFor(e.env.storage.readFamilyLastRole()), std::optional<QString>(QStringLiteral("member")));
        }
        // The owner disconnects them; this backend then answers with the family switched
        // off, which changes neither the stored role nor the banner.
        e.env.accounts().accounts[1003].familyOwner = 0;
        FamilyPage page;
        page.load();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        QVERIFY(!page.loadFailed());
        QCOMPARE(page.role(), QStringLiteral("none"));
        QCOMPARE(test::waitFor(e.env.storage.readFamilyLastRole()), std::optional<QString>(QStringLiteral("member")));
    }

    void leavingIsNotTakenForARemoval()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("member@trevalune.test"), QStringLiteral("member-password"));
        FamilyPage page;
        page.load();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        QCOMPARE(page.role(), QStringLiteral("member"));
        page.leave();
        QVERIFY(test::waitUntil([&] { return !page.busy() && page.role() == QStringLiteral("none"); }, 5000));
        QVERIFY(!page.revokedBanner());
        QCOMPARE(e.env.backend().requestsTo("/api/family/leave").size(), 1);
    }

    void referralCardRefusesFamilyCodes()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password"));
        ReferralsPage page;
        page.reload();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        QVERIFY(!page.failed());
        page.attach(QStringLiteral("TREV-AB3D-K7MN"));
        QVERIFY(page.attachError());
        QVERIFY(page.attachMessage().startsWith(QStringLiteral("Это код семейной подписки")));
        e.env.settle();
        QVERIFY(e.env.backend().requestsTo("/api/referrals/attach").isEmpty());
    }

    void notificationsAreMarkedReadOnce()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password"));
        NotificationsPage page;
        page.open();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        QCOMPARE(page.items().size(), 2);
        QVERIFY(test::waitUntil([&] { return e.env.backend().requestsTo("/api/notifications/read-all").size() == 1; }, 5000));
        page.reload();
        QVERIFY(test::waitUntil([&] { return !page.loading(); }, 5000));
        e.env.settle();
        QCOMPARE(e.env.backend().requestsTo("/api/notifications/read-all").size(), 1);
        QCOMPARE(e.env.backend().requestsTo("/api/notifications").size(), 2);
    }
};

QTEST_MAIN(AccountLiveTest)
#include "test_account_live.moc"
