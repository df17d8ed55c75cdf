// The window's lists over the fake services: what a load, a failed load, an unlink and a
// switch do to the rows, checked by the model tester and by the signals a view sees.
#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTest>

#include "fake_services.h"
#include "qml_account_pages.h"
#include "qml_home_lists.h"

namespace {

// Loads, unlinks and switches run here as call objects bound to a list model by a setter, against
// fakes that the cases share and init() resets. A call starts inside load(), revoke() or pick()
// and ends on the event loop, so a case first checks that it started, then waits until it is idle
// or has emitted finished. Raising the hold property keeps a call open until release(), which lets
// a case look at the rows in between. Cells are read by role, as a view would read them.
QVariant cell(const QAbstractItemModel& model, int row, int role) { return model.data(model.index(row, 0), role); }

// Puts a whole role into one list in row order, so a single comparison checks number, order and
// content. A null cell becomes an empty string.
QStringList column(const QAbstractItemModel& model, int role)
{
    QStringList out;
    for (int i = 0; i < model.rowCount(); ++i) out << cell(model, i, role).toString();
    return out;
}

// Gives up with false after five seconds. A call that did not start is idle too and gives true at
// once, so callers check the result of load() first.
bool waitIdle(const QmlCall& call) { return QTest::qWaitFor([&] { return !call.busy(); }, 5000); }

// One account list with the call that loads it.
struct AccountList {
    // makeList() hands the object out through a pointer to this base, so the destructor has to be
    // virtual for the model and the call to be destroyed.
    virtual ~AccountList() = default;
    virtual ListModel& model() = 0;
    virtual QmlCall& call() = 0;
    // True means that the call has started, not that the rows have come.
    virtual bool load() = 0;
};

// The list is declared before the loader, so the loader, which is given the list's address, is
// destroyed first. The two structs below keep the same order.
struct Devices : AccountList {
    DeviceListModel list;
    DevicesCall loader;
    Devices() { loader.setDevices(&list); }
    ListModel& model() override { return list; }
    QmlCall& call() override { return loader; }
    bool load() override { return loader.load(); }
};

struct Family : AccountList {
    FamilyModel list;
    FamilyCall loader;
    Family() { loader.setFamily(&list); }
    ListModel& model() override { return list; }
    QmlCall& call() override { return loader; }
    bool load() override { return loader.load(); }
};

struct Notifications : AccountList {
    NotificationListModel list;
    NotificationsCall loader;
    Notifications() { loader.setNotifications(&list); }
    ListModel& model() override { return list; }
    QmlCall& call() override { return loader; }
    bool load() override { return loader.load(); }
};

// A kind other than the first two gives the notifications list, so a misspelt kind in a data table
// would quietly test that one.
std::unique_ptr<AccountList> makeList(const QString& kind)
{
    if (kind == QLatin1String("devices")) return std::make_unique<Devices>();
    if (kind == QLatin1String("family")) return std::make_unique<Family>();
    return std::make_unique<Notifications>();
}

}

class WindowListsTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { m_fakes.provide(); }
    // Qt Test runs this before each data row as well as each plain case, so call counts start
    // again from zero. The reset comes first and the sample data is set on the cleared account.
    void init()
    {
        m_fakes.reset();
        FakeAccount* a = m_fakes.account();
        a->setProperty("devicesJson", FakeAccount::sampleDevices());
        a->setProperty("familyJson", FakeAccount::sampleFamilyOwner());
        a->setProperty("notificationsJson", FakeAccount::sampleNotifications());
    }

    // The fetch name serves twice: to count the calls that reached the fake account and to name
    // the one that is to fail. The row numbers are the sizes of the sample data.
    void aFailedLoadKeepsTheRows_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fetch");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("errorText");
        QTest::newRow("devices") << "devices" << "fetchDevices" << 4 << DeviceListModel::loadErrorText();
        QTest::newRow("family") << "family" << "fetchFamily" << 2 << FamilyModel::loadErrorText();
        QTest::newRow("notifications") << "notifications" << "fetchNotifications" << 4 << NotificationListModel::loadErrorText();
    }

    void aFailedLoadKeepsTheRows()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fetch);
        QFETCH(int, rows);
        QFETCH(QString, errorText);
        const auto list = makeList(kind);
        // Attached while the model is still empty, so the first filling is checked too. A breach
        // of the model rules is reported as a test failure.
        QAbstractItemModelTester tester(&list->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QSignalSpy finished(&list->call(), &QmlCall::finished);

        // The loading flag is up from the start of a load to its end.
        m_fakes.account()->setProperty("hold", true);
        QVERIFY(list->load());
        QVERIFY(list->model().loading());
        // The call must have reached the fake before it is let go, or release() could come too
        // early to free it.
        QVERIFY(QTest::qWaitFor([&] { return m_fakes.account()->count(fetch) == 1; }, 5000));
        m_fakes.account()->setProperty("hold", false);
        m_fakes.account()->release();
        QVERIFY(waitIdle(list->call()));
        QVERIFY(!list->model().loading());
        QCOMPARE(list->model().count(), rows);
        QVERIFY(list->model().errorText().isEmpty());
        // The case does not know which model it has, so it reads a role by number that the three
        // share. The strings serve only to compare the rows before and after the failure.
        const QStringList before = column(list->model(), Qt::UserRole + 2);

        // From here on only the named fetch fails. The rows of the good load must survive it, with
        // the error text beside them.
        m_fakes.account()->setProperty("failing", QStringList{fetch});
        QVERIFY(list->load());
        QVERIFY(waitIdle(list->call()));
        QVERIFY(!list->model().loading());
        QCOMPARE(list->model().errorText(), errorText);
        QCOMPARE(list->model().count(), rows);
        QCOMPARE(column(list->model(), Qt::UserRole + 2), before);
        // The spy has seen the good load as well, so the failed one is the last entry.
        const auto result = finished.last().first().value<CallResult>();
        QCOMPARE(result.outcome, QStringLiteral("network"));
        QCOMPARE(list->call().errorText(), errorText);

        // The next load that comes clears the error.
        m_fakes.account()->setProperty("failing", QStringList{});
        QVERIFY(list->load());
        QVERIFY(waitIdle(list->call()));
        QVERIFY(list->model().errorText().isEmpty());
    }

    void unlinkRemovesOneRow()
    {
        Devices devices;
        QAbstractItemModelTester tester(&devices.list, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QVERIFY(devices.load());
        QVERIFY(waitIdle(devices.loader));
        QCOMPARE(devices.list.countLine(), QStringLiteral("4 из 5"));
        // The spies start after the first load, so its filling of the model is not counted.
        QSignalSpy removed(&devices.list, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(&devices.list, &QAbstractItemModel::modelReset);

        m_fakes.account()->setProperty("hold", true);
        // A second call object, apart from the loader. The mark of an unlinking under way is kept
        // on the list, which is why yet another call object is refused below.
        DevicesCall unlink;
        unlink.setDevices(&devices.list);
        // The argument identifies the device and is not a row: device 2 sits in row 1, as the role
        // check below shows.
        QVERIFY(unlink.revoke(2));
        // The row shows the unlinking; a second unlink of the same device is refused.
        QVERIFY(cell(devices.list, 1, DeviceListModel::RevokingRole).toBool());
        QVERIFY(!cell(devices.list, 2, DeviceListModel::RevokingRole).toBool());
        DevicesCall again;
        again.setDevices(&devices.list);
        QVERIFY(!again.revoke(2));
        QSignalSpy finished(&unlink, &QmlCall::finished);
        // The hold is lifted before the release, so the reload that follows the unlink is not held
        // in its turn.
        m_fakes.account()->setProperty("hold", false);
        m_fakes.account()->release();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished.first().first().value<CallResult>().text, QStringLiteral("Устройство отвязано"));

        QCOMPARE(removed.size(), 1);
        // The arguments of rowsRemoved are parent, first and last row; first and last are both 1,
        // so exactly one row went.
        QCOMPARE(removed.first().at(1).toInt(), 1);
        QCOMPARE(removed.first().at(2).toInt(), 1);
        // The reload after it brought the same devices: the rows stayed, nothing was rebuilt.
        QCOMPARE(reset.size(), 0);
        // One fetch from the first load and one from the reload. No further wait is needed, as the
        // reload has been asked for by the time finished arrives.
        QCOMPARE(m_fakes.account()->count(QStringLiteral("fetchDevices")), 2);
        QCOMPARE(column(devices.list, DeviceListModel::NameRole),
                 (QStringList{QStringLiteral("Рабочий ноутбук"), QStringLiteral("Устройство"), QStringLiteral("Браузер")}));
        QCOMPARE(devices.list.countLine(), QStringLiteral("3 из 5"));
        // Row 1 now belongs to another device, so the mark must have gone with the removed one and
        // not stayed at the position.
        QVERIFY(!cell(devices.list, 1, DeviceListModel::RevokingRole).toBool());
    }

    void aFailedUnlinkKeepsTheRow()
    {
        Devices devices;
        QVERIFY(devices.load());
        QVERIFY(waitIdle(devices.loader));
        // Only the unlink fails; fetching would still work, so a reload made by mistake would show
        // in the count at the end.
        m_fakes.account()->setProperty("failing", QStringList{QStringLiteral("revokeDevice")});
        DevicesCall unlink;
        unlink.setDevices(&devices.list);
        QSignalSpy finished(&unlink, &QmlCall::finished);
        QVERIFY(unlink.revoke(2));
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        const auto result = finished.first().first().value<CallResult>();
        QVERIFY(!result.ok());
        QCOMPARE(result.text, QStringLiteral("Не удалось отвязать. Попробуйте ещё раз."));
        QCOMPARE(devices.list.count(), 4);
        // The mark is taken back after the failure, so the same device can be unlinked again.
        QVERIFY(!cell(devices.list, 1, DeviceListModel::RevokingRole).toBool());
        // Still the one fetch of the first load: a failed unlink does not reload the list.
        QCOMPARE(m_fakes.account()->count(QStringLiteral("fetchDevices")), 1);
    }

    void outboundRows_data()
    {
        QTest::addColumn<bool>("sortByPing");
        QTest::addColumn<QStringList>("tags");
        QTest::newRow("engine's order") << false << QStringList{"auto", "b", "c", "d"};
        // Measured values come first in rising order, d with 40 and b with 900. Then comes auto,
        // which has no measurement, and last c, which was measured without a result.
        QTest::newRow("by ping") << true << QStringList{"d", "b", "auto", "c"};
    }

    void outboundRows()
    {
        QFETCH(bool, sortByPing);
        QFETCH(QStringList, tags);
        FakeHome* home = m_fakes.home();
        home->setProperty("selector", QVariantMap{{"now", "auto"}, {"all", QStringList{"auto", "b", "c", "d"}}});
        // A null value differs from a missing one: c counts as measured but has no milliseconds,
        // while auto is absent and counts as not measured.
        home->setLatencies({{"d", 40}, {"b", 900}, {"c", QVariant::fromValue(nullptr)}}, 5);
        OutboundListModel outbounds;
        QAbstractItemModelTester tester(&outbounds, QAbstractItemModelTester::FailureReportingMode::QtTest);
        OutboundsCall load;
        load.setOutbounds(&outbounds);
        // Set before the load, so the rows are expected in this order once it ends.
        outbounds.setSortByPing(sortByPing);
        QVERIFY(load.load());
        QVERIFY(waitIdle(load));
        QCOMPARE(column(outbounds, OutboundListModel::TagRole), tags);
        // Rows are looked up in the expected order because they differ by case: c is row 2 in the
        // engine's order and row 3 by ping.
        const int c = int(tags.indexOf(QStringLiteral("c")));
        QVERIFY(cell(outbounds, c, OutboundListModel::MeasuredRole).toBool());
        QVERIFY(cell(outbounds, c, OutboundListModel::MsRole).isNull());
        const int a = int(tags.indexOf(QStringLiteral("auto")));
        QVERIFY(!cell(outbounds, a, OutboundListModel::MeasuredRole).toBool());
        QVERIFY(cell(outbounds, a, OutboundListModel::CurrentRole).toBool());

        // A switch marks its row while on its way, then makes it the current one.
        home->setProperty("hold", true);
        OutboundsCall pick;
        pick.setOutbounds(&outbounds);
        QSignalSpy finished(&pick, &QmlCall::finished);
        QVERIFY(pick.pick(QStringLiteral("b")));
        // This row number is used again after the switch, so choosing another outbound must not
        // move the rows.
        const int b = int(tags.indexOf(QStringLiteral("b")));
        QVERIFY(cell(outbounds, b, OutboundListModel::PendingRole).toBool());
        home->setProperty("hold", false);
        home->release();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);
        QCOMPARE(finished.first().first().value<CallResult>().text, QStringLiteral("Переключено: b"));
        QVERIFY(!cell(outbounds, b, OutboundListModel::PendingRole).toBool());
        QVERIFY(cell(outbounds, b, OutboundListModel::CurrentRole).toBool());
        // Only one row may be current, so the old one has to lose its mark when b gains it.
        QVERIFY(!cell(outbounds, a, OutboundListModel::CurrentRole).toBool());
    }

    void countryRowsFollowHome()
    {
        FakeHome* home = m_fakes.home();
        home->setCountries({QStringLiteral("NL"), QStringLiteral("DE")});
        // The two tags differ on purpose: DE is the country of the running engine and NL the
        // stored pick, so the checks can tell which one the model follows.
        home->setOutbounds({}, QStringLiteral("DE"), QStringLiteral("NL"));
        home->setLatencies({{"NL", 100}}, 5);
        // No call object is used here; the model takes its rows from the home service as soon as
        // it is built.
        CountryListModel countries;
        QAbstractItemModelTester tester(&countries, QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCOMPARE(column(countries, CountryListModel::TagRole), (QStringList{"NL", "DE"}));
        // Disconnected: the stored pick, no latencies.
        QVERIFY(cell(countries, 0, CountryListModel::PickedRole).toBool());
        // A latency of 100 for NL is already known, but the model holds it back until it is
        // connected.
        QVERIFY(!cell(countries, 0, CountryListModel::MeasuredRole).toBool());
        // Connected: the running engine's country and the measured latencies.
        countries.setConnected(true);
        QVERIFY(cell(countries, 1, CountryListModel::PickedRole).toBool());
        QVERIFY(!cell(countries, 0, CountryListModel::PickedRole).toBool());
        QVERIFY(cell(countries, 0, CountryListModel::MeasuredRole).toBool());
        QCOMPARE(cell(countries, 0, CountryListModel::MsRole).toInt(), 100);
        // The model follows the change at once, with neither a load nor a wait. The second
        // argument raises the loading flag while the three rows are shown.
        home->setCountries({QStringLiteral("NL"), QStringLiteral("DE"), QStringLiteral("FI")}, true);
        QCOMPARE(countries.count(), 3);
        QVERIFY(countries.loading());
    }

private:
    FakeServices m_fakes;
};

QTEST_MAIN(WindowListsTest)
#include "test_window_lists.moc"
