import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 800
    height: 700

    Component {
        id: pickerComponent
        ProgramPicker {}
    }
    Component {
        id: dialogComponent
        SplitTunnelAppPicker {}
    }
    // The picker's rows as its roles give them.
    Component {
        id: rowsComponent
        Instantiator {
            delegate: QtObject {
                required property string name
                required property bool ticked
                required property string group
            }
        }
    }

    readonly property var running: [
        { name: "chrome.exe", hasWindow: false },
        { name: "Discord.exe", hasWindow: true },
        { name: "telegram.exe", hasWindow: true },
        { name: "Telegram.exe", hasWindow: false },
        { name: "steam.exe", hasWindow: false }
    ]

    TestCase {
        name: "ProgramPicker"
        when: windowShown

        function init() {
            Fakes.reset();
            Fakes.settingsBridge.programs = root.running;
        }

        function picker(current) {
            const p = createTemporaryObject(pickerComponent, root);
            p.current = current;
            tryCompare(p, "loading", false);
            return p;
        }

        // "name" with "+" when ticked, of the rows in the given group (all when none).
        function names(p, group) {
            const rows = createTemporaryObject(rowsComponent, root, { model: p });
            const out = [];
            for (let i = 0; i < rows.count; ++i) {
                const r = rows.objectAt(i);
                if (group === undefined || r.group === group)
                    out.push(r.name + (r.ticked ? "+" : ""));
            }
            return out;
        }

        function finished(p) {
            const spy = createTemporaryObject(spyComponent, root, { target: p, signalName: "done" });
            p.finish();
            spy.wait(2000);
            return spy.signalArguments[0][0];
        }

        Component {
            id: spyComponent
            SignalSpy {}
        }

        function test_groupsAndTicks() {
            const p = picker(["  Chrome.exe ", "", "old.exe"]);
            compare(names(p, "windowed"), ["Discord.exe", "telegram.exe"]);
            compare(names(p, "background"), ["chrome.exe+", "Telegram.exe", "steam.exe"]);
            compare(names(p), ["Discord.exe", "telegram.exe", "chrome.exe+", "Telegram.exe", "steam.exe"]);
            compare(p.count, 5);
            compare(Fakes.settingsBridge.calls, ["runningPrograms"]);
        }

        function test_searchLowerCasesOnlyTheQuery_data() {
            return [{ tag: "tel", search: "tel", rows: ["telegram.exe"] },
                    { tag: "Tel", search: "  Tel ", rows: ["telegram.exe"] },
                    { tag: "elegram", search: "elegram", rows: ["telegram.exe", "Telegram.exe"] },
                    { tag: "none", search: "zzz", rows: [] }];
        }
        function test_searchLowerCasesOnlyTheQuery(data) {
            const p = picker([]);
            p.search = data.search;
            compare(names(p), data.rows);
            compare(p.count, data.rows.length);
        }

        function test_merge_data() {
            return [
                { tag: "not running stays in place", current: ["old.exe", "Chrome.exe"], tick: [], untick: [],
                  result: ["old.exe", "Chrome.exe"] },
                { tag: "untick removes", current: ["old.exe", "Chrome.exe"], tick: [], untick: ["chrome.exe"], result: ["old.exe"] },
                { tag: "case twins make one", current: ["Chrome.exe"], tick: ["chrome.exe"], untick: [], result: ["Chrome.exe"] },
                { tag: "ticked are added", current: ["old.exe"], tick: ["steam.exe", "Discord.exe"], untick: [],
                  result: ["old.exe", "Discord.exe", "steam.exe"] }
            ];
        }
        function test_merge(data) {
            const p = picker(data.current);
            for (const n of data.tick) p.setTicked(n, true);
            for (const n of data.untick) p.setTicked(n, false);
            const result = finished(p);
            compare(result, data.result);
        }

        function test_tickedThenHiddenStillAdded() {
            const p = picker([]);
            p.setTicked("steam.exe", true);
            p.search = "ord";
            compare(names(p), ["Discord.exe"]);
            compare(finished(p), ["steam.exe"]);
        }

        function test_doneBeforeTheListWaits() {
            Fakes.settingsBridge.holdPrograms = true;
            const p = createTemporaryObject(pickerComponent, root);
            p.current = ["a.exe"];
            verify(p.loading);
            const spy = createTemporaryObject(spyComponent, root, { target: p, signalName: "done" });
            p.finish();
            wait(30);
            compare(spy.count, 0);
            Fakes.settingsBridge.releasePrograms();
            spy.wait(2000);
            compare(spy.count, 1);
            compare(spy.signalArguments[0][0], ["a.exe"]);
        }

        function test_failedListKeepsTheCleanedList() {
            Fakes.settingsBridge.programs = [];
            const p = picker(["a.exe", " ", "A.exe", "b.exe"]);
            verify(p.failed);
            compare(finished(p), ["a.exe", "b.exe"]);
        }

        function test_dialogShowsGroupsAndAnswers() {
            const dialog = createTemporaryObject(dialogComponent, root, { current: ["steam.exe"] });
            const spy = createTemporaryObject(spyComponent, root, { target: dialog, signalName: "answered" });
            dialog.open();
            tryCompare(dialog, "opened", true);
            tryCompare(dialog.picker, "loading", false);
            compare(dialog.title, "Запущенные программы");
            // The rows come with the list's next layout.
            tryVerify(() => findChild(dialog.contentItem, Names.appPicker.pick_("Discord.exe")) !== null, 5000, "no row");
            const box = findChild(dialog.contentItem, Names.appPicker.pick_("Discord.exe"));
            verify(findChild(dialog.contentItem, Names.appPicker.pick_("steam.exe")).checked);
            verify(findChild(dialog.contentItem, Names.appPicker.pickerCaption_("windowed")).visible);
            mouseClick(box);
            mouseClick(findChild(dialog.footer, Names.appPicker.pickerDone));
            spy.wait(2000);
            compare(spy.signalArguments[0][0], ["steam.exe", "Discord.exe"]);
        }

        function test_twinsTickTogether_data() {
            return [{ tag: "lower case", click: "telegram.exe" }, { tag: "upper case", click: "Telegram.exe" }];
        }
        function test_twinsTickTogether(data) {
            const dialog = createTemporaryObject(dialogComponent, root, { current: [] });
            dialog.open();
            tryCompare(dialog.picker, "loading", false);
            tryVerify(() => findChild(dialog.contentItem, Names.appPicker.pick_("steam.exe")) !== null, 5000, "no row");
            const clicked = findChild(dialog.contentItem, Names.appPicker.pick_(data.click));
            const lower = findChild(dialog.contentItem, Names.appPicker.pick_("telegram.exe"));
            const upper = findChild(dialog.contentItem, Names.appPicker.pick_("Telegram.exe"));
            mouseClick(clicked);
            verify(lower.checked && upper.checked);
            mouseClick(clicked);
            verify(!lower.checked && !upper.checked);
            verify(!findChild(dialog.contentItem, Names.appPicker.pick_("steam.exe")).checked);
        }

        function test_dialogStates() {
            Fakes.settingsBridge.programs = [];
            const dialog = createTemporaryObject(dialogComponent, root, { current: [] });
            dialog.open();
            tryCompare(dialog.picker, "loading", false);
            verify(findChild(dialog.contentItem, Names.appPicker.pickerFailed).visible);
            compare(findChild(dialog.contentItem, Names.appPicker.pickerFailed).text,
                    "Не удалось получить список программ.\nВпишите имя процесса вручную — поле осталось ниже в настройках.");
            verify(!findChild(dialog.contentItem, Names.appPicker.pickerSearch).visible);
            const spy = createTemporaryObject(spyComponent, root, { target: dialog, signalName: "answered" });
            mouseClick(findChild(dialog.footer, Names.appPicker.pickerCancel));
            spy.wait(2000);
            compare(spy.signalArguments[0][0], null);
        }

        function test_nothingFound() {
            const dialog = createTemporaryObject(dialogComponent, root, { current: [] });
            dialog.open();
            tryCompare(dialog.picker, "loading", false);
            findChild(dialog.contentItem, Names.appPicker.pickerSearch).text = "zzz";
            verify(findChild(dialog.contentItem, Names.appPicker.pickerNothing).visible);
            const caption = findChild(dialog.contentItem, Names.appPicker.pickerCaption_("windowed"));
            verify(!caption || !caption.visible);
        }
    }
}
