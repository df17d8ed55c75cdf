import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 1000

    Component {
        id: yourDataComponent
        YourDataScreen {
            width: 960
            height: 1000
        }
    }
    Component {
        id: notificationsComponent
        NotificationsScreen {
            width: 960
            height: 1000
        }
    }

    TestCase {
        name: "YourDataScreen"
        when: windowShown

        function init() {
            Fakes.reset();
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(screen, name) {
            tryVerify(() => findChild(screen, name) !== null, 5000, "no " + name);
            return findChild(screen, name);
        }

        function test_rows_data() {
            return [
                { tag: "full", user: { username: "anna", firstName: "Анна", email: "a@example.com", emailVerified: true, plan: "Премиум", expires: "2026-03-05T12:00:00Z" },
                  rows: [Names.yourData.usernameRow, Names.yourData.firstNameRow, Names.yourData.emailRow, Names.yourData.planRow, Names.yourData.expiresRow], mark: "check_circle" },
                { tag: "unverified, no name", user: { username: "anna", email: "a@example.com", emailVerified: false },
                  rows: [Names.yourData.usernameRow, Names.yourData.emailRow], mark: "warning_amber" },
                { tag: "empty plan", user: { username: "", firstName: "", plan: "" }, rows: [Names.yourData.usernameRow, Names.yourData.planRow], mark: "" },
                { tag: "signed out", user: {}, rows: [], mark: "" }
            ];
        }

        function test_rows(data) {
            Fakes.account.setSignedInUser(data.user);
            const screen = createTemporaryObject(yourDataComponent, root);
            const all = [Names.yourData.usernameRow, Names.yourData.firstNameRow, Names.yourData.emailRow, Names.yourData.planRow, Names.yourData.expiresRow];
            compare(all.filter(r => part(screen, r).visible), data.rows);
            if (data.mark.length > 0)
                compare(part(screen, Names.yourData.emailMark).name, data.mark);
            if (data.rows.indexOf(Names.yourData.expiresRow) >= 0)
                compare(part(screen, Names.yourData.expiresValue).text, "05.03.2026");
        }

        function test_deleteHandsOffWithoutConfirmation() {
            Fakes.account.setSignedInUser({ username: "anna" });
            const screen = createTemporaryObject(yourDataComponent, root);
            mouseClick(part(screen, Names.yourData.deleteAccountButton));
            compare(Fakes.account.count("openWebViaHandoff"), 1);
            compare(Fakes.account.lastArgs.openWebViaHandoff, "/account/delete");
        }
    }

    TestCase {
        name: "NotificationsScreen"
        when: windowShown

        function init() {
            Fakes.reset();
            Fakes.account.notificationsJson = Fakes.account.sampleNotifications();
        }

        function make() {
            const screen = createTemporaryObject(notificationsComponent, root);
            verify(screen);
            tryVerify(() => !findChild(screen, Names.notifications.notificationsLoading).visible);
            return screen;
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(screen, name) {
            tryVerify(() => findChild(screen, name) !== null, 5000, "no " + name);
            return findChild(screen, name);
        }

        function test_tiles() {
            const screen = make();
            compare(part(screen, Names.notifications.notificationIcon_(0)).name, "schedule");
            compare(part(screen, Names.notifications.notificationIcon_(1)).name, "build");
            compare(part(screen, Names.notifications.notificationIcon_(2)).name, "star");
            compare(part(screen, Names.notifications.notificationIcon_(3)).name, "info");
            verify(part(screen, Names.notifications.renewButton_(0)).visible);
            verify(!part(screen, Names.notifications.renewButton_(1)).visible);
            verify(!part(screen, Names.notifications.renewButton_(3)).visible);
            compare(part(screen, Names.notifications.notificationDate_(2)).text, "не дата");
            verify(/^\d\d\.\d\d\.2026 \d\d:\d\d$/.test(part(screen, Names.notifications.notificationDate_(0)).text));
        }

        function test_renewOpensPayment_data() {
            return [
                { tag: "manifest", manifest: true, push: 1, web: 0 },
                { tag: "no manifest", manifest: false, push: 0, web: 1 }
            ];
        }

        function test_renewOpensPayment(data) {
            if (data.manifest)
                Fakes.payments.setManifestJson(Fakes.payments.sampleManifest());
            const screen = make();
            mouseClick(part(screen, Names.notifications.renewButton_(0)));
            compare(Fakes.payments.count("pushScreen"), data.push);
            compare(Fakes.payments.count("openWebPayment"), data.web);
        }

        function test_marksReadOncePerOpening_data() {
            return [
                { tag: "loaded", failing: [] },
                { tag: "load fails", failing: ["fetchNotifications"] }
            ];
        }

        function test_marksReadOncePerOpening(data) {
            Fakes.account.failing = data.failing;
            const screen = make();
            tryVerify(() => Fakes.account.count("markAllNotificationsRead") === 1);
            if (data.failing.length > 0) {
                verify(part(screen, Names.notifications.notificationsFailed).visible);
                Fakes.account.failing = [];
                mouseClick(part(screen, Names.notifications.notificationsRetryButton));
            } else {
                findChild(screen, Names.notifications.notificationList).contentY = 0;
            }
            tryVerify(() => Fakes.account.count("fetchNotifications") === (data.failing.length > 0 ? 2 : 1));
            tryVerify(() => !findChild(screen, Names.notifications.notificationsLoading).visible);
            wait(10);
            compare(Fakes.account.count("markAllNotificationsRead"), 1);
        }

        function test_empty() {
            Fakes.account.notificationsJson = '{"notifications": []}';
            const screen = make();
            verify(part(screen, Names.notifications.notificationsEmpty).visible);
            verify(!part(screen, Names.notifications.notificationsFailed).visible);
        }
    }
}
