// The account pages' calls and lists over the live Account singleton, against the local backend:
// what the backend receives and what the pages show.
#include <QGuiApplication>
#include <QSignalSpy>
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

QVariant cell(const QAbstractListModel& model, int row, int role) { return model.data(model.index(row), role); }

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
        DeviceListModel devices;
        DevicesCall call;
        call.setDevices(&devices);
        QVERIFY(call.load());
        QVERIFY(test::waitUntil([&] { return devices.loaded(); }, 5000));
        QCOMPARE(devices.rowCount(), 2);
        QCOMPARE(devices.countLine(), QStringLiteral("2 из 5"));
        int current = -1;
        for (int i = 0; i < devices.rowCount(); ++i)
            if (cell(devices, i, DeviceListModel::CurrentRole).toBool()) current = i;
        QVERIFY(current >= 0);
        QVERIFY(cell(devices, current, DeviceListModel::DeviceIdRole).toLongLong() != 1);

        DevicesCall unlink;
        unlink.setDevices(&devices);
        QVERIFY(unlink.revoke(1));
        QVERIFY(test::waitUntil([&] { return revokedCount(e.env.backend()) == 1 && devices.rowCount() == 1; }, 5000));
        QVERIFY(test::waitUntil([&] { return !unlink.busy(); }, 5000));
        QVERIFY(!cell(devices, 0, DeviceListModel::RevokingRole).toBool());
        QCOMPARE(devices.rowCount(), 1);

        // The new name reaches the backend in the header of the next request and is stored.
        QVERIFY(call.saveName(QStringLiteral("  Кухня  ")));
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        QCOMPARE(test::waitFor(e.env.storage.readDeviceName()), std::optional<QString>(QStringLiteral("Кухня")));
        QVERIFY(call.load());
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        QCOMPARE(e.env.backend().requestsTo("/api/devices").last().header("X-Device-Name"),
                 QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("Кухня"))));

        // A blank name falls back to the default one.
        QVERIFY(call.saveName(QStringLiteral("   ")));
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        QVERIFY(test::waitUntil([&] { return test::waitFor(e.env.storage.readDeviceName()).value_or(QString()) == QString(); }, 5000));
        QVERIFY(call.load());
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        const QString header = e.env.backend().requestsTo("/api/devices").last().header("X-Device-Name");
        QVERIFY(!header.isEmpty());
        QVERIFY(header != QString::fromUtf8(QUrl::toPercentEncoding(QStringLiteral("Кухня"))));
    }

    void familyMemberAfterRemoval()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("member@trevalune.test"), QStringLiteral("member-password"));
        {
            FamilyModel family;
            FamilyCall call;
            call.setFamily(&family);
            QVERIFY(call.load());
            QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
            QCOMPARE(family.role(), QStringLiteral("member"));
            QVERIFY(!family.revokedBanner());
            QCOMPARE(test::waitFor(e.env.storage.readFamilyLastRole()), std::optional<QString>(QStringLiteral("member")));
        }
        // The owner disconnects them; this backend then answers with the family switched
        // off, which changes neither the stored role nor the banner.
        e.env.accounts().accounts[1003].familyOwner = 0;
        FamilyModel family;
        FamilyCall call;
        call.setFamily(&family);
        QVERIFY(call.load());
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        QVERIFY(family.errorText().isEmpty());
        QCOMPARE(family.role(), QStringLiteral("none"));
        QCOMPARE(test::waitFor(e.env.storage.readFamilyLastRole()), std::optional<QString>(QStringLiteral("member")));
    }

    void leavingIsNotTakenForARemoval()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("member@trevalune.test"), QStringLiteral("member-password"));
        FamilyModel family;
        FamilyCall call;
        call.setFamily(&family);
        QVERIFY(call.load());
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        QCOMPARE(family.role(), QStringLiteral("member"));
        QVERIFY(call.leave());
        QVERIFY(test::waitUntil([&] { return !call.busy() && family.role() == QStringLiteral("none"); }, 5000));
        QVERIFY(!family.revokedBanner());
        QCOMPARE(e.env.backend().requestsTo("/api/family/leave").size(), 1);
    }

    void referralCardRefusesFamilyCodes()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password"));
        ReferralsCall call;
        QSignalSpy finished(&call, &QmlCall::finished);
        QSignalSpy answered(&call, &ReferralsCall::answered);
        QVERIFY(call.load());
        QVERIFY(finished.wait(5000));
        QVERIFY(finished.first().first().value<CallResult>().ok());
        QVERIFY(!call.attach(QStringLiteral("TREV-AB3D-K7MN")));
        QCOMPARE(answered.size(), 1);
        const auto answer = answered.first().first().value<CallResult>();
        QVERIFY(!answer.ok());
        QVERIFY(answer.text.startsWith(QStringLiteral("Это код семейной подписки")));
        e.env.settle();
        QVERIFY(e.env.backend().requestsTo("/api/referrals/attach").isEmpty());
    }

    void notificationsAreMarkedReadOnce()
    {
        LiveEnv e;
        e.signIn(QStringLiteral("demo@trevalune.test"), QStringLiteral("demo-password"));
        NotificationListModel notifications;
        NotificationsCall call;
        call.setNotifications(&notifications);
        QVERIFY(call.open());
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        QCOMPARE(notifications.rowCount(), 2);
        QVERIFY(test::waitUntil([&] { return e.env.backend().requestsTo("/api/notifications/read-all").size() == 1; }, 5000));
        QVERIFY(call.load());
        QVERIFY(test::waitUntil([&] { return !call.busy(); }, 5000));
        e.env.settle();
        QCOMPARE(e.env.backend().requestsTo("/api/notifications/read-all").size(), 1);
        QCOMPARE(e.env.backend().requestsTo("/api/notifications").size(), 2);
    }
};

QTEST_MAIN(AccountLiveTest)
#include "test_account_live.moc"
