import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 1000

    TestCase {
        name: "FamilyScreen"
        when: windowShown

        Component {
            id: screenComponent
            FamilyScreen {
                width: 960
                height: 1000
            }
        }

        function init() {
            Fakes.reset();
        }

        function make() {
            const screen = createTemporaryObject(screenComponent, root);
            verify(screen);
            tryVerify(() => !findChild(screen, Names.family.familyLoading).visible);
            return screen;
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(screen, name) {
            tryVerify(() => findChild(screen, name) !== null, 5000, "no " + name);
            return findChild(screen, name);
        }

        function views(screen) {
            return [Names.family.memberView, Names.family.ownerView, Names.family.joinView, Names.family.familyLoadFailed].filter(v => part(screen, v).visible);
        }

        function test_viewByRole_data() {
            return [
                { tag: "owner", json: '{"enabled": true, "role": "owner", "can_invite": true}', view: Names.family.ownerView },
                { tag: "owner without right", json: '{"enabled": true, "role": "owner", "can_invite": false}', view: Names.family.joinView },
                { tag: "member", json: '{"enabled": true, "role": "member"}', view: Names.family.memberView },
                { tag: "disabled", json: '{"enabled": false, "role": "owner", "can_invite": true}', view: Names.family.joinView },
                { tag: "nothing", json: '', view: Names.family.joinView }
            ];
        }

        function test_viewByRole(data) {
            Fakes.account.familyJson = data.json;
            const screen = make();
            compare(views(screen), [data.view]);
        }

        function test_loadFailureRetries() {
            Fakes.account.failing = ["fetchFamily"];
            const screen = make();
            compare(views(screen), [Names.family.familyLoadFailed]);
            Fakes.account.failing = [];
            Fakes.account.familyJson = '{"enabled": true, "role": "member"}';
            mouseClick(part(screen, Names.family.familyRetryButton));
            tryCompare(part(screen, Names.family.memberView), "visible", true);
        }

        function test_revokedBanner_data() {
            return [
                { tag: "removed by owner", stored: "member", json: '{"enabled": true, "role": "none"}', banner: true, after: "none" },
                { tag: "still member", stored: "member", json: '{"enabled": true, "role": "member"}', banner: false, after: "member" },
                { tag: "left by self", stored: "none", json: '{"enabled": true, "role": "none"}', banner: false, after: "none" },
                { tag: "disabled keeps role", stored: "member", json: '{"enabled": false}', banner: false, after: "member" }
            ];
        }

        function test_revokedBanner(data) {
            Fakes.account.lastRole = data.stored;
            Fakes.account.familyJson = data.json;
            let screen = make();
            compare(part(screen, Names.family.revokedBanner).visible, data.banner);
            compare(Fakes.account.lastRole, data.after);
            screen.destroy();
            screen = make();
            verify(!part(screen, Names.family.revokedBanner).visible);
        }

        function test_ownerCountAndMembers() {
            Fakes.account.familyJson = Fakes.account.sampleFamilyOwner();
            const screen = make();
            compare(part(screen, Names.family.memberCount).text, "Участники: 2 из 5");
            verify(!part(screen, Names.family.noMembers).visible);
            part(screen, Names.family.member_(1));
        }

        function test_ownerWithoutMaxOrMembers() {
            Fakes.account.familyJson = '{"enabled": true, "role": "owner", "can_invite": true}';
            const screen = make();
            verify(!part(screen, Names.family.memberCount).visible);
            verify(part(screen, Names.family.noMembers).visible);
        }

        function test_revokeAsksThenRunsAndReloads() {
            Fakes.account.familyJson = Fakes.account.sampleFamilyOwner();
            const screen = make();
            mouseClick(part(screen, Names.family.revokeMember_(1)));
            const dialog = part(screen, Names.family.revokeDialog);
            tryCompare(dialog, "opened", true);
            compare(dialog.memberName, "");
            mouseClick(part(screen, Names.family.revokeCancel));
            tryCompare(dialog, "visible", false);
            compare(Fakes.account.count("revokeFamilyMember"), 0);
            mouseClick(part(screen, Names.family.revokeMember_(0)));
            tryCompare(dialog, "opened", true);
            mouseClick(part(screen, Names.family.revokeConfirm));
            tryVerify(() => Fakes.account.count("revokeFamilyMember") === 1);
            compare(Fakes.account.lastArgs.revokeFamilyMember, 11);
            tryVerify(() => Fakes.account.count("fetchFamily") === 2);
        }

        function test_failedReloadKeepsTheFamily() {
            Fakes.account.familyJson = Fakes.account.sampleFamilyOwner();
            const screen = make();
            Fakes.account.failing = ["fetchFamily"];
            mouseClick(part(screen, Names.family.revokeMember_(0)));
            tryCompare(part(screen, Names.family.revokeDialog), "opened", true);
            mouseClick(part(screen, Names.family.revokeConfirm));
            tryVerify(() => Fakes.account.count("fetchFamily") === 2);
            tryCompare(part(screen, Names.family.snack), "text", "Готово.");
            compare(views(screen), [Names.family.ownerView]);
            compare(part(screen, Names.family.memberCount).text, "Участники: 2 из 5");
            part(screen, Names.family.member_(1));
        }

        function test_failedActionDoesNotReload() {
            Fakes.account.familyJson = '{"enabled": true, "role": "member"}';
            Fakes.account.actionOk = false;
            const screen = make();
            mouseClick(part(screen, Names.family.leaveButton));
            tryCompare(part(screen, Names.family.leaveDialog), "opened", true);
            mouseClick(part(screen, Names.family.leaveConfirm));
            tryVerify(() => Fakes.account.count("leaveFamily") === 1);
            tryCompare(part(screen, Names.family.snack), "text", "Не получилось. Попробуйте ещё раз.");
            compare(Fakes.account.count("fetchFamily"), 1);
        }

        function test_leaveStoresNoneFirst() {
            Fakes.account.familyJson = '{"enabled": true, "role": "member"}';
            const screen = make();
            compare(Fakes.account.lastRole, "member");
            Fakes.account.hold = true;
            mouseClick(part(screen, Names.family.leaveButton));
            tryCompare(part(screen, Names.family.leaveDialog), "opened", true);
            mouseClick(part(screen, Names.family.leaveConfirm));
            tryVerify(() => Fakes.account.count("writeFamilyLastRole") === 2);
            compare(Fakes.account.lastArgs.writeFamilyLastRole, "none");
            compare(Fakes.account.count("leaveFamily"), 0);
            verify(!part(screen, Names.family.leaveButton).enabled);
            Fakes.account.hold = false;
            Fakes.account.release();
            tryVerify(() => Fakes.account.count("leaveFamily") === 1);
            tryVerify(() => Fakes.account.count("fetchFamily") === 2);
        }

        function test_joinCodes_data() {
            return [
                { tag: "canonical", text: "TREV-AB3D-K7MN", sent: "trev-ab3d-k7mn" },
                { tag: "spaces and case", text: "  trev ab3d k7mn ", sent: "trev-ab3d-k7mn" },
                { tag: "bare eight", text: "ab3dk7mn", sent: "trev-ab3d-k7mn" },
                { tag: "link", text: "https://trevalune.ru/i/TREV-AB3D-K7MN", sent: "trev-ab3d-k7mn" },
                { tag: "letter l", text: "TREV-AB3D-K7ML", sent: "" },
                { tag: "digit 1", text: "TREV-AB3D-K7M1", sent: "" },
                { tag: "letter o", text: "TREV-AB3D-K7MO", sent: "" },
                { tag: "digit 0", text: "TREV-AB3D-K7M0", sent: "" },
                { tag: "letter i", text: "TREV-AB3D-K7MI", sent: "" },
                { tag: "seven", text: "TREV-AB3D-K7M", sent: "" }
            ];
        }

        function test_joinCodes(data) {
            const screen = make();
            part(screen, Names.family.joinField).text = data.text;
            mouseClick(part(screen, Names.family.joinButton));
            if (data.sent.length > 0) {
                tryVerify(() => Fakes.account.count("joinFamily") === 1);
                compare(Fakes.account.lastArgs.joinFamily, data.sent);
            } else {
                compare(part(screen, Names.family.snack).text, "Это не похоже на код приглашения. Проверьте, пожалуйста: TREV-XXXX-XXXX.");
                wait(10);
                compare(Fakes.account.count("joinFamily"), 0);
            }
        }

        function test_inviteCardWithCodeAndQr() {
            Fakes.account.familyJson = '{"enabled": true, "role": "owner", "can_invite": true}';
            Fakes.account.inviteJson = '{"code": "trev-ab3d-k7mn", "link": "https://trevalune.ru/i/trev-ab3d-k7mn"}';
            const screen = make();
            mouseClick(part(screen, Names.family.inviteButton));
            tryCompare(part(screen, Names.family.inviteCard), "visible", true);
            verify(!part(screen, Names.family.inviteButton).visible);
            compare(part(screen, Names.family.inviteCode).text, "TREV-AB3D-K7MN");
            const qr = part(screen, Names.family.inviteQr);
            compare(qr.text, "https://trevalune.ru/i/trev-ab3d-k7mn");
            compare(qr.level, "L");
            compare(qr.width - 2 * qr.margin, 180);
            compare(Fakes.account.count("fetchFamily"), 1);
        }

        function test_inviteWithoutCodeIsAFailure() {
            Fakes.account.familyJson = '{"enabled": true, "role": "owner", "can_invite": true}';
            Fakes.account.inviteJson = '{"link": "https://trevalune.ru/i/x"}';
            Fakes.account.actionMessage = "Лимит участников";
            const screen = make();
            mouseClick(part(screen, Names.family.inviteButton));
            tryCompare(part(screen, Names.family.snack), "text", "Лимит участников");
            verify(!part(screen, Names.family.inviteCard).visible);
        }
    }
}
