// Sign-in links: the one-time key, every check of a link in its order, the key's ten
// minutes, the job chain, the masked form, and the published vectors of the primitives.
#include <QTest>

#include "account/deeplink_auth_service.h"
#include "account/deeplink_crypto.h"
#include "core/swallowed.h"
#include "dev_deeplink_bot.h"
#include "memory_secure_store.h"
#include "virtual_clock.h"
#include "wait_for.h"

using namespace deeplink_crypto;

namespace {

// Holds the text of each Qt message since the last init(). Tests search it in two directions: for
// log lines that must appear, and for secrets that must not.
QStringList g_messages;
void capture(QtMsgType, const QMessageLogContext&, const QString& text) { g_messages << text; }

QByteArray hex(const char* text) { return QByteArray::fromHex(text); }

// The token that each grant carries. Its text is distinctive on purpose of the searches: finding
// it in a log line or in payload.text() can only mean the token itself got there.
const QString kToken = QStringLiteral("tok-7f3a9c-secret");

}

// Each test builds its own Env, so no key, clock time or timer passes from one test or data row to
// the next. The message list is the one thing shared between them, and init() empties it.
class DeeplinkAuthServiceTest : public QObject {
    Q_OBJECT
    QtMessageHandler m_previous = nullptr;

    // The order of the members matters. storage refers to store and clock, and service takes
    // storage, clock and the bot's public key, so those must be built before it and destroyed
    // after it.
    struct Env {
        VirtualClock clock;
        MemorySecureStore store;
        StorageService storage{store, clock};
        DevDeeplinkBot bot;
        // The service is given the public key of this very bot. A link signed by a second
        // DevDeeplinkBot therefore fails the signature check, which the "otherSigner" change
        // relies on.
        DeeplinkAuthService service{storage, clock, DeeplinkAuthOptions{bot.publicKey(), nullptr}};

        // Starts a login and returns the application's public key as the link carries it: the text
        // after "start=login2_". The bot needs it as rpk to seal a token for this login.
        QString startLogin()
        {
            const DeeplinkLoginIntent intent = test::waitFor(service.startLogin());
            return intent.webUri.section(QStringLiteral("start=login2_"), 1);
        }
        // A grant that passes the checks as it stands. The clock counts milliseconds and exp_ts
        // counts seconds, hence the division; the link is good for 300 seconds from the clock's
        // time at this call. A test that moves the clock must build its grant afterwards.
        DevDeeplinkBot::Grant grant(const QString& rpk) const
        {
            DevDeeplinkBot::Grant g;
            g.rpk = rpk;
            g.userId = 4242;
            g.token = kToken;
            g.expTs = clock.nowMs() / 1000 + 300;
            g.kv = QStringLiteral("k1");
            return g;
        }
        // Builds a new grant at each call, so exp_ts follows the clock even when one rpk is used
        // several times.
        QUrl goodLink(const QString& rpk) const { return bot.link(bot.seal(grant(rpk))); }
        bool keyStored() const { return store.values.contains(QStringLiteral("deeplink_login_key_v2")); }
    };

    // Takes the text after the first "=" of the query. An unpadded base64url blob has no "=" of
    // its own, so this is the whole blob.
    static QString blobOf(const QUrl& link) { return link.query(QUrl::FullyDecoded).section(QLatin1Char('='), 1); }

    // Expects the link to fail with this kind and detail.
    static void expectFailure(Env& env, const QUrl& link, DeeplinkAuthErrorKind kind, const QString& detail)
    {
        // QFAIL and QCOMPARE by default return from this helper only. The calling test goes on
        // with its next line even when a check here has failed.
        try {
            test::waitFor(env.service.handleDeepLink(link));
            QFAIL("the link was accepted");
        } catch (const DeeplinkAuthException& e) {
            // The kinds are compared through their codes, the same codes that e.text() puts
            // between its brackets two lines below.
            QCOMPARE(deeplinkAuthErrorCode(e.kind()), deeplinkAuthErrorCode(kind));
            QCOMPARE(e.detail(), detail);
            // Pins the full form of the text: the class name, the code in brackets, a colon and
            // the detail.
            QCOMPARE(e.text(), "DeeplinkAuthException(" + deeplinkAuthErrorCode(kind) + "): " + detail);
        }
    }

private slots:
    void init()
    {
        // Qt Test calls init() before each data row, so a message logged by an earlier row cannot
        // satisfy a later search. The list is emptied before the handler goes in.
        g_messages.clear();
        m_previous = qInstallMessageHandler(capture);
    }
    // Qt Test calls this after a failed test too, so the previous handler comes back in each case.
    void cleanup() { qInstallMessageHandler(m_previous); }

    void startLoginStoresAKeyAndGivesTheBotLinks()
    {
        Env env;
        // Plants a record under the older name. startLogin() has to remove it, which is checked
        // near the end of this test.
        env.store.values.insert("deeplink_login_nonce_v1", "old");
        const DeeplinkLoginIntent intent = test::waitFor(env.service.startLogin());
        // The value is cut from the application link and then expected in the web link, so both
        // forms must carry the same public key.
        const QString start = intent.appUri.section("&start=", 1);
        QCOMPARE(intent.appUri, "tg://resolve?domain=trevalune_bot&start=" + start);
        QCOMPARE(intent.webUri, "https://t.me/trevalune_bot?start=" + start);
        // 7 characters of "login2_" plus 43 for the key: 32 bytes are 256 bits, and at 6 bits a
        // character that takes 43 characters without padding.
        QCOMPARE(start.size(), 50);
        QVERIFY(QRegularExpression("^login2_[A-Za-z0-9_-]{43}$").match(start).hasMatch());

        const Json record = parseJson(env.store.values.value("deeplink_login_key_v2"));
        // Comparing the whole record as text pins more than the two values. It also fixes the
        // order of the fields, the absence of others, and created_ms as a plain number in
        // milliseconds.
        QCOMPARE(QString::fromStdString(record.dump()),
                 QString(R"({"sk":"%1","created_ms":%2})").arg(QString::fromStdString(record["sk"].get<std::string>())).arg(env.clock.nowMs()));
        // The store holds the private half and the link holds the public half. Deriving one from
        // the other proves that they belong together; without that no link of the bot could be
        // opened.
        const auto seed = b64uDecodeStrict(QString::fromStdString(record["sk"].get<std::string>()));
        QVERIFY(seed && seed->size() == 32);
        QCOMPARE("login2_" + b64u(x25519PublicKey(secretOf(*seed))), start);
        QVERIFY(!env.store.values.contains("deeplink_login_nonce_v1"));
        QVERIFY(env.service.purgeArmed());
        // The private half must not reach the log in any message of the login.
        for (const QString& m : std::as_const(g_messages)) QVERIFY(!m.contains(record["sk"].get<std::string>().c_str()));
    }

    // The columns new_user and kv hold JSON text, so a row can tell the boolean true from the
    // string "true", and the number 7 from the text "7".
    void aLinkOfTheBotSignsIn_data()
    {
        QTest::addColumn<QString>("newUser"); // JSON text of "new_user", empty: absent
        QTest::addColumn<QString>("kv");      // JSON text of "kv", empty: absent
        QTest::addColumn<bool>("isNew");
        QTest::addColumn<QString>("kvSeen");  // empty: null
        // The rows fix how loosely typed input is read. Only the JSON value true marks a new user,
        // and only a JSON string is taken as kv. Another type is not converted and not refused:
        // the field reads as false or null and the sign-in goes on.
        QTest::newRow("new user") << "true" << R"("k1")" << true << "k1";
        QTest::newRow("new_user as text") << R"("true")" << R"("k1")" << false << "k1";
        QTest::newRow("no new_user, numeric kv") << "" << "7" << false << "";
        QTest::newRow("false, no kv") << "false" << "" << false << "";
    }
    void aLinkOfTheBotSignsIn()
    {
        QFETCH(QString, newUser);
        QFETCH(QString, kv);
        QFETCH(bool, isNew);
        QFETCH(QString, kvSeen);
        Env env;
        const QString rpk = env.startLogin();
        DevDeeplinkBot::Grant g = env.grant(rpk);
        // Together with the "expires this second" row this sets the limit: exp_ts must be greater
        // than the current second, and an equal value is refused.
        g.expTs = env.clock.nowMs() / 1000 + 1; // one second ahead still passes
        // The document is changed after sealing and before link(), which signs what it is given.
        // The signature thus covers the changed fields, and the encrypted token stays as it was.
        // Both fields are erased first so that an empty column really means absent.
        Json doc = env.bot.seal(g);
        doc.erase("new_user");
        doc.erase("kv");
        if (!newUser.isEmpty()) doc["new_user"] = parseJson(newUser);
        if (!kv.isEmpty()) doc["kv"] = parseJson(kv);
        // A field the service does not know must not stop the sign-in, so the bot may add fields.
        doc["region"] = "eu";
        const QUrl link = env.bot.link(doc);

        const DeeplinkAuthPayload payload = test::waitFor(env.service.handleDeepLink(link));
        QCOMPARE(payload.userId, 4242);
        QCOMPARE(payload.sessionToken, kToken);
        QCOMPARE(payload.newUser, isNew);
        // An empty kvSeen stands for null, so the presence of a value is checked first and its
        // text only where there is one.
        QCOMPARE(payload.kv.has_value(), !kvSeen.isEmpty());
        if (payload.kv) QCOMPARE(*payload.kv, kvSeen);
        QVERIFY(!payload.text().contains(kToken));
        // The text form of the payload is fit for a log: it ends with the placeholder where the
        // token would be.
        QVERIFY(payload.text().endsWith("sessionToken=<скрыто>)"));
        // Success uses up the key. The record is gone and the purge timer is disarmed, since
        // nothing is left for it to delete.
        QVERIFY(!env.keyStored());
        QVERIFY(!env.service.purgeArmed());
        // The log does name the user and the scheme. The loop below then checks that neither the
        // token nor the start of the blob is there.
        QVERIFY(g_messages.join('\n').contains("DeeplinkAuth: вход по ссылке подтверждён (схема 2): user=4242"));
        for (const QString& m : std::as_const(g_messages)) {
            QVERIFY(!m.contains(kToken));
            // Searching for the first 20 characters also catches a message that logs only a
            // shortened blob.
            QVERIFY(!m.contains(blobOf(link).left(20)));
        }

        // The same link again: the key is used up.
        expectFailure(env, link, DeeplinkAuthErrorKind::rpkMismatch, "своего одноразового ключа нет");
    }

    // Each row spoils one thing and leaves valid what is checked earlier, so the link gets as far
    // as the check it is meant for. The rows follow the path of a link: address, blob, parts,
    // encoding, signature, JSON, version, rpk, expiry, field lengths, decryption.
    void eachCheckRefusesWithItsText_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("detail");
        using K = DeeplinkAuthErrorKind;
        // Several rows share one detail, so the error alone does not tell, for example, whether
        // the payload or the signature was badly encoded.
        const QString address = "не адрес входа", noBlob = "в адресе нет blob", parts = "blob не из двух частей",
                      b64 = "части blob — не base64url нужной длины", sig = "подпись не сошлась";
        QTest::newRow("another scheme") << "scheme" << int(K::badSignature) << address;
        QTest::newRow("another host") << "host" << int(K::badSignature) << address;
        QTest::newRow("no blob") << "noBlob" << int(K::badSignature) << noBlob;
        QTest::newRow("empty blob") << "emptyBlob" << int(K::badSignature) << noBlob;
        QTest::newRow("three parts") << "threeParts" << int(K::badSignature) << parts;
        // An Ed25519 signature has 64 bytes. The two rows stand one byte to each side of that.
        QTest::newRow("signature of 63 bytes") << "sig63" << int(K::badSignature) << b64;
        QTest::newRow("signature of 65 bytes") << "sig65" << int(K::badSignature) << b64;
        QTest::newRow("padding character") << "padding" << int(K::badSignature) << b64;
        QTest::newRow("standard alphabet") << "plus" << int(K::badSignature) << b64;
        // Five characters leave a remainder of one, and a single character carries only 6 bits,
        // less than a byte. No encoder produces such a length.
        QTest::newRow("length 1 modulo 4") << "mod4" << int(K::badSignature) << b64;
        // An empty part is valid base64url, as strictBase64url shows, so the service has to refuse
        // it by its length.
        QTest::newRow("empty payload") << "emptyPayload" << int(K::badSignature) << b64;
        QTest::newRow("signature changed") << "flipSig" << int(K::badSignature) << sig;
        QTest::newRow("signed by another key") << "otherSigner" << int(K::badSignature) << sig;
        // From here on the bot signs the spoiled content properly. The signature check passes, and
        // the refusal comes from what the payload says.
        QTest::newRow("payload not JSON") << "notJson" << int(K::notV2) << "payload — не JSON";
        QTest::newRow("payload not UTF-8") << "notUtf8" << int(K::notV2) << "payload — не JSON";
        QTest::newRow("payload an array") << "array" << int(K::notV2) << "payload — не объект JSON";
        // The type counts as well as the value: 2.0 equals 2 as a number but is a floating-point
        // value in JSON, and it is refused.
        QTest::newRow("v of 2.0") << "v2.0" << int(K::notV2) << "v не целое 2 (схема 1 не принимается)";
        QTest::newRow("v as text") << "vText" << int(K::notV2) << "v не целое 2 (схема 1 не принимается)";
        QTest::newRow("v of 1") << "v1" << int(K::notV2) << "v не целое 2 (схема 1 не принимается)";
        QTest::newRow("made for another key") << "otherRpk" << int(K::rpkMismatch) << "ссылка собрана под другой ключ приложения";
        QTest::newRow("no rpk") << "noRpk" << int(K::rpkMismatch) << "ссылка собрана под другой ключ приложения";
        QTest::newRow("expires this second") << "expNow" << int(K::expired) << "exp_ts нет, не целое или прошёл";
        QTest::newRow("exp_ts as text") << "expText" << int(K::expired) << "exp_ts нет, не целое или прошёл";
        const QString fields = "epk/n/ct/user_id нет или не той длины", decrypt = "расшифровка не прошла";
        // The service needs 32 bytes for epk, 12 for the nonce and at least the 16 bytes of the
        // tag in ct. Each of these three rows is one byte short.
        QTest::newRow("epk of 31 bytes") << "epk31" << int(K::decryptFailed) << fields;
        QTest::newRow("nonce of 11 bytes") << "n11" << int(K::decryptFailed) << fields;
        QTest::newRow("ct of 15 bytes") << "ct15" << int(K::decryptFailed) << fields;
        QTest::newRow("no user_id") << "noUser" << int(K::decryptFailed) << fields;
        QTest::newRow("ct with padding") << "ctPadding" << int(K::decryptFailed) << fields;
        // A ciphertext of exactly 16 bytes passes the length check, since the tag alone is that
        // long. The tag is correct here; what is refused is the empty token, under the same detail
        // as a failed decryption.
        QTest::newRow("tag only") << "tagOnly" << int(K::decryptFailed) << decrypt;
        QTest::newRow("ciphertext changed") << "flipCt" << int(K::decryptFailed) << decrypt;
        QTest::newRow("all-zero shared secret") << "zeroEpk" << int(K::decryptFailed) << decrypt;
    }
    void eachCheckRefusesWithItsText()
    {
        QFETCH(QString, change);
        QFETCH(int, kind);
        QFETCH(QString, detail);
        Env env;
        const QString rpk = env.startLogin();
        const DevDeeplinkBot::Grant g = env.grant(rpk);
        Json doc = env.bot.seal(g);
        const QByteArray bytes = jsonBytes(doc);
        const QString payload = b64u(bytes);
        // Signs exactly the bytes that were encoded as the payload. The parts are kept separate so
        // that the branches below can spoil one and leave the other intact.
        const QString signature = b64u(env.bot.sign(bytes));
        auto withBlob = [](const QString& blob) { return QUrl("trevalune://auth?blob=" + blob); };
        // Signs raw bytes without passing them through Json, which is the only way to get a broken
        // or non-UTF-8 payload past the signature check.
        auto signedDoc = [&](const QByteArray& b) { return env.bot.link(b); };
        QUrl link;
        // The branches up to "array" work on the link or on the signed bytes. The last one edits
        // fields of the document and has the bot sign the result.
        if (change == "scheme") link = QUrl("trevalunex://auth?blob=" + payload + "." + signature);
        else if (change == "host") link = QUrl("trevalune://login?blob=" + payload + "." + signature);
        else if (change == "noBlob") link = QUrl("trevalune://auth?x=" + payload);
        else if (change == "emptyBlob") link = QUrl("trevalune://auth?blob=");
        else if (change == "threeParts") link = withBlob(payload + "." + signature + ".AAAA");
        else if (change == "sig63") link = withBlob(payload + "." + b64u(env.bot.sign(bytes).left(63)));
        else if (change == "sig65") link = withBlob(payload + "." + b64u(env.bot.sign(bytes) + 'x'));
        else if (change == "padding") link = withBlob(payload + "." + QString::fromLatin1(env.bot.sign(bytes).toBase64(QByteArray::Base64UrlEncoding)));
        else if (change == "plus") link = withBlob(QString::fromLatin1(QByteArray("\xfb\xff\xfe").toBase64()) + "." + signature);
        else if (change == "mod4") link = withBlob("AAAAA." + signature);
        else if (change == "emptyPayload") link = withBlob("." + signature);
        else if (change == "flipSig") {
            // Flipping one bit keeps the length at 64 bytes, so the link passes the encoding check
            // and fails at the signature itself.
            QByteArray s = env.bot.sign(bytes);
            s[5] = char(s[5] ^ 1);
            link = withBlob(payload + "." + b64u(s));
        } else if (change == "otherSigner") link = DevDeeplinkBot().link(bytes);
        else if (change == "notJson") link = signedDoc("{\"v\":2,");
        else if (change == "notUtf8") link = signedDoc("{\"v\":2,\"x\":\"\xff\"}");
        else if (change == "array") link = signedDoc("[2]");
        else {
            // Each change here touches a single field, and link(doc) after the chain signs the
            // changed document. The signature therefore holds and only the field can be the cause.
            if (change == "v2.0") doc["v"] = 2.0;
            else if (change == "vText") doc["v"] = "2";
            else if (change == "v1") doc["v"] = 1;
            else if (change == "otherRpk") doc["rpk"] = toStd(b64u(x25519PublicKey(secretOf(QByteArray(32, '\x11')))));
            else if (change == "noRpk") doc.erase("rpk");
            else if (change == "expNow") doc["exp_ts"] = env.clock.nowMs() / 1000;
            else if (change == "expText") doc["exp_ts"] = std::to_string(env.clock.nowMs() / 1000 + 300);
            else if (change == "epk31") doc["epk"] = toStd(b64u(QByteArray(31, '\x09')));
            else if (change == "n11") doc["n"] = toStd(b64u(QByteArray(11, '\x01')));
            else if (change == "ct15") doc["ct"] = toStd(b64u(QByteArray(15, '\x01')));
            else if (change == "noUser") doc.erase("user_id");
            else if (change == "ctPadding") doc["ct"] = doc["ct"].get<std::string>() + "=";
            else if (change == "tagOnly") {
                // Seals an empty token instead of cutting an existing ciphertext, so the tag is
                // genuine.
                DevDeeplinkBot::Grant empty = g;
                empty.token.clear();
                doc = env.bot.seal(empty);
                // Makes sure that the row really tests the shortest length allowed. With 15 bytes
                // the refusal would come from the length check, with another detail.
                QCOMPARE(b64uDecodeStrict(QString::fromStdString(doc["ct"].get<std::string>()))->size(), 16);
            } else if (change == "flipCt") {
                // The length stays the same and the document is signed again, so the changed
                // ciphertext is found only by the tag of the encryption.
                QByteArray ct = *b64uDecodeStrict(QString::fromStdString(doc["ct"].get<std::string>()));
                ct[0] = char(ct[0] ^ 1);
                doc["ct"] = toStd(b64u(ct));
            } else if (change == "zeroEpk") doc["epk"] = toStd(b64u(QByteArray(32, '\0')));
            else QFAIL("unknown change");
            link = env.bot.link(doc);
        }
        // The column holds the kind as an int and is cast back here.
        expectFailure(env, link, DeeplinkAuthErrorKind(kind), detail);
        // A failed link never touches the pending key.
        QVERIFY(env.keyStored());
        // The three decryption rows share one detail. Only the log tells a point of small order
        // from the others, so this row checks the message as well.
        if (change == "zeroEpk") QVERIFY(g_messages.contains("DeeplinkAuth: epk — точка малого порядка"));
        // The valid link for the same key still works afterwards.
        QCOMPARE(test::waitFor(env.service.handleDeepLink(env.goodLink(rpk))).sessionToken, kToken);
    }

    // Ten minutes are 600000 ms. The two ends differ: a key exactly that old is refused, while a
    // key dated exactly that far in the future still passes. A negative age arises when the system
    // clock is set back after the login has started.
    void theKeyLivesTenMinutes_data()
    {
        QTest::addColumn<qint64>("ageMs"); // now minus created_ms
        QTest::addColumn<bool>("accepted");
        QTest::newRow("599999 ms old") << qint64(599999) << true;
        QTest::newRow("600000 ms old") << qint64(600000) << false;
        QTest::newRow("600000 ms ahead") << qint64(-600000) << true;
        QTest::newRow("600001 ms ahead") << qint64(-600001) << false;
    }
    void theKeyLivesTenMinutes()
    {
        QFETCH(qint64, ageMs);
        QFETCH(bool, accepted);
        Env env;
        const QString rpk = env.startLogin();
        // Moves the time after the key was stored, so created_ms stays put and now minus
        // created_ms becomes ageMs.
        env.clock.setWallTime(env.clock.nowUtc().addMSecs(ageMs));
        // Built after the clock has moved, so exp_ts lies 300 seconds ahead of the new time. A
        // refusal can then come only from the age of the key.
        const QUrl link = env.goodLink(rpk);
        if (accepted) {
            QCOMPARE(test::waitFor(env.service.handleDeepLink(link)).userId, 4242);
        } else {
            // A key out of its time counts as no key: the error is the same as for a key already
            // used.
            expectFailure(env, link, DeeplinkAuthErrorKind::rpkMismatch, "своего одноразового ключа нет");
            // Unlike a failed link, an outdated key is removed on sight. The message is the same
            // for a key from too far in the future.
            QVERIFY(!env.keyStored());
            QVERIFY(g_messages.contains("DeeplinkAuth: одноразовый ключ входа старше 10 мин — стёрт"));
        }
    }

    // Each row breaks the record at another point: the syntax, the outer type, the seed and the
    // time. "AAAA", for example, is valid base64url but gives 3 bytes where 32 are needed, and a
    // created_ms given as text is not converted.
    void anUnreadableKeyIsDeleted_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not JSON") << "{sk";
        QTest::newRow("not an object") << "[1]";
        QTest::newRow("short seed") << R"({"sk":"AAAA","created_ms":1})";
        QTest::newRow("created_ms as text") << R"({"sk":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA","created_ms":"1"})";
    }
    void anUnreadableKeyIsDeleted()
    {
        QFETCH(QString, stored);
        Env env;
        env.store.values.insert("deeplink_login_key_v2", stored);
        // Calls the purge directly, with no link involved. A record that cannot be read has no age
        // to wait for, so it goes at once and does not stay in the store.
        test::waitFor(env.service.purgeExpiredLoginKey());
        QVERIFY(!env.keyStored());
        QVERIFY(g_messages.contains("DeeplinkAuth: запись одноразового ключа входа нечитаема — стёрта"));
    }

    void thePurgeTimerDeletesTheKeyAfterItsTenMinutes()
    {
        Env env;
        env.startLogin();
        test::waitFor(env.service.purgeExpiredLoginKey()); // still fresh: stays
        QVERIFY(env.keyStored());
        // Stops one millisecond short of the delay and then takes the last one, which pins the
        // moment of the purge to kPurgeDelayMs exactly.
        env.clock.advance(DeeplinkAuthService::kPurgeDelayMs - 1);
        QVERIFY(env.keyStored());
        env.clock.advance(1);
        // The timer only starts the deletion, which runs as a task. The test has to keep the event
        // loop going until the record is gone.
        QVERIFY(test::waitUntil([&] { return !env.keyStored(); }));
    }

    // There is one place for the key, and a second login overwrites it. The first link then meets
    // a key that is not its own, so the detail speaks of another key and not of a missing one.
    void aNewLoginReplacesTheOldKey()
    {
        Env env;
        const QString first = env.startLogin();
        const QString second = env.startLogin();
        QVERIFY(first != second);
        expectFailure(env, env.goodLink(first), DeeplinkAuthErrorKind::rpkMismatch, "ссылка собрана под другой ключ приложения");
        // The refused first link has left the second key in place.
        QCOMPARE(test::waitFor(env.service.handleDeepLink(env.goodLink(second))).userId, 4242);
    }

    // Two copies of a link at once: the chain lets exactly one through.
    void jobsRunOneAfterTheOther()
    {
        Env env;
        const QUrl link = env.goodLink(env.startLogin());
        int ok = 0, refused = 0;
        // The coroutine captures nothing and gets all it needs as parameters, which are kept in
        // its own frame. The link is copied; the counters are references to locals of this test,
        // so the test must not end before both runs have.
        auto one = [](DeeplinkAuthService& s, QUrl l, int& okCount, int& refusedCount) -> QCoro::Task<> {
            try {
                co_await s.handleDeepLink(l);
                ++okCount;
            } catch (const DeeplinkAuthException&) {
                ++refusedCount;
            }
        };
        // QCoro tasks start at the call, so both jobs are handed over before the test waits for
        // either. The first uses up the key, and the second finds none and is refused.
        one(env.service, link, ok, refused);
        one(env.service, link, ok, refused);
        QVERIFY(test::waitUntil([&] { return ok + refused == 2; }));
        QCOMPARE(ok, 1);
        QCOMPARE(refused, 1);
    }

    // A failing store reaches the caller of a link as it is, and stops nothing after it.
    void aStoreErrorPropagates()
    {
        Env env;
        const QString rpk = env.startLogin();
        // Makes the store fail for this one key, so the error arises while the service handles the
        // link.
        env.store.failingKeys.insert("deeplink_login_key_v2");
        // The caller gets a StoreError and not a DeeplinkAuthException, so it can tell a broken
        // store from a bad link.
        QVERIFY_THROWS_EXCEPTION(StoreError, test::waitFor(env.service.handleDeepLink(env.goodLink(rpk))));
        env.store.failingKeys.clear();
        // The same service accepts the next link: the failed job has not blocked the chain, and
        // the login key is still there.
        QCOMPARE(test::waitFor(env.service.handleDeepLink(env.goodLink(rpk))).userId, 4242);
    }

    // Scheme, host and path stay readable and the query is reduced to its names, joined by commas
    // in their order. With no query the address comes back unchanged, without a "?" or a
    // placeholder.
    void maskShowsNamesOnly_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("masked");
        QTest::newRow("sign-in link") << "trevalune://auth?blob=eyJ2IjoyfQ.c2ln" << "trevalune://auth?<blob: скрыто>";
        QTest::newRow("several") << "trevalune://pay/return?order=77&sig=x" << "trevalune://pay/return?<order,sig: скрыто>";
        QTest::newRow("no query") << "trevalune://show" << "trevalune://show";
        QTest::newRow("path, no query") << "trevalune://auth/x" << "trevalune://auth/x";
    }
    void maskShowsNamesOnly()
    {
        QFETCH(QString, uri);
        QFETCH(QString, masked);
        QCOMPARE(DeeplinkAuthService::maskAuthUri(QUrl(uri)), masked);
    }

    // The first argument that starts with the scheme in small letters decides. If it does not
    // parse, the result is empty and later arguments are not tried. QUrl itself turns a scheme
    // into small letters, so the "capital scheme only" row shows that the raw text is what is
    // compared.
    void deepLinkAmongTheArguments_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("found"); // empty: none
        QTest::newRow("after a switch") << QStringList{"trevalune.exe", "--via-task", "trevalune://auth?blob=a.b"} << "trevalune://auth?blob=a.b";
        QTest::newRow("capital scheme only") << QStringList{"--via-task", "TREVALUNE://auth?blob=a.b"} << "";
        QTest::newRow("first of two") << QStringList{"trevalune://show", "trevalune://auth?blob=a.b"} << "trevalune://show";
        QTest::newRow("first does not parse") << QStringList{"trevalune://[bad", "trevalune://show"} << "";
        QTest::newRow("none") << QStringList{"--after-elevation"} << "";
    }
    void deepLinkAmongTheArguments()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, found);
        const auto uri = DeeplinkAuthService::extractDeepLinkFromArgs(args);
        QCOMPARE(uri.has_value(), !found.isEmpty());
        if (uri) QCOMPARE(uri->toString(), found);
    }

    // RFC 7748 6.1, through the key agreement of the service and the bot.
    void x25519Vector()
    {
        const Secret alice = secretOf(hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
        const Secret bob = secretOf(hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
        QCOMPARE(x25519PublicKey(alice).toHex(), QByteArray("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
        QCOMPARE(x25519PublicKey(bob).toHex(), QByteArray("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
        const QByteArray shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
        // Both sides must reach the same secret, each from its own private key and the other's
        // public key.
        QCOMPARE(bytesOf(x25519SharedSecret(alice, x25519PublicKey(bob))).toHex(), shared);
        QCOMPARE(bytesOf(x25519SharedSecret(bob, x25519PublicKey(alice))).toHex(), shared);

        // The same pair as the stored login key and the bot's ephemeral key.
        Env env;
        // Writes the record by hand in place of startLogin(), because the login key has to be the
        // published one here.
        env.store.values.insert("deeplink_login_key_v2",
                                QString(R"({"sk":"%1","created_ms":%2})").arg(b64u(bytesOf(alice))).arg(env.clock.nowMs()));
        DevDeeplinkBot::Grant g = env.grant(b64u(x25519PublicKey(alice)));
        // Sets the bot's ephemeral key to the other half of the pair, so the whole way from the
        // stored record to the token runs on known keys.
        g.epkSecret = bytesOf(bob);
        QCOMPARE(test::waitFor(env.service.handleDeepLink(env.bot.link(env.bot.seal(g)))).sessionToken, kToken);
    }

    // RFC 5869 A.1.
    void hkdfVector()
    {
        // The arguments are the secret, the salt, the info and the length. SHA-256 gives 32 bytes
        // a round, so 42 bytes need a second round of which 10 are used; the vector thus covers
        // the chaining of rounds too.
        const Secret okm = hkdfSha256(secretOf(QByteArray(22, '\x0b')), hex("000102030405060708090a0b0c"),
                                      hex("f0f1f2f3f4f5f6f7f8f9"), 42);
        QCOMPARE(bytesOf(okm).toHex(),
                 QByteArray("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    }

    // RFC 8439 2.8.2, sealing and opening.
    void chachaPolyVector()
    {
        const Secret key = secretOf(hex("80843d7cfac1582c4b10a3d91a15ca33626c820eb794b6c91c3c1e49eaad21a3"));
        const QByteArray nonce = hex("070000004041424344454647");
        const QByteArray aad = hex("50515253c0c1c2c3c4c5c6c7");
        const QByteArray plain = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";
        // The 114 bytes of ciphertext are followed directly by the 16 bytes of the tag, which is
        // the layout that ct has in a link.
        const QByteArray sealed = hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
                                      "1ae10b594f09e26a7e902ecbd0600691");
        QCOMPARE(chachaSeal(key, nonce, aad, plain), sealed);
        const auto opened = chachaOpen(key, nonce, aad, sealed);
        QVERIFY(opened);
        QCOMPARE(bytesOf(*opened), plain);
        // The last byte belongs to the tag. One wrong bit there must give no plaintext at all,
        // although the ciphertext itself is untouched.
        QByteArray bad = sealed;
        bad[bad.size() - 1] = char(bad.back() ^ 1);
        QVERIFY(!chachaOpen(key, nonce, aad, bad));
    }

    // RFC 8032 7.1 TEST 1.
    void ed25519Vector()
    {
        const Secret seed = secretOf(hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
        const QByteArray pub = hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
        const QByteArray sig = hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
        QCOMPARE(ed25519PublicKey(seed), pub);
        // The message of this vector is empty, so signing and verifying must both accept zero
        // bytes.
        QCOMPARE(ed25519Sign(seed, QByteArray()), sig);
        QVERIFY(ed25519Verify(pub, QByteArray(), sig));
        // The same signature for a message of one byte must fail, which shows that the message
        // really enters the check.
        QVERIFY(!ed25519Verify(pub, QByteArray("x"), sig));
    }

    // Qt's default decoding skips characters it does not know, so the strict form has to refuse
    // them itself. Without that, many different texts would decode to the same bytes. An empty
    // text is valid and gives zero bytes, so callers have to check the length.
    void strictBase64url_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("decodes");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("two characters") << "AA" << true;
        QTest::newRow("url alphabet") << "-_-_" << true;
        QTest::newRow("padding") << "AA==" << false;
        QTest::newRow("plus") << "A+AA" << false;
        QTest::newRow("slash") << "A/AA" << false;
        QTest::newRow("remainder 1") << "AAAAA" << false;
        QTest::newRow("blank") << "AA AA" << false;
    }
    void strictBase64url()
    {
        QFETCH(QString, text);
        QFETCH(bool, decodes);
        QCOMPARE(b64uDecodeStrict(text).has_value(), decodes);
    }
};

// Runs the tests with a QCoreApplication, which supplies the event loop for the waiting helpers
// without needing a display. The .moc file is included because a Q_OBJECT class is defined in this
// source file.
QTEST_GUILESS_MAIN(DeeplinkAuthServiceTest)
#include "test_deeplink_auth_service.moc"
