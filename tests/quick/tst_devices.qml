import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 1000

    TestCase {
        name: "DevicesScreen"
        when: windowShown

        Component {
            id: screenComponent
            DevicesScreen {
                width: 960
                height: 1000
            }
        }

        function init() {
            Fakes.reset();
            Fakes.account.devicesJson = Fakes.account.sampleDevices();
        }

        function make() {
            const screen = createTemporaryObject(screenComponent, root);
            verify(screen);
            tryVerify(() => !findChild(screen, "devicesLoading").visible);
            return screen;
        }

        function part(screen, name) {
            const item = findChild(screen, name);
            verify(item, "no " + name);
            return item;
        }

        function test_listTexts() {
            const screen = make();
            compare(part(screen, "deviceCount").text, "4 из 5");
            compare(part(screen, "deviceName_2").text, "Устройство");
            compare(part(screen, "deviceSeen_2").text, "Был активен вчера");
            verify(!part(screen, "deviceSeen_3").visible);
            compare(part(screen, "deviceIcon_1").text, "☎");
            compare(part(screen, "deviceIcon_3").text, "⊞");
        }

        function test_defaultsOfLimitAndActive() {
            Fakes.account.devicesJson = '{"devices": [{"id": 1}, {"id": 2}]}';
            const screen = make();
            compare(part(screen, "deviceCount").text, "2 из 10");
        }

        function test_currentDeviceCannotBeUnlinked() {
            const screen = make();
            verify(part(screen, "currentChip_0").visible);
            verify(part(screen, "renameButton_0").visible);
            verify(!part(screen, "unlinkButton_0").visible);
            verify(part(screen, "unlinkButton_1").visible);
        }

        function test_loadFailureRetries() {
            Fakes.account.failing = ["fetchDevices"];
            const screen = make();
            verify(part(screen, "devicesLoadFailed").visible);
            verify(!part(screen, "deviceList").visible);
            Fakes.account.failing = [];
            mouseClick(part(screen, "devicesRetryButton"));
            tryCompare(part(screen, "deviceList"), "visible", true);
        }

        function test_cancelSendsNothing() {
            const screen = make();
            mouseClick(part(screen, "unlinkButton_1"));
            tryCompare(part(screen, "unlinkDialog"), "opened", true);
            mouseClick(part(screen, "unlinkCancel"));
            tryCompare(part(screen, "unlinkDialog"), "visible", false);
            compare(Fakes.account.count("revokeDevice"), 0);
            verify(!part(screen, "revokeSpinner_1").visible);
        }

        function test_eachRowHasItsOwnSpinner() {
            const screen = make();
            Fakes.account.hold = true;
            mouseClick(part(screen, "unlinkButton_1"));
            tryCompare(part(screen, "unlinkDialog"), "opened", true);
            mouseClick(part(screen, "unlinkConfirm"));
            tryCompare(part(screen, "unlinkDialog"), "visible", false);
            mouseClick(part(screen, "unlinkButton_2"));
            tryCompare(part(screen, "unlinkDialog"), "opened", true);
            mouseClick(part(screen, "unlinkConfirm"));
            tryVerify(() => Fakes.account.count("revokeDevice") === 2);
            verify(part(screen, "revokeSpinner_1").visible);
            verify(part(screen, "revokeSpinner_2").visible);
            verify(!part(screen, "revokeSpinner_3").visible);
            verify(part(screen, "unlinkButton_3").visible);
            Fakes.account.hold = false;
            Fakes.account.release();
            tryCompare(part(screen, "snack"), "text", "Устройство отвязано");
            tryVerify(() => Fakes.account.count("fetchDevices") >= 2);
            tryVerify(() => !findChild(screen, "devicesLoading").visible);
            tryVerify(() => !part(screen, "revokeSpinner_1").visible && !part(screen, "revokeSpinner_2").visible);
        }

        function test_failedUnlinkSays() {
            const screen = make();
            Fakes.account.failing = ["revokeDevice"];
            mouseClick(part(screen, "unlinkButton_1"));
            tryCompare(part(screen, "unlinkDialog"), "opened", true);
            mouseClick(part(screen, "unlinkConfirm"));
            tryCompare(part(screen, "snack"), "text", "Не удалось отвязать. Попробуйте ещё раз.");
            tryCompare(part(screen, "unlinkButton_1"), "visible", true);
            compare(Fakes.account.count("fetchDevices"), 1);
        }

        function test_rename_data() {
            return [
                { tag: "name", typed: "  Кухня  ", saved: "Кухня" },
                { tag: "blank", typed: "   ", saved: "" }
            ];
        }

        function test_rename(data) {
            Fakes.account.deviceName = "Старое";
            const screen = make();
            mouseClick(part(screen, "renameButton_0"));
            tryCompare(part(screen, "renameDialog"), "opened", true);
            const field = part(screen, "deviceNameField");
            compare(field.text, "Старое");
            compare(field.maximumLength, 80);
            field.text = data.typed;
            mouseClick(part(screen, "renameSave"));
            tryVerify(() => Fakes.account.count("saveDeviceName") === 1);
            compare(Fakes.account.lastArgs.saveDeviceName, data.saved);
            compare(Fakes.account.count("fetchDevices"), 1);
        }

        function test_nameStopsAt80() {
            const screen = make();
            mouseClick(part(screen, "renameButton_0"));
            tryCompare(part(screen, "renameDialog"), "opened", true);
            const field = part(screen, "deviceNameField");
            field.forceActiveFocus();
            for (let i = 0; i < 85; ++i)
                keyClick(Qt.Key_A);
            compare(field.text.length, 80);
        }

        function test_renameCancelledChangesNothing() {
            const screen = make();
            mouseClick(part(screen, "renameButton_0"));
            tryCompare(part(screen, "renameDialog"), "opened", true);
            mouseClick(part(screen, "renameCancel"));
            tryCompare(part(screen, "renameDialog"), "visible", false);
            compare(Fakes.account.count("saveDeviceName"), 0);
        }
    }
}
