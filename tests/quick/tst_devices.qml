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
            id: spyComponent
            SignalSpy {}
        }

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
            tryVerify(() => !findChild(screen, Names.devices.devicesLoading).visible);
            return screen;
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(screen, name) {
            tryVerify(() => findChild(screen, name) !== null, 5000, "no " + name);
            return findChild(screen, name);
        }

        function test_listTexts() {
            const screen = make();
            compare(part(screen, Names.devices.deviceCount).text, "4 из 5");
            compare(part(screen, Names.devices.deviceName_(2)).text, "Устройство");
            compare(part(screen, Names.devices.deviceSeen_(2)).text, "Был активен вчера");
            verify(!part(screen, Names.devices.deviceSeen_(3)).visible);
            compare(part(screen, Names.devices.deviceIcon_(1)).name, "smartphone");
            compare(part(screen, Names.devices.deviceIcon_(3)).name, "devices");
        }

        function test_defaultsOfLimitAndActive() {
            Fakes.account.devicesJson = '{"devices": [{"id": 1}, {"id": 2}]}';
            const screen = make();
            compare(part(screen, Names.devices.deviceCount).text, "2 из 10");
        }

        function test_currentDeviceCannotBeUnlinked() {
            const screen = make();
            verify(part(screen, Names.devices.currentChip_(0)).visible);
            verify(part(screen, Names.devices.renameButton_(0)).visible);
            verify(!part(screen, Names.devices.unlinkButton_(0)).visible);
            verify(part(screen, Names.devices.unlinkButton_(1)).visible);
        }

        function test_loadFailureRetries() {
            Fakes.account.failing = ["fetchDevices"];
            const screen = make();
            verify(part(screen, Names.devices.devicesLoadFailed).visible);
            verify(!part(screen, Names.devices.deviceList).visible);
            Fakes.account.failing = [];
            mouseClick(part(screen, Names.devices.devicesRetryButton));
            tryCompare(part(screen, Names.devices.deviceList), "visible", true);
        }

        function test_loadingShowsUntilTheListComes() {
            Fakes.account.hold = true;
            const screen = createTemporaryObject(screenComponent, root);
            const list = part(screen, Names.devices.deviceList);
            verify(part(screen, Names.devices.devicesLoading).visible);
            verify(list.model.loading);
            verify(!list.visible);
            Fakes.account.hold = false;
            Fakes.account.release();
            tryCompare(list, "visible", true);
            verify(!part(screen, Names.devices.devicesLoading).visible);
            compare(list.count, 4);
        }

        function test_unlinkRemovesOneRow() {
            const screen = make();
            const list = part(screen, Names.devices.deviceList);
            const removed = createTemporaryObject(spyComponent, root, { target: list.model, signalName: "rowsRemoved" });
            const rebuilt = createTemporaryObject(spyComponent, root, { target: list.model, signalName: "modelReset" });
            mouseClick(part(screen, Names.devices.unlinkButton_(1)));
            tryCompare(part(screen, Names.devices.unlinkDialog), "opened", true);
            mouseClick(part(screen, Names.devices.unlinkConfirm));
            tryCompare(part(screen, Names.devices.snack), "text", "Устройство отвязано");
            compare(removed.count, 1);
            compare(rebuilt.count, 0);
            compare(list.count, 3);
            compare(part(screen, Names.devices.deviceName_(0)).text, "Рабочий ноутбук");
            compare(part(screen, Names.devices.deviceName_(1)).text, "Устройство");
            compare(part(screen, Names.devices.deviceCount).text, "3 из 5");
        }

        function test_failedReloadKeepsTheRows() {
            const screen = make();
            const list = part(screen, Names.devices.deviceList);
            Fakes.account.failing = ["fetchDevices"];
            mouseClick(part(screen, Names.devices.unlinkButton_(1)));
            tryCompare(part(screen, Names.devices.unlinkDialog), "opened", true);
            mouseClick(part(screen, Names.devices.unlinkConfirm));
            tryVerify(() => Fakes.account.count("fetchDevices") === 2);
            tryCompare(list.model, "errorText", "Не удалось загрузить список устройств");
            verify(list.visible);
            verify(!part(screen, Names.devices.devicesLoadFailed).visible);
            compare(list.count, 3);
            compare(part(screen, Names.devices.deviceName_(2)).text, "Браузер");
        }

        function test_cancelSendsNothing() {
            const screen = make();
            mouseClick(part(screen, Names.devices.unlinkButton_(1)));
            tryCompare(part(screen, Names.devices.unlinkDialog), "opened", true);
            mouseClick(part(screen, Names.devices.unlinkCancel));
            tryCompare(part(screen, Names.devices.unlinkDialog), "visible", false);
            compare(Fakes.account.count("revokeDevice"), 0);
            verify(!part(screen, Names.devices.revokeSpinner_(1)).visible);
        }

        function test_eachRowHasItsOwnSpinner() {
            const screen = make();
            Fakes.account.hold = true;
            mouseClick(part(screen, Names.devices.unlinkButton_(1)));
            tryCompare(part(screen, Names.devices.unlinkDialog), "opened", true);
            mouseClick(part(screen, Names.devices.unlinkConfirm));
            tryCompare(part(screen, Names.devices.unlinkDialog), "visible", false);
            mouseClick(part(screen, Names.devices.unlinkButton_(2)));
            tryCompare(part(screen, Names.devices.unlinkDialog), "opened", true);
            mouseClick(part(screen, Names.devices.unlinkConfirm));
            tryVerify(() => Fakes.account.count("revokeDevice") === 2);
            verify(part(screen, Names.devices.revokeSpinner_(1)).visible);
            verify(part(screen, Names.devices.revokeSpinner_(2)).visible);
            verify(!part(screen, Names.devices.revokeSpinner_(3)).visible);
            verify(part(screen, Names.devices.unlinkButton_(3)).visible);
            Fakes.account.hold = false;
            Fakes.account.release();
            tryCompare(part(screen, Names.devices.snack), "text", "Устройство отвязано");
            tryVerify(() => Fakes.account.count("fetchDevices") >= 2);
            tryVerify(() => !findChild(screen, Names.devices.devicesLoading).visible);
            // Both rows went; the rows left show no spinner.
            tryCompare(part(screen, Names.devices.deviceList), "count", 2);
            compare(part(screen, Names.devices.deviceName_(1)).text, "Браузер");
            verify(!part(screen, Names.devices.revokeSpinner_(1)).visible);
            verify(part(screen, Names.devices.unlinkButton_(1)).visible);
        }

        function test_failedUnlinkSays() {
            const screen = make();
            Fakes.account.failing = ["revokeDevice"];
            mouseClick(part(screen, Names.devices.unlinkButton_(1)));
            tryCompare(part(screen, Names.devices.unlinkDialog), "opened", true);
            mouseClick(part(screen, Names.devices.unlinkConfirm));
            tryCompare(part(screen, Names.devices.snack), "text", "Не удалось отвязать. Попробуйте ещё раз.");
            tryCompare(part(screen, Names.devices.unlinkButton_(1)), "visible", true);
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
            mouseClick(part(screen, Names.devices.renameButton_(0)));
            tryCompare(part(screen, Names.devices.renameDialog), "opened", true);
            const field = part(screen, Names.devices.deviceNameField);
            compare(field.text, "Старое");
            compare(field.maximumLength, 80);
            field.text = data.typed;
            mouseClick(part(screen, Names.devices.renameSave));
            tryVerify(() => Fakes.account.count("saveDeviceName") === 1);
            compare(Fakes.account.lastArgs.saveDeviceName, data.saved);
            compare(Fakes.account.count("fetchDevices"), 1);
        }

        function test_nameStopsAt80() {
            const screen = make();
            mouseClick(part(screen, Names.devices.renameButton_(0)));
            tryCompare(part(screen, Names.devices.renameDialog), "opened", true);
            const field = part(screen, Names.devices.deviceNameField);
            field.forceActiveFocus();
            for (let i = 0; i < 85; ++i)
                keyClick(Qt.Key_A);
            compare(field.text.length, 80);
        }

        function test_renameCancelledChangesNothing() {
            const screen = make();
            mouseClick(part(screen, Names.devices.renameButton_(0)));
            tryCompare(part(screen, Names.devices.renameDialog), "opened", true);
            mouseClick(part(screen, Names.devices.renameCancel));
            tryCompare(part(screen, Names.devices.renameDialog), "visible", false);
            compare(Fakes.account.count("saveDeviceName"), 0);
        }
    }
}
