/*
 * Checks the account layer without a network: user profiles and what is derived from them, error
 * codes and their texts, device, family and referral answers, and the guard that reports a
 * rejected session. Most tests feed JSON to a parser and compare the resulting value, often
 * through a table of rows. The parsers split bad input in two: some of it raises FormatError, some
 * is skipped or replaced by a default, and the tests fix which case is which. Time comes from a
 * virtual clock, and the guard gets responses built by hand. The sink for swallowed errors is
 * shared by the process, so the test that sets it also clears it.
 */
#include <QTest>

#include "account/account_request.h"
#include "account/auth_service.h"
#include "account/family.h"
#include "account/session_guard.h"
#include "core/swallowed.h"
#include "core/server_time.h"
#include "virtual_clock.h"
#include "wait_for.h"

namespace {

// Holds a value for each of the 35 keys that the snapshot writes, plus unknown_key. Tests that
// need a broken profile change one key of this one, so a failure can be traced to that key.
Json fullProfile()
{
    return Json::parse(R"({ "id": 42, "public_id": "u42", "has_password": false, "username": "anna", "first_name": "Анна", "email": "anna@example.test", "email_verified": true, "region": "ru", "xray_uuid": "11111111-2222-3333-4444-555555555555", "subscription_expires": "2027-01-01T00:00:00Z", "subscription_plan": "year", "subscription_status": "active", "trial_used": true, "is_free": false, "has_2fa": true, "ref_code": "ANNA", "ref_link": "https://trevalune.app/r/ANNA", "referral_balance_usd": 2.5, "referral_count": 3, "unread_notifications": 7, "support_bot_username": "bot", "privacy_accepted_version": "v1", "privacy_required_version": "v2", "analytics_consent": false, "analytics_consent_required": true, "has_adblock": true, "has_personal_ip": true, "dedicated_ip": "203.0.113.5", "xhttp_enrolled": true, "xhttp_quota_gb": 50, "xhttp_used_gb": 12.5, "xhttp_remaining_gb": 37.5, "xhttp_topup_balance_gb": 0, "can_attach_referrer": true, "referrer_set": true, "unknown_key": "ignored" })");
}

// Collects what the guard reports as "token path" strings. The callback keeps a pointer to this
// object, so a Recorder must stay where it was created: a copy would share the guard and still
// write into the first one's list.
class Recorder {
public:
    QStringList calls;
    std::shared_ptr<SessionGuardInterceptor> guard = std::make_shared<SessionGuardInterceptor>(
        [this](const QString& token, const QString& path) { calls << token + " " + path; });
};

}

class AuthModelsTest : public QObject {
    Q_OBJECT
private slots:
    void snapshotRoundTripsEveryKeyInOrder()
    {
        const AuthUser u = AuthUser::fromJson(fullProfile());
        const Json out = u.toJson();
        // The input has 36 keys and the output 35, since unknown_key is not carried over. A new
        // profile field changes this number here and in the check for the bare profile below.
        QCOMPARE(int(out.size()), 35);
        QCOMPARE(QString::fromStdString(out.begin().key()), QStringLiteral("id"));
        // The first and last keys pin the order in which the snapshot is written, which works
        // because the JSON type keeps insertion order.
        QCOMPARE(QString::fromStdString((--out.end()).key()), QStringLiteral("referrer_set"));
        // Goes through text and back, so the check covers the written form and not just the JSON
        // object in memory.
        QCOMPARE(AuthUser::fromJson(parseJson(jsonText(out))), u);
        QCOMPARE(u.hasPassword, false);
        QCOMPARE(u.xhttpQuotaGb, std::optional<double>(50));
        QCOMPARE(u.analyticsConsent, std::optional<bool>(false));

        // Absent values are written as null and read back as absent.
        const AuthUser bare = AuthUser::fromJson(Json{{"id", 7.9}});
        // A fractional id is cut, not rounded: 7.9 becomes 7.
        QCOMPARE(bare.id, 7);
        // An absent has_password reads as true, the opposite of the value in the full profile, so
        // the default cannot be mistaken for a value that was read.
        QVERIFY(bare.hasPassword);
        const Json bareOut = bare.toJson();
        QCOMPARE(int(bareOut.size()), 35);
        QVERIFY(bareOut["email"].is_null());
        QVERIFY(bareOut["xhttp_used_gb"].is_null());
        QCOMPARE(AuthUser::fromJson(bareOut), bare);
    }

    // Text of nothing but blanks is treated as absent for these two fields, so callers only have
    // to test whether the optional is set.
    void blankPublicIdAndRefLinkBecomeNull()
    {
        Json j = fullProfile();
        j["public_id"] = "   ";
        j["ref_link"] = " ";
        const AuthUser u = AuthUser::fromJson(j);
        QVERIFY(!u.publicId);
        QVERIFY(!u.refLink);
    }

    void malformedProfilesDoNotParse_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // JSON text; empty = remove the key
        // The id is required. The other rows give a key a value of the wrong type, which must
        // throw and not fall back to a default the way an absent value does.
        QTest::newRow("no id") << "id" << "";
        QTest::newRow("id as text") << "id" << "\"42\"";
        QTest::newRow("username as number") << "username" << "5";
        QTest::newRow("email as boolean") << "email" << "true";
        QTest::newRow("count as text") << "referral_count" << "\"3\"";
        QTest::newRow("balance as text") << "referral_balance_usd" << "\"1.5\"";
        QTest::newRow("consent as text") << "analytics_consent" << "\"yes\"";
        QTest::newRow("quota as boolean") << "xhttp_quota_gb" << "false";
    }
    void malformedProfilesDoNotParse()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        Json j = fullProfile();
        // The column holds JSON text, so an empty string in the profile would be written as two
        // quote characters and cannot be confused with the marker for removal.
        if (value.isEmpty()) j.erase(key.toStdString());
        else j[key.toStdString()] = parseJson(value);
        QVERIFY_THROWS_EXCEPTION(FormatError, AuthUser::fromJson(j));
    }

    void subscriptionState_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("uuid");
        QTest::addColumn<int>("expected");
        // The order of the rules matters: an expired status wins even with a uuid present, then a
        // uuid alone means active whatever the status says, and only without one does the status
        // decide.
        QTest::newRow("expired beats uuid") << "expired" << "u" << int(SubscriptionState::expired);
        QTest::newRow("uuid is active") << "whatever" << "u" << int(SubscriptionState::active);
        // A server that says active but sends no uuid gives nothing to connect with, so the state
        // is unknown and not active.
        QTest::newRow("active without uuid") << "active" << "" << int(SubscriptionState::unknown);
        QTest::newRow("never_active") << "never_active" << "" << int(SubscriptionState::none);
        QTest::newRow("none") << "none" << "" << int(SubscriptionState::none);
        QTest::newRow("inactive") << "inactive" << "" << int(SubscriptionState::none);
        QTest::newRow("no_subscription") << "no_subscription" << "" << int(SubscriptionState::none);
        QTest::newRow("silent") << "" << "" << int(SubscriptionState::unknown);
    }
    void subscriptionState()
    {
        QFETCH(QString, status);
        QFETCH(QString, uuid);
        QFETCH(int, expected);
        AuthUser u;
        // Empty columns leave the optionals unset, which is how the "silent" row stands for a
        // server that said nothing.
        if (!status.isEmpty()) u.subscriptionStatus = status;
        if (!uuid.isEmpty()) u.xrayUuid = uuid;
        QCOMPARE(int(u.subscriptionState()), expected);
        // Unverified is the same thing as the unknown state, and the next check ties the expired
        // flag to the status text alone.
        QCOMPARE(u.subscriptionUnverified(), expected == int(SubscriptionState::unknown));
        QCOMPARE(u.isSubscriptionExpired(), status == "expired");
    }

    void derivedFlags()
    {
        AuthUser u;
        // Without a required version there is nothing to agree to. Once one is set, consent is
        // needed until the accepted version equals it.
        QVERIFY(!u.needsPrivacyConsent());
        u.privacyRequiredVersion = "v2";
        QVERIFY(u.needsPrivacyConsent());
        u.privacyAcceptedVersion = "v2";
        QVERIFY(!u.needsPrivacyConsent());

        // A trial is open to a user who is neither on the free plan nor holding a uuid. Each
        // condition is set on its own, so that one cannot hide the other.
        QVERIFY(u.canClaimTrial());
        u.isFree = true;
        QVERIFY(!u.canClaimTrial());
        u.isFree = false;
        u.xrayUuid = "x";
        QVERIFY(!u.canClaimTrial());
    }

    void daysUntilExpiry()
    {
        // Now is fixed at 09:00 UTC on 14 December 2026, and the expected day counts below are
        // measured from it.
        VirtualClock clock(QDateTime(QDate(2026, 12, 14), QTime(9, 0), Qt::UTC));
        AuthUser u;
        QVERIFY(!u.daysUntilExpiry(clock));
        // A date that cannot be read gives an empty result, the same as no date at all.
        u.subscriptionExpires = "not a time";
        QVERIFY(!u.daysUntilExpiry(clock));
        u.subscriptionExpires = "2026-12-17T21:00:00Z";
        // Three days and twelve hours remain, and the part of a day is dropped.
        QCOMPARE(u.daysUntilExpiry(clock), std::optional<qint64>(3));
        u.subscriptionExpires = "2026-12-14T08:00:00Z"; // an hour ago: not yet a whole day
        QCOMPARE(u.daysUntilExpiry(clock), std::optional<qint64>(0));
        u.subscriptionExpires = "2026-12-12T08:00:00Z";
        // Two days and one hour ago gives -2. The count is cut towards zero in both directions;
        // rounding down would give -3 here and -1 for the hour above.
        QCOMPARE(u.daysUntilExpiry(clock), std::optional<qint64>(-2));
    }

    // The old uuid survives only when the new profile leaves the subscription state unknown. A
    // clear answer, expired or none, has to win, or an ended subscription would go on looking
    // active.
    void keepWorkingSubscription()
    {
        AuthUser old;
        old.xrayUuid = "vpn-id";
        AuthUser silent;
        silent.subscriptionStatus = "active";
        // The leading colons reach the free function, which the test slot of the same name would
        // otherwise hide.
        QCOMPARE(::keepWorkingSubscription(old, silent).xrayUuid, std::optional<QString>("vpn-id"));
        QCOMPARE(::keepWorkingSubscription(old, silent).subscriptionState(), SubscriptionState::active);
        AuthUser expired;
        expired.subscriptionStatus = "expired";
        QVERIFY(!::keepWorkingSubscription(old, expired).xrayUuid);
        AuthUser none;
        none.subscriptionStatus = "none";
        QVERIFY(!::keepWorkingSubscription(old, none).xrayUuid);
        // With no earlier profile there is no uuid to carry over.
        QVERIFY(!::keepWorkingSubscription(std::nullopt, silent).xrayUuid);
    }

    void copies()
    {
        const AuthUser u = AuthUser::fromJson(fullProfile());
        // Without a new date the copy keeps the expiry it had; with one, as in the second call
        // below, the given text replaces it.
        const AuthUser e = u.copyWithSubscriptionExpired(std::nullopt);
        QCOMPARE(e.subscriptionStatus, std::optional<QString>("expired"));
        QCOMPARE(e.subscriptionExpires, u.subscriptionExpires);
        QCOMPARE(u.copyWithSubscriptionExpired(QString("2026-01-01T00:00:00.000Z")).subscriptionExpires,
                 std::optional<QString>("2026-01-01T00:00:00.000Z"));
        const AuthUser c = u.copyWithAnalyticsConsent(true);
        QCOMPARE(c.analyticsConsent, std::optional<bool>(true));
        // Giving an answer also clears the request for it. The profile starts with the flag set,
        // so the copy is what turned it off.
        QVERIFY(!c.analyticsConsentRequired);

        // A seed knows nothing but the id. It starts on the free plan and without a uuid, so it
        // does not claim a subscription before a real profile is loaded.
        const AuthUser seed = AuthUser::deeplinkSeed(99);
        QCOMPARE(seed.id, 99);
        QVERIFY(seed.isFree && seed.hasPassword && seed.username.isEmpty() && !seed.xrayUuid);
    }

    void exceptionTexts()
    {
        QCOMPARE(QString(AuthException("unauthorized").what()), QStringLiteral("AuthException(unauthorized)"));
        QCOMPARE(AuthException("rate_limited", QString("60")).text(), QStringLiteral("AuthException(rate_limited: 60)"));
        // A notice without a date prints a question mark. With one, the time is written in UTC
        // with milliseconds, even when they are zero.
        QCOMPARE(QString(SubscriptionExpiredException({}).what()), QStringLiteral("SubscriptionExpiredException(expiresAt=?)"));
        SubscriptionNotice n;
        n.expiresAt = QDateTime(QDate(2026, 5, 1), QTime(12, 0), Qt::UTC);
        QCOMPARE(QString(SubscriptionExpiredException(n).what()),
                 QStringLiteral("SubscriptionExpiredException(expiresAt=2026-05-01T12:00:00.000Z)"));
        const auto limit = DeviceLimitException::fromJson(Json{{"message", "Много"}, {"current", 6}});
        // The answer carries no limit, so 10 is assumed, while current is taken from the body. The
        // text shows them as current over limit, 6/10.
        QCOMPARE(limit.limit(), 10);
        QCOMPARE(limit.current(), 6);
        QCOMPARE(QString(limit.what()), QStringLiteral("DeviceLimitException(6/10)"));
        QCOMPARE(QString(DeviceRevokedException().what()), QStringLiteral("DeviceRevokedException"));
    }

    void errorTexts_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");
        QTest::newRow("login credentials") << "login" << "invalid_credentials" << "" << "Неверный логин или пароль";
        // A message of blanks counts as none, so the text chosen by code is shown instead of an
        // empty line.
        QTest::newRow("login blank message") << "login" << "invalid_credentials" << "   " << "Неверный логин или пароль";
        // For a code without a text of its own the server's message is shown, trimmed at both
        // ends.
        QTest::newRow("login server message") << "login" << "x" << " Сервер занят " << "Сервер занят";
        QTest::newRow("login wrong") << "login" << "wrong_credentials" << "" << "Неверный логин или пароль";
        QTest::newRow("login key") << "login" << "invalid_key" << "" << "Этот ключ не подошёл. Проверьте его или войдите паролем.";
        QTest::newRow("login rate") << "login" << "rate_limited" << "" << "Слишком много попыток. Подождите немного.";
        QTest::newRow("login other") << "login" << "boom" << "" << "Не удалось войти. Попробуйте ещё раз.";
        QTest::newRow("register short") << "register" << "min_username" << "" << "Имя слишком короткое — минимум 3 знака.";
        QTest::newRow("register taken") << "register" << "username_taken" << "" << "Имя занято. Выберите другое.";
        QTest::newRow("register other") << "register" << "x" << "" << "Не удалось создать аккаунт. Попробуйте ещё раз.";
        QTest::newRow("email taken") << "email" << "email_taken" << "" << "Этот адрес уже используется.";
        QTest::newRow("email other") << "email" << "x" << "" << "Не удалось изменить адрес. Попробуйте ещё раз.";
        // Here the code is too general, so the reason is found in the message, without regard to
        // case. The user gets the Russian text and not the server's English one.
        QTest::newRow("password capitals") << "password" << "change_failed" << "WRONG PASSWORD given" << "Текущий пароль неверный.";
        QTest::newRow("password wrong_old") << "password" << "wrong_old" << "" << "Текущий пароль неверный.";
        QTest::newRow("password short") << "password" << "too_short" << "" << "Новый пароль слишком короткий — минимум 6 знаков.";
        QTest::newRow("password min 6") << "password" << "x" << "Min 6 chars" << "Новый пароль слишком короткий — минимум 6 знаков.";
        QTest::newRow("password message") << "password" << "x" << " Нельзя " << "Нельзя";
        QTest::newRow("password other") << "password" << "change_failed" << "" << "Не удалось сохранить пароль. Попробуйте ещё раз.";
    }
    void errorTexts()
    {
        QFETCH(QString, kind);
        QFETCH(QString, code);
        QFETCH(QString, message);
        QFETCH(QString, expected);
        // Only an empty column becomes an absent message. The row of blanks is passed on as it is,
        // so that the function under test has to deal with it.
        const std::optional<QString> m = message.isEmpty() ? std::nullopt : std::optional<QString>(message);
        QString got;
        // A kind not named here falls through to the password texts, so a misspelt kind in the
        // table would be checked against the wrong function. The email text depends on the code
        // alone.
        if (kind == "login") got = loginErrorText(code, m);
        else if (kind == "register") got = registerErrorText(code, m);
        else if (kind == "email") got = changeEmailMessage(code);
        else got = passwordChangeErrorText(code, m);
        QCOMPARE(got, expected);
    }

    void answerHelpers()
    {
        // An empty code is passed over in favour of error. When both are filled, code wins, and
        // with neither the result is the default, which the caller may replace by the second
        // argument.
        QCOMPARE(authErrorCode(Json{{"code", ""}, {"error", "wrong_credentials"}}), QStringLiteral("wrong_credentials"));
        QCOMPARE(authErrorCode(Json{{"code", "c"}, {"error", "e"}}), QStringLiteral("c"));
        QCOMPARE(authErrorCode(Json::object()), QStringLiteral("invalid_credentials"));
        QCOMPARE(authErrorCode(Json::object(), "registration_failed"), QStringLiteral("registration_failed"));
        // The same rule for the two-step session: twofa_session comes first, and session is used
        // when that is empty. The twofa_required flag alone gives no session.
        QCOMPARE(twoFactorSessionOf(Json{{"twofa_session", ""}, {"session", "s"}}), std::optional<QString>("s"));
        QCOMPARE(twoFactorSessionOf(Json{{"twofa_session", "t"}, {"session", "s"}}), std::optional<QString>("t"));
        QVERIFY(!twoFactorSessionOf(Json{{"twofa_required", true}}));
    }

    void refusedAnswers_data()
    {
        QTest::addColumn<QString>("rule"); // fixed, retry, error, code
        QTest::addColumn<QString>("body"); // JSON text
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message"); // "-" = none
        // A fixed error takes neither code nor message from the body, unless it was given the name
        // of a message key, as in the retry rows.
        QTest::newRow("fixed ignores the body") << "fixed" << R"({"error":"e","message":"m"})" << "f" << "-";
        // The number 30 arrives as the text "30", since the exception holds its message as a
        // string.
        QTest::newRow("fixed with its message key") << "retry" << R"({"retry_after":30})" << "rate_limited" << "30";
        QTest::newRow("fixed, message key absent") << "retry" << "{}" << "rate_limited" << "-";
        QTest::newRow("body error") << "error" << R"({"error":"bad","code":"c"})" << "bad" << "-";
        QTest::newRow("empty body error") << "error" << R"({"error":""})" << "f" << "-";
        // A body that is not an object must still end in the expected exception with the given
        // code, not in a parsing error.
        QTest::newRow("body error not an object") << "error" << "[1]" << "f" << "-";
        QTest::newRow("body code before error") << "code" << R"({"code":"c","error":"e","message":"m"})" << "c" << "m";
        QTest::newRow("body code falls to error") << "code" << R"({"code":"","error":"e"})" << "e" << "-";
        QTest::newRow("body code falls to the given") << "code" << "{}" << "f" << "-";
    }
    void refusedAnswers()
    {
        QFETCH(QString, rule);
        QFETCH(QString, body);
        QFETCH(QString, code);
        QFETCH(QString, message);
        // The last branch takes whatever is left, which in this table is the code rule.
        const AnswerError error = rule == "fixed" ? AnswerError::fixed("f")
                                  : rule == "retry" ? AnswerError::fixed("rate_limited", "retry_after")
                                  : rule == "error" ? AnswerError::bodyError("f")
                                                    : AnswerError::bodyCode("f");
        try {
            error.raise(parseJson(body));
            // Reached only if raise() returned. An exception of another type is not caught here
            // and so fails the test as well.
            QFAIL("no exception");
        } catch (const AuthException& e) {
            QCOMPARE(e.code(), code);
            QCOMPARE(e.message(), message == "-" ? std::nullopt : std::optional<QString>(message));
        }
    }

    void deviceAndNotificationLists()
    {
        // The list mixes three usable devices with a bare string. The string is skipped, and as no
        // active count is sent it is taken from the devices kept, so it is 3 and not 4.
        const DeviceList l = DeviceList::fromJson(parseJson(QByteArray(
            R"({"devices":[{"id":1},{"id":2.7,"name":"Ноут","kind":"desktop","last_seen":"x"},"junk",{"id":3,"last_seen_at":"a","last_seen":"b"}]})")));
        QCOMPARE(l.limit, 10);
        QCOMPARE(l.active, 3);
        QCOMPARE(l.devices.size(), 3);
        QCOMPARE(l.devices[0].name, QStringLiteral("Устройство"));
        QCOMPARE(l.devices[0].kind, QStringLiteral("unknown"));
        // Cut like the profile id: 2.7 becomes 2.
        QCOMPARE(l.devices[1].id, 2);
        // When both times are present, last_seen_at is used and last_seen ignored.
        QCOMPARE(l.devices[2].lastSeen, std::optional<QString>("a"));
        // Without this_id no device can be marked as the current one.
        for (const auto& d : l.devices) QVERIFY(!d.isCurrent);
        const DeviceList mine = DeviceList::fromJson(Json{{"this_id", 2}, {"limit", 5}, {"active", 9},
                                                          {"devices", Json::array({Json{{"id", 1}}, Json{{"id", 2}}})}});
        QCOMPARE(mine.limit, 5);
        // A count sent by the server is kept as it is, even though only two devices are listed.
        QCOMPARE(mine.active, 9);
        QVERIFY(!mine.devices[0].isCurrent && mine.devices[1].isCurrent);
        // An object without an id throws, unlike an element that is not an object at all. Skipping
        // it quietly would hide a device from the user.
        QVERIFY_THROWS_EXCEPTION(FormatError, DeviceList::fromJson(Json{{"devices", Json::array({Json{{"name", "x"}}})}}));

        // Notifications follow the same split: the 5 is skipped, while an object without an id
        // throws further down. A missing type reads as "product", and a missing list as an empty
        // one.
        const auto n = AppNotification::listFromJson(parseJson(QByteArray(R"({"notifications":[{"id":1},5,{"id":2,"type":"billing","title":"T"}]})")));
        QCOMPARE(n.size(), 2);
        QCOMPARE(n[0].type, QStringLiteral("product"));
        QCOMPARE(n[1].title, QStringLiteral("T"));
        QVERIFY_THROWS_EXCEPTION(FormatError, AppNotification::listFromJson(Json{{"notifications", Json::array({Json{{"title", "x"}}})}}));
        QVERIFY(AppNotification::listFromJson(Json::object()).isEmpty());
    }

    void bearerToken_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("expected"); // empty = none
        QTest::newRow("plain") << QByteArray("Authorization") << QByteArray("Bearer abc") << "abc";
        // The header name is matched in any case and blanks around the token are removed. The
        // "Bearer" prefix itself is matched exactly, as the next row shows.
        QTest::newRow("capital name") << QByteArray("AUTHORIZATION") << QByteArray("Bearer  abc ") << "abc";
        QTest::newRow("lower prefix") << QByteArray("Authorization") << QByteArray("bearer abc") << "";
        // The word null is what an absent token looks like once it has been pasted into a string,
        // so it does not count as a token.
        QTest::newRow("null token") << QByteArray("Authorization") << QByteArray("Bearer null") << "";
        QTest::newRow("empty token") << QByteArray("Authorization") << QByteArray("Bearer   ") << "";
        QTest::newRow("basic") << QByteArray("Authorization") << QByteArray("Basic abc") << "";
        QTest::newRow("other header") << QByteArray("X-Token") << QByteArray("Bearer abc") << "";
    }
    void bearerToken()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QString, expected);
        HttpHeaders h;
        h.add(name, value);
        // Absent and empty read the same here, which is enough because no row expects an empty
        // token.
        QCOMPARE(bearerTokenOf(h).value_or(QString()), expected);
    }

    void deviceRevoked_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("revoked");
        QTest::addColumn<QString>("message");
        QTest::newRow("with message") << QByteArray(R"( {"error":"device_revoked","message":" Отвязан "} )") << true << "Отвязан";
        // The revocation still counts when its message is blank; only the text is dropped.
        QTest::newRow("blank message") << QByteArray(R"({"error":"device_revoked","message":"  "})") << true << "";
        QTest::newRow("no message") << QByteArray(R"({"error":"device_revoked"})") << true << "";
        QTest::newRow("limit") << QByteArray(R"({"error":"device_limit"})") << false << "";
        QTest::newRow("not json") << QByteArray("{oops") << false << "";
        // The bare words are not JSON. The error has to be a field of an object, so the mere
        // presence of the text in the body proves nothing.
        QTest::newRow("text") << QByteArray("device_revoked") << false << "";
        QTest::newRow("empty") << QByteArray("  ") << false << "";
    }
    void deviceRevoked()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, revoked);
        QFETCH(QString, message);
        // Takes the raw bytes, so input that cannot be parsed or is blank must give an empty
        // result and not an exception.
        const auto r = deviceRevokedOf(body);
        QCOMPARE(r.has_value(), revoked);
        if (r) QCOMPARE(r->message().value_or(QString()), message);
        // Without a message from the server the notice falls back to its own text, so the user is
        // told why the session ended in either case.
        if (r && message.isEmpty())
            QCOMPARE(sessionEndNotice(SessionEndReason::deviceRevoked, r->message()),
                     QStringLiteral("Этот компьютер отвязали от аккаунта. Войдите снова, чтобы продолжить."));
    }

    void sessionGuardReports_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("authorization");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<bool>("reported");
        // A report needs three things together: status 401, a usable token and no skip flag. Each
        // row below takes one of them away.
        QTest::newRow("401 with token") << 401 << QByteArray("Bearer t1") << false << true;
        QTest::newRow("401 skip flag") << 401 << QByteArray("Bearer t1") << true << false;
        QTest::newRow("401 without token") << 401 << QByteArray() << false << false;
        QTest::newRow("401 null token") << 401 << QByteArray("Bearer null") << false << false;
        QTest::newRow("403 with token") << 403 << QByteArray("Bearer t1") << false << false;
        QTest::newRow("200 with token") << 200 << QByteArray("Bearer t1") << false << false;
    }
    void sessionGuardReports()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, authorization);
        QFETCH(bool, skip);
        QFETCH(bool, reported);
        Recorder rec;
        HttpResponse resp;
        resp.status = status;
        // The port and query are there to be left out: the expected report holds only the path,
        // /api/devices.
        resp.request.url = QUrl("https://127.0.0.1:1/api/devices?x=1");
        // For an empty column the header is not set at all, which is a different case from the one
        // with the word null as its token.
        if (!authorization.isEmpty()) resp.request.headers.set("Authorization", authorization);
        if (skip) resp.request.extras.insert(kSkipSessionGuard, true);
        test::waitFor(rec.guard->onResponse(resp));
        // The same answer as an error of a client that refuses the status.
        HttpError err(HttpError::Kind::badResponse, "refused", resp.request, resp);
        test::waitFor(rec.guard->onError(err));
        // Two entries are expected because the guard is called twice, once with the answer and
        // once with the error that wraps it. It reports both and does not merge repeats.
        QCOMPARE(rec.calls, reported ? QStringList({"t1 /api/devices", "t1 /api/devices"}) : QStringList());
        QCOMPARE(resp.status, status); // passed on unchanged
    }

    void sessionGuardSurvivesThrowingCallback()
    {
        // The callback always throws, so the test shows that the exception stays inside the guard
        // and ends up as one line in the sink.
        auto guard = std::make_shared<SessionGuardInterceptor>([](const QString&, const QString&) {
            throw std::runtime_error("boom");
        });
        QStringList lines;
        setSwallowedSink([&](const QString& l) { lines << l; });
        HttpError err(HttpError::Kind::connectionError, "down");
        test::waitFor(guard->onError(err)); // no response: nothing to check
        HttpResponse resp;
        resp.status = 401;
        resp.request.url = QUrl("https://127.0.0.1:1/api/x");
        resp.request.headers.set("Authorization", QByteArray("Bearer t"));
        test::waitFor(guard->onResponse(resp));
        // Cleared before the comparisons, since a failing one returns early and would leave the
        // sink holding a reference to a local list that is gone.
        setSwallowedSink(nullptr);
        // One line and not two: the connection error had no response, so the callback was not
        // called for it.
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines[0].contains(QStringLiteral("вход: не удалось выйти после 401 на /api/x")));
    }

    void normalizeFamilyCode_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected"); // empty = none
        // The part after the last slash is used, without the query. Blanks and hyphens are
        // dropped, so "ab cd-ef gh" becomes abcdefgh and is then written as trev-abcd-efgh.
        QTest::newRow("link with blanks") << "  https://trevalune.app/i/ab cd-ef gh?x=1 " << "trev-abcd-efgh";
        QTest::newRow("capitals and prefix") << "TREV-ABCD-EFGH" << "trev-abcd-efgh";
        QTest::newRow("bare") << "k2m3n4p5" << "trev-k2m3-n4p5";
        // Exactly eight characters must remain after cleaning. Seven and nine are refused rather
        // than padded or cut.
        QTest::newRow("seven") << "abcdefg" << "";
        QTest::newRow("nine") << "abcdefghj" << "";
        // This row and the next two have the right length, so what refuses them is the character
        // alone: o, 0 and l are easy to misread and are not part of a code.
        QTest::newRow("letter o") << "abcdefgo" << "";
        QTest::newRow("digit 0") << "abcdefg0" << "";
        QTest::newRow("letter l") << "abcdefgl" << "";
        QTest::newRow("empty") << "" << "";
    }
    void normalizeFamilyCode()
    {
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(::normalizeFamilyCode(input).value_or(QString()), expected);
    }

    void familyState()
    {
        // When the family is off the rest of the answer is ignored, so the owner role does not
        // survive. The next check shows that "true" as text does not switch it on.
        QCOMPARE(FamilyState::fromJson(Json{{"enabled", false}, {"role", "owner"}}), FamilyState::disabled());
        QCOMPARE(FamilyState::fromJson(Json{{"enabled", "true"}}), FamilyState::disabled());
        const FamilyState s = FamilyState::fromJson(parseJson(QByteArray(
            R"({"enabled":true,"role":"owner","can_invite":true,"max":5.0,"members":[{"id":3,"name":"a"},{"name":"no id"},{"id":"4"},7]})")));
        QCOMPARE(s.role, FamilyRole::owner);
        QVERIFY(s.canInvite);
        QCOMPARE(s.max, std::optional<qint64>(5));
        // Only the member with a numeric id is kept. Unlike the device list, an entry without an
        // id is dropped here and does not throw.
        QCOMPARE(s.members, (QList<FamilyMember>{{3, "a"}}));
        const FamilyState m = FamilyState::fromJson(Json{{"enabled", true}, {"role", "member"}, {"can_invite", true}});
        QCOMPARE(m.role, FamilyRole::member);
        // The right to invite belongs to the owner: a member does not get it even when the answer
        // says so.
        QVERIFY(!m.canInvite);
        // An unknown role reads as none, so a new role on the server grants nothing here.
        QCOMPARE(FamilyState::fromJson(Json{{"enabled", true}, {"role", "boss"}}).role, FamilyRole::none);

        QCOMPARE(familyResultOf(std::nullopt), FamilyResult::failed());
        QCOMPARE(familyResultOf(Json{{"ok", true}, {"message", "Готово"}}), (FamilyResult{true, QString("Готово")}));
        // On failure only the error field can supply the text. The message is not used in its
        // place, so an empty error gives the general failure.
        QCOMPARE(familyResultOf(Json{{"ok", false}, {"error", ""}, {"message", "m"}}), FamilyResult::failed());
        // Success needs a real boolean. "yes" counts as a refusal, and its error text is kept.
        QCOMPARE(familyResultOf(Json{{"ok", "yes"}, {"error", "Нет"}}), (FamilyResult{false, QString("Нет")}));
    }

    void revokedByOwner_data()
    {
        QTest::addColumn<QString>("lastRole");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<int>("role");
        QTest::addColumn<bool>("expected");
        // The only row that is true: the last known role was member, the family still exists and
        // the role is now none. Each row after it changes one of these, so an ended family or a
        // first load is not reported as a removal.
        QTest::newRow("member removed") << "member" << true << int(FamilyRole::none) << true;
        QTest::newRow("still member") << "member" << true << int(FamilyRole::member) << false;
        QTest::newRow("family gone") << "member" << false << int(FamilyRole::none) << false;
        QTest::newRow("first load") << "" << true << int(FamilyRole::none) << false;
        QTest::newRow("was owner") << "owner" << true << int(FamilyRole::none) << false;
    }
    void revokedByOwner()
    {
        QFETCH(QString, lastRole);
        QFETCH(bool, enabled);
        QFETCH(int, role);
        QFETCH(bool, expected);
        FamilyState s;
        s.enabled = enabled;
        s.role = FamilyRole(role);
        // An empty column stands for no earlier role, which is how the first load looks.
        QCOMPARE(::revokedByOwner(lastRole.isEmpty() ? std::nullopt : std::optional<QString>(lastRole), s), expected);
    }

    void referralData()
    {
        const ReferralData d = ReferralData::fromJson(parseJson(QByteArray(
            R"({"ref_code":"ABC","can_attach_referrer":1,"ref_link":"  ","balance_usd":2,"referral_count":3.9, "recent_rewards":[{"username":"x","amount_usd":0.5},"junk",{}]})")));
        QCOMPARE(d.refCode, QStringLiteral("ABC"));
        // The number 1 is not taken as true, but it does not throw either. Amounts are stricter,
        // as the balance given as text shows at the end.
        QVERIFY(!d.canAttachReferrer);
        QVERIFY(!d.refLink);
        QCOMPARE(d.balanceUsd, 2.0);
        QCOMPARE(d.totalEarnedUsd, 0.0);
        QCOMPARE(d.referralCount, 3);
        // The string is skipped, but the empty object is kept and filled with defaults, so two
        // rewards remain out of three.
        QCOMPARE(d.recentRewards.size(), 2);
        QCOMPARE(d.recentRewards[0].amountUsd, 0.5);
        QVERIFY_THROWS_EXCEPTION(FormatError, ReferralData::fromJson(Json{{"balance_usd", "2"}}));
    }

    void referralAttach_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("closes");
        // A 200 counts as success unless the body says otherwise: an empty object is enough, while
        // ok set to false turns it into a refusal in the next row.
        QTest::newRow("200 empty") << 200 << QByteArray("{}") << true << "ok" << true;
        QTest::newRow("200 ok false") << 200 << QByteArray(R"({"ok":false,"reason":"self"})") << false << "self" << false;
        // The card closes on success and also when trying again is pointless, because a referrer
        // is already set or a payment was made. For the other reasons in the table it stays open.
        QTest::newRow("409 already") << 409 << QByteArray(R"({"reason":"already"})") << false << "already" << true;
        // The body is not an object, so the reason comes from the status: 401 gives unauthorized,
        // and the 404 row ends in the general error.
        QTest::newRow("401") << 401 << QByteArray("[]") << false << "unauthorized" << false;
        QTest::newRow("400 paid") << 400 << QByteArray(R"({"reason":"paid","message":"Оплачено"})") << false << "paid" << true;
        QTest::newRow("404") << 404 << QByteArray("null") << false << "error" << false;
    }
    void referralAttach()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QString, reason);
        QFETCH(bool, closes);
        const auto r = ReferralAttachResult::fromResponse(status, parseJson(body));
        QCOMPARE(r.ok, ok);
        QCOMPARE(r.reason, reason);
        QCOMPARE(r.closesCard(), closes);
    }
};

// Builds a main without a GUI application, so the test runs with no display. The moc file has to
// be included after it because the Q_OBJECT class is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(AuthModelsTest)
#include "test_auth_models.moc"
