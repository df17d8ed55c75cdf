import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 720

    Component {
        id: panelComponent
        ManualProfilePanel {
            width: 420
        }
    }

    TestCase {
        name: "ManualProfilePanel"
        when: windowShown

        function init() {
            Fakes.reset();
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(item, name) {
            tryVerify(() => findChild(item, name) !== null, 5000, "no " + name);
            return findChild(item, name);
        }

        function dialogOf(panel) {
            return part(panel, Names.signIn.importDialog);
        }

        function openImport(panel) {
            mouseClick(part(panel, Names.signIn.manualAdd));
            const dialog = dialogOf(panel);
            tryCompare(dialog, "opened", true);
            return dialog;
        }

        function test_prefillAllowList_data() {
            return [{"tag": "vless", "clip": "  vless://uuid@host:443?security=tls#x ", "field": "vless://uuid@host:443?security=tls#x"},
                    {"tag": "json", "clip": "{\"outbounds\": []}", "field": "{\"outbounds\": []}"},
                    {"tag": "ss", "clip": "ss://abc", "field": "ss://abc"},
                    {"tag": "subscription", "clip": "https://host/sub/abc", "field": "https://host/sub/abc"},
                    {"tag": "http without sub", "clip": "https://host/page", "field": ""},
                    {"tag": "ordinary text", "clip": "привет", "field": ""}];
        }

        function test_prefillAllowList(data) {
            Fakes.gate.clipboard = data.clip;
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            compare(dialog.text, data.field);
        }

        function test_emptyShowsTheHint() {
            const panel = createTemporaryObject(panelComponent, root);
            verify(part(panel, Names.signIn.manualEmpty).visible);
            Fakes.profiles.addProfile("abcd1234", "Дом");
            verify(!part(panel, Names.signIn.manualEmpty).visible);
        }

        function test_blankFieldSaysEmpty() {
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = "   ";
            dialog.add();
            compare(dialog.errorText, "Поле пустое.");
            verify(!dialog.busy);
            compare(Fakes.profiles.calls.length, 0);
        }

        function test_parseErrors_data() {
            return [{"tag": "empty", "result": {"outcome": "parse", "code": "empty"}, "text": "Поле пустое."},
                    {"tag": "invalid_json", "result": {"outcome": "parse", "code": "invalid_json"}, "text": "Это не похоже на корректный конфиг."},
                    {"tag": "invalid_uri", "result": {"outcome": "parse", "code": "invalid_uri"}, "text": "Ссылка не распознана. Проверьте формат."},
                    {"tag": "unknown_format", "result": {"outcome": "parse", "code": "unknown_format"}, "text": "Не удалось распознать. Проверьте, что вставили настройки или ссылку целиком."},
                    {"tag": "uri_format_pending", "result": {"outcome": "parse", "code": "uri_format_pending"}, "text": "Такие ссылки пока не поддерживаются. Попробуйте прислать настройки целиком."},
                    {"tag": "sub_fetch_failed", "result": {"outcome": "parse", "code": "sub_fetch_failed"}, "text": "Подписка недоступна. Проверьте ссылку и интернет."},
                    {"tag": "sub_invalid_response", "result": {"outcome": "parse", "code": "sub_invalid_response"}, "text": "В подписке нет распознаваемых профилей."},
                    {"tag": "other code", "result": {"outcome": "parse", "code": "invalid_uuid"}, "text": "Не удалось обработать конфиг."},
                    {"tag": "network", "result": {"outcome": "network"}, "text": "Не удалось загрузить подписку. Проверьте интернет и попробуйте снова."}];
        }

        function test_parseErrors(data) {
            Fakes.profiles.importResult = data.result;
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = "vless://broken";
            dialog.add();
            compare(dialog.errorText, data.text);
            verify(dialog.opened);
            compare(dialog.text, "vless://broken");
        }

        function test_importAddsAndCloses() {
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = " vless://good ";
            dialog.add();
            compare(Fakes.profiles.calls, ["import(vless://good)"]);
            tryCompare(dialog, "visible", false);
            compare(part(panel, Names.signIn.manualCardName(0)).text, "Свой профиль");
        }

        function test_plainHttpAsksOnceMore() {
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = "http://host/sub/abc";
            dialog.add();
            compare(Fakes.profiles.calls.length, 0);
            verify(part(dialog.contentItem, Names.signIn.importPlainWarning).visible);
            dialog.add();
            compare(Fakes.profiles.calls, ["import(http://host/sub/abc)"]);
        }

        function test_plainHttpWarningFollowsAnEdit() {
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = "http://host/sub/abc";
            dialog.add();
            dialog.text = "http://other/sub/x";
            verify(!part(dialog.contentItem, Names.signIn.importPlainWarning).visible);
            dialog.add();
            compare(Fakes.profiles.calls.length, 0);
        }

        function test_httpsGoesAhead() {
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = "https://host/page";
            dialog.add();
            compare(Fakes.profiles.calls, ["import(https://host/page)"]);
        }

        function test_busyDisablesBothButtons() {
            Fakes.profiles.hold = true;
            const panel = createTemporaryObject(panelComponent, root);
            const dialog = openImport(panel);
            dialog.text = "vless://x";
            dialog.add();
            verify(dialog.busy);
            verify(!part(dialog.footer, Names.signIn.importAdd).enabled);
            verify(!part(dialog.footer, Names.signIn.importCancel).enabled);
            dialog.add();
            compare(Fakes.profiles.calls.length, 1);
            Fakes.profiles.release();
            tryCompare(dialog, "visible", false);
        }

        function test_tapConnectsAndMarksActive() {
            Fakes.profiles.addProfile("abcd1234", "Дом");
            const panel = createTemporaryObject(panelComponent, root);
            verify(!part(panel, Names.signIn.manualCardOn(0)).visible);
            mouseClick(part(panel, Names.signIn.manualCardTap(0)));
            compare(Fakes.profiles.calls, ["connect(abcd1234)"]);
            verify(part(panel, Names.signIn.manualCardOn(0)).visible);
            compare(part(panel, Names.signIn.manualCardOn(0)).text, "ВКЛ");
            compare(part(panel, Names.signIn.manualCard(0)).border.width, 2);
        }

        function test_sameIdSameColours() {
            Fakes.profiles.addProfile("abcd1234", "Один");
            Fakes.profiles.addProfile("abcd1234", "Два");
            const list = ImportedProfiles.profiles;
            compare(list[0].start, list[1].start);
            compare(list[0].end, list[1].end);
        }

        function test_renameToBlanksKeepsTheName() {
            Fakes.profiles.addProfile("abcd1234", "Дом");
            const panel = createTemporaryObject(panelComponent, root);
            mouseClick(part(panel, Names.signIn.manualCardMore(0)));
            const sheet = part(panel, Names.signIn.manualSheet);
            tryCompare(sheet, "opened", true);
            mouseClick(part(sheet.contentItem, Names.signIn.sheetRename));
            const dialog = part(panel, Names.signIn.renameDialog);
            tryCompare(dialog, "opened", true);
            const field = part(dialog.contentItem, Names.signIn.renameField);
            compare(field.text, "Дом");
            field.text = "   ";
            mouseClick(part(dialog.footer, Names.signIn.renameSave));
            compare(Fakes.profiles.calls.length, 0);
            compare(part(panel, Names.signIn.manualCardName(0)).text, "Дом");
        }

        function test_removeConnectedKeepsTunnel() {
            Fakes.profiles.addProfile("abcd1234", "Дом");
            Fakes.profiles.setActive("abcd1234");
            const panel = createTemporaryObject(panelComponent, root);
            mouseClick(part(panel, Names.signIn.manualCardMore(0)));
            const sheet = part(panel, Names.signIn.manualSheet);
            tryCompare(sheet, "opened", true);
            mouseClick(part(sheet.contentItem, Names.signIn.sheetRemove));
            const dialog = part(panel, Names.signIn.removeDialog);
            tryCompare(dialog, "opened", true);
            mouseClick(part(dialog.footer, Names.signIn.removeConfirm));
            compare(Fakes.profiles.calls, ["remove(abcd1234)"]);
            verify(part(panel, Names.signIn.manualEmpty).visible);
            compare(ImportedProfiles.activeId, "abcd1234");
            compare(Fakes.vpn.toggleCalls, 0);
        }
    }
}
