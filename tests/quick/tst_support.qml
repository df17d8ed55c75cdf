import QtQuick
import QtTest
import Trevalune
import Trevalune.Fakes

Item {
    id: root
    width: 960
    height: 900

    Component {
        id: listComponent
        SupportListScreen { width: 960; height: 900 }
    }
    Component {
        id: conversationComponent
        ConversationScreen { width: 960; height: 900; threadId: "t1" }
    }

    TestCase {
        name: "SupportScreens"
        when: windowShown

        function init() {
            Fakes.reset();
            Fakes.auth.enter(Auth.SignedIn, "anna@example.com");
        }

        // A list view makes its rows at its next layout, which may come a moment after the data.
        function part(item, name) {
            tryVerify(() => findChild(item, name) !== null, 5000, "no " + name);
            return findChild(item, name);
        }

        function threads(list) {
            Fakes.support.setThreadsJson(JSON.stringify(list));
        }

        function test_emptyStateOnlyAfterTheFirstList() {
            Fakes.support.hold = true;
            const screen = createTemporaryObject(listComponent, root);
            wait(50);
            verify(!part(screen, Names.supportList.supportEmpty).visible);
            compare(Fakes.support.count("refreshThreads"), 1);
            verify(!part(screen, Names.supportList.refreshButton).enabled);
            Fakes.support.hold = false;
            Fakes.support.release();
            tryVerify(() => part(screen, Names.supportList.supportEmpty).visible);
            verify(part(screen, Names.supportList.refreshButton).enabled);
        }

        function test_rowTexts() {
            threads([{ thread_id: "a", subject: "", unread: 0, status: "resolved" },
                     { thread_id: "b", subject: "Оплата", unread: 9 },
                     { thread_id: "c", subject: "Видео", unread: 10 }]);
            const screen = createTemporaryObject(listComponent, root);
            // The rows come once the list has its size.
            tryVerify(() => findChild(screen, Names.supportList.threadBadge_(2)) !== null);
            compare(part(screen, Names.supportList.threadTitle_(0)).text, "Обращение");
            compare(part(screen, Names.supportList.threadSubtitle_(0)).text, "Закрыто");
            compare(part(screen, Names.supportList.threadIcon_(0)).name, "check_circle");
            verify(part(screen, Names.supportList.threadChevron_(0)).visible);
            verify(!part(screen, Names.supportList.threadBadge_(0)).visible);
            compare(part(screen, Names.supportList.threadBadge_(1)).text, "9");
            compare(part(screen, Names.supportList.threadBadge_(2)).text, "9+");
            verify(!part(screen, Names.supportList.supportEmpty).visible);
        }

        function test_bannerHidesTheErrorLine() {
            Fakes.support.failing = { refreshThreads: "Нет связи с сервером. Попробуйте ещё раз через минуту." };
            const screen = createTemporaryObject(listComponent, root);
            tryCompare(part(screen, Names.supportList.supportError), "text", "Нет связи с сервером. Попробуйте ещё раз через минуту.");
            verify(!part(screen, Names.supportList.unreachableBanner).visible);
            Fakes.support.setFlags(true, true, false);
            verify(part(screen, Names.supportList.unreachableBanner).visible);
            compare(part(screen, Names.supportList.supportError).text, "");
            compare(part(screen, Names.supportList.unreachableText).text,
                    "Сейчас не получается связаться с поддержкой. Если вопрос срочный — напишите нам в Телеграм.");
            tryVerify(() => Fakes.support.count("reportBannerShown") >= 1);
            part(screen, Names.supportList.telegramButton).clicked();
            compare(Fakes.support.count("reportTelegramOpened"), 1);
            compare(Fakes.support.opened[0], Support.telegramUrl);
        }

        function test_queuedConversationRow() {
            Fakes.support.queue("", "", "Не приходит письмо");
            Fakes.support.setHoldReason("Нет связи с сервером.");
            const screen = createTemporaryObject(listComponent, root);
            compare(part(screen, Names.supportList.pendingCaption_(0)).text, "Ждёт отправки. Нет связи с сервером.");
            tryVerify(() => Fakes.support.count("refreshThreads") === 1);
            verify(!part(screen, Names.supportList.supportEmpty).visible);
        }

        function openSheet(screen) {
            part(screen, Names.supportList.writeButton).clicked();
            const sheet = part(screen, Names.supportList.newThreadSheet);
            tryVerify(() => sheet.opened);
            return sheet;
        }

        function test_spacesEnableSendAndTheServiceRefuses() {
            const screen = createTemporaryObject(listComponent, root);
            const sheet = openSheet(screen);
            const send = part(sheet.contentItem, Names.supportList.sendThreadButton);
            verify(!send.enabled);
            part(sheet.contentItem, Names.supportList.messageField).text = "   ";
            verify(send.enabled);
            send.clicked();
            tryCompare(part(sheet.contentItem, Names.supportList.sheetError), "text", "Напишите текст сообщения.");
            verify(sheet.opened);
            compare(part(sheet.contentItem, Names.supportList.messageField).text, "   ");
        }

        function test_queuedConversationClosesTheSheet() {
            const screen = createTemporaryObject(listComponent, root);
            const sheet = openSheet(screen);
            part(sheet.contentItem, Names.supportList.subjectField).text = "Тема";
            part(sheet.contentItem, Names.supportList.messageField).text = "не работает";
            part(sheet.contentItem, Names.supportList.sendThreadButton).clicked();
            tryVerify(() => !sheet.opened);
            compare(Fakes.support.lastArgs.createThread.subject, "Тема");
            tryVerify(() => findChild(screen, Names.supportList.pendingRow_(0)) !== null);
        }

        function test_sixthAttachmentIsRefusedBeforeTheDialog() {
            const screen = createTemporaryObject(listComponent, root);
            const sheet = openSheet(screen);
            const file = Qt.resolvedUrl("tst_support.qml").toString();
            const attach = part(sheet.contentItem, Names.supportList.attachFileButton);
            Fakes.support.chosenFile = file;
            for (let i = 0; i < 5; ++i) {
                attach.clicked();
                tryVerify(() => Fakes.support.count("uploadAttachment") === i + 1);
                // The upload is told what the message carries, so that it applies the limits too.
                compare(Fakes.support.lastArgs.uploadAttachment.attached.length, i);
                tryVerify(() => attach.enabled);
            }
            tryVerify(() => findChild(sheet.contentItem, Names.supportList.chip_(4)) !== null);
            attach.clicked();
            compare(part(sheet.contentItem, Names.supportList.sheetError).text, "Не больше 5 файлов в одном сообщении.");
            compare(Fakes.support.count("chooseFile"), 5);
            part(sheet.contentItem, Names.supportList.chipRemove_(0)).clicked();
            tryVerify(() => findChild(sheet.contentItem, Names.supportList.chip_(4)) === null);
        }

        function test_videoIsConfirmedThenItsUploadCancelled() {
            const screen = createTemporaryObject(listComponent, root);
            const sheet = openSheet(screen);
            const form = sheet.contentItem;
            Fakes.support.chosenFile = Qt.resolvedUrl("tst_support.qml").toString();
            Fakes.support.durationMs = -1; // unknown length: the check warns
            part(form, Names.supportList.attachVideoButton).clicked();
            const dialog = sheet.videoDialog;
            tryVerify(() => dialog.opened);
            compare(part(dialog, Names.supportList.videoName).text, "tst_support.qml");
            verify(part(dialog, Names.supportList.videoWarning).text.length > 0);
            Fakes.support.hold = true;
            part(dialog, Names.supportList.videoAttach).clicked();
            tryVerify(() => Fakes.support.count("uploadAttachment") === 1);
            compare(part(form, Names.supportList.videoProgressText).text, "Видео уходит — 0%");
            verify(!part(form, Names.supportList.attachFileButton).enabled);
            part(form, Names.supportList.cancelVideoButton).clicked();
            Fakes.support.hold = false;
            Fakes.support.release();
            tryCompare(part(form, Names.supportList.sheetError), "text", "Загрузка отменена.");
            verify(part(form, Names.supportList.attachFileButton).enabled);
            compare(Fakes.support.count("noteVideoSent"), 0);
        }

        function test_declinedVideoIsNotUploaded() {
            const screen = createTemporaryObject(listComponent, root);
            const sheet = openSheet(screen);
            const form = sheet.contentItem;
            Fakes.support.chosenFile = Qt.resolvedUrl("tst_support.qml").toString();
            part(form, Names.supportList.attachVideoButton).clicked();
            const dialog = sheet.videoDialog;
            tryVerify(() => dialog.opened);
            part(dialog, Names.supportList.videoPreview).clicked();
            verify(dialog.opened);
            compare(Fakes.support.count("openExternal"), 1);
            part(dialog, Names.supportList.videoDecline).clicked();
            tryVerify(() => !dialog.opened);
            wait(50);
            compare(Fakes.support.count("uploadAttachment"), 0);
        }

        function makeConversation() {
            threads([{ thread_id: "t1", subject: "Не подключается", status: "resolved" }]);
            Fakes.support.setMessagesJson("t1", JSON.stringify([
                { message_id: "1", author: "user", text: "привет" },
                { message_id: "2", author: "agent", text: "проверим", actions: [
                    { id: "resolved", title: "Решено" }, { id: "open_settings", title: "Настройки" }, { id: "run_scan", title: "Проверить" }] },
                { message_id: "3", author: "user", text: "жду" }]), false);
            Fakes.support.queue("t1", "", "ещё");
            Fakes.support.queue("t1", "", "и ещё");
            const screen = createTemporaryObject(conversationComponent, root);
            tryVerify(() => !part(screen, Names.conversation.conversationLoading).visible);
            return screen;
        }

        // Messages first..last as the backend sends them; odd ids from the person.
        function messages(first, last) {
            const list = [];
            for (let i = first; i <= last; ++i)
                list.push({ message_id: String(i), author: i % 2 ? "user" : "agent", text: "сообщение " + i });
            return JSON.stringify(list);
        }

        function openWith(json, hasMore) {
            threads([{ thread_id: "t1", subject: "Долгий разговор" }]);
            Fakes.support.setMessagesJson("t1", json, hasMore);
            const screen = createTemporaryObject(conversationComponent, root);
            tryVerify(() => !part(screen, Names.conversation.conversationLoading).visible);
            return screen;
        }

        // Where a bubble's card is in the list's viewport.
        function viewY(screen, name) {
            return part(screen, name).mapToItem(part(screen, Names.conversation.messageList), 0, 0).y;
        }

        function shownInTheView(screen, name) {
            const found = findChild(screen, name);
            if (!found)
                return false;
            const y = viewY(screen, name);
            return y >= 0 && y + found.height <= part(screen, Names.conversation.messageList).height + 1;
        }

        function test_aNewMessageAddsOneBubbleAndKeepsTheOthers() {
            const screen = makeConversation();
            const list = part(screen, Names.conversation.messageList);
            const first = part(screen, Names.conversation.bubble_(0));
            const pending = part(screen, Names.conversation.pendingBubble_(3));
            Fakes.support.setMessagesJson("t1", JSON.stringify([
                { message_id: "1", author: "user", text: "привет" },
                { message_id: "2", author: "agent", text: "проверим" },
                { message_id: "3", author: "user", text: "жду" },
                { message_id: "4", author: "agent", text: "готово" }]), false);
            compare(list.count, 6);
            list.forceLayout();
            verify(part(screen, Names.conversation.bubble_(0)) === first);
            compare(part(screen, Names.conversation.bubbleText_(3)).text, "готово");
            // The queued replies stay below the messages, the same delegates one row further.
            verify(part(screen, Names.conversation.pendingBubble_(4)) === pending);
            compare(part(screen, Names.conversation.bubbleText_(4)).text, "ещё");
        }

        function test_aSentQueuedReplyBecomesItsMessageInPlace() {
            const screen = makeConversation();
            const queued = part(screen, Names.conversation.pendingBubble_(3));
            Fakes.support.unqueue(0);
            Fakes.support.setMessagesJson("t1", JSON.stringify([
                { message_id: "1", author: "user", text: "привет" },
                { message_id: "2", author: "agent", text: "проверим" },
                { message_id: "3", author: "user", text: "жду" },
                { message_id: "4", author: "user", text: "ещё", created_at: new Date().toISOString() }]), false);
            compare(part(screen, Names.conversation.messageList).count, 5);
            const sent = part(screen, Names.conversation.bubble_(3));
            verify(sent.parent === queued.parent, "the row's delegate was made again");
            compare(part(screen, Names.conversation.bubbleText_(3)).text, "ещё");
            verify(findChild(screen, Names.conversation.pendingBubble_(3)) === null);
            compare(part(screen, Names.conversation.bubbleText_(4)).text, "и ещё");
        }

        function test_aThousandMessagesOpenAtTheLast() {
            const screen = openWith(messages(1, 1000), false);
            compare(part(screen, Names.conversation.messageList).count, 1000);
            tryVerify(() => shownInTheView(screen, Names.conversation.bubble_(999)), 5000, "the last message is not in view");
            // Only the rows near the view have delegates (those left behind go at the next turn).
            tryVerify(() => findChild(screen, Names.conversation.bubble_(0)) === null);
        }

        function test_anOlderPageGoesAboveAndTheViewStays() {
            Fakes.support.setOlderJson("t1", messages(1, 20));
            const screen = openWith(messages(21, 60), true);
            const list = part(screen, Names.conversation.messageList);
            tryVerify(() => shownInTheView(screen, Names.conversation.bubble_(39)));
            // Scrolled to the top, as the person does to reach the button.
            list.followsEnd = false;
            list.positionViewAtBeginning();
            tryVerify(() => shownInTheView(screen, Names.conversation.bubble_(0)));
            const before = viewY(screen, Names.conversation.bubble_(0));
            const older = part(screen, Names.conversation.olderButton);
            verify(older.visible);
            older.clicked();
            tryCompare(list, "count", 60);
            // The message that was first stays where it was; the older ones are above it.
            tryVerify(() => findChild(screen, Names.conversation.bubble_(20)) !== null && Math.abs(viewY(screen, Names.conversation.bubble_(20)) - before) < 2);
            compare(part(screen, Names.conversation.bubbleText_(20)).text, "сообщение 21");
            wait(50);
            verify(Math.abs(viewY(screen, Names.conversation.bubble_(20)) - before) < 2, "the view moved after the older page");
        }

        function test_aNewMessageKeepsTheViewAtTheBottom() {
            const screen = openWith(messages(1, 60), false);
            const list = part(screen, Names.conversation.messageList);
            tryVerify(() => shownInTheView(screen, Names.conversation.bubble_(59)));
            Fakes.support.setMessagesJson("t1", messages(1, 61), false);
            tryVerify(() => shownInTheView(screen, Names.conversation.bubble_(60)), 5000, "the new message is out of view");

            // Scrolled up to read, the view stays there when a message comes.
            list.followsEnd = false;
            list.positionViewAtIndex(10, ListView.Beginning);
            const reading = viewY(screen, Names.conversation.bubble_(10));
            Fakes.support.setMessagesJson("t1", messages(1, 62), false);
            wait(50);
            compare(list.count, 62);
            verify(Math.abs(viewY(screen, Names.conversation.bubble_(10)) - reading) < 2);
        }

        function test_listCountsMessagesAndQueuedReplies() {
            const screen = makeConversation();
            compare(part(screen, Names.conversation.messageList).count, 5); // and the older-messages item above them
            verify(!part(screen, Names.conversation.olderButton).visible);
            compare(part(screen, "conversationTitle").text, "Не подключается");
            verify(part(screen, Names.conversation.closedLine).visible);
            compare(Fakes.support.lastArgs.startActivePolling, "t1");
        }

        function test_imageAttachmentShowsItsPicture_data() {
            return [
                { tag: "loaded", failing: {}, picture: true },
                { tag: "cannot be loaded", failing: { downloadAttachment: "нет" }, picture: false }
            ];
        }

        // The picture itself in the bubble; without it the icon and the name, and a tap opens it either way.
        function test_imageAttachmentShowsItsPicture(data) {
            Fakes.support.failing = data.failing;
            const screen = openWith(JSON.stringify([{ message_id: "1", author: "user", text: "вот",
                attachments: [{ id: "i1", mime: "image/png", size: 2048, name: "снимок.png", url: "/api/support/attachments/i1" }] }]), false);
            tryCompare(Fakes.support.lastArgs, "downloadAttachment", "i1");
            const picture = part(screen, Names.conversation.attachmentPicture_("i1"));
            const attachment = part(screen, Names.conversation.attachment_("i1"));
            if (data.picture) {
                tryCompare(picture, "status", Image.Ready);
                verify(picture.visible);
                verify(picture.width > 0 && picture.width <= 240 && picture.height <= 180);
                // The bubble's layout takes the picture's size at its next polish.
                tryVerify(() => attachment.height >= picture.height);
            } else {
                wait(50);
                verify(!picture.visible);
                verify(attachment.height > 0);
            }
            compare(Fakes.support.count("downloadAttachment"), 1);
            Fakes.support.failing = {};
            mouseClick(attachment);
            tryVerify(() => Fakes.support.opened.length === 1);
            verify(Fakes.support.opened[0].endsWith(".png"));
        }

        function test_unknownThreadIsTitledSupport() {
            const screen = createTemporaryObject(conversationComponent, root);
            tryVerify(() => !part(screen, Names.conversation.conversationLoading).visible);
            compare(part(screen, "conversationTitle").text, "Поддержка");
            verify(!part(screen, Names.conversation.closedLine).visible);
        }

        function test_agentActions() {
            const screen = makeConversation();
            part(screen, "action_1_0").clicked();
            tryVerify(() => Fakes.support.count("confirmResolution") === 1);
            compare(Fakes.support.lastArgs.confirmResolution, true);
            part(screen, "action_1_1").clicked();
            compare(part(screen, Names.conversation.conversationError).text, "Эта кнопка требует более новой версии приложения.");
            compare(Fakes.support.count("confirmResolution"), 1);
        }

        function test_spacesKeepReplyDisabled() {
            const screen = makeConversation();
            part(screen, Names.conversation.replyField).text = "   ";
            verify(!part(screen, Names.conversation.replyButton).enabled);
            part(screen, Names.conversation.replyField).text = " да ";
            verify(part(screen, Names.conversation.replyButton).enabled);
            part(screen, Names.conversation.replyButton).clicked();
            tryVerify(() => Fakes.support.count("reply") === 1);
            compare(Fakes.support.lastArgs.reply.text, " да ");
            tryCompare(part(screen, Names.conversation.replyField), "text", "");
        }

        function test_vpnOffDialogComesBeforeTheCheck() {
            const screen = makeConversation();
            Fakes.support.digest = "итог";
            part(screen, Names.conversation.scanButton).clicked();
            const dialog = part(screen, Names.conversation.vpnOffDialog);
            tryVerify(() => dialog.opened);
            part(dialog, Names.conversation.vpnOffCancel).clicked();
            tryVerify(() => !dialog.opened);
            wait(50);
            compare(Fakes.support.count("runScan"), 0);
            verify(part(screen, Names.conversation.scanButton).enabled);

            part(screen, "action_1_2").clicked();
            tryVerify(() => dialog.opened);
            Fakes.support.failing = { connectVpn: "не подключилось" };
            part(dialog, Names.conversation.vpnOffConnect).clicked();
            tryVerify(() => Fakes.support.count("reply") === 1);
            compare(Fakes.support.count("connectVpn"), 1);
            compare(Fakes.support.lastArgs.runScan, true);
            compare(Fakes.support.lastArgs.reply.text, "итог");
        }

        function test_connectedVpnChecksAtOnce() {
            const screen = makeConversation();
            Fakes.support.vpnUp = true;
            part(screen, Names.conversation.scanButton).clicked();
            tryVerify(() => Fakes.support.count("reply") === 1);
            compare(Fakes.support.lastArgs.runScan, false);
            compare(Fakes.support.count("connectVpn"), 0);
            verify(!part(screen, Names.conversation.vpnOffDialog).opened);
        }
    }
}
