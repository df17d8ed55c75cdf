// Account routes of the local backend: sign-in, second factor, account key, sign-up,
// sign-out, "/api/me", devices, notifications, consent, trial, e-mail and password,
// web handoff, family, referrals and an IP echo.
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QUrl>

#include "dev_accounts.h"

namespace {

// Simulates the account side of the service in memory: fixed test accounts, sign-in tokens and the
// routes that read or change them. One DevAccounts object per backend holds the state, and the
// route handlers capture a pointer to it. A sign-in ends in loginAnswer, which issues a token;
// handlers for signed-in users first pass the request to authed, which turns that token back into
// an account or gives the refusal to return. Changes are made on the stored account itself, so the
// next "/api/me" shows them.
QString randomHex(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    for (char& c : raw) c = char(QRandomGenerator::system()->bounded(256));
    return QString::fromLatin1(raw.toHex());
}

// Gives codes such as "trev-ab2c-9xyz": eight random characters in two groups. The alphabet leaves
// out i, l, o, 0 and 1, which are easily misread. It has exactly 31 characters, and the bound in
// the loop must change with it, or the pick could reach the terminating zero. Letters must stay
// lower case because the join route lowers what the user typed before looking it up.
QString randomFamilyCode()
{
    static const char alphabet[] = "abcdefghjkmnpqrstuvwxyz23456789";
    QString s;
    for (int i = 0; i < 8; ++i) s += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(31)]);
    return QStringLiteral("trev-") + s.left(4) + QLatin1Char('-') + s.right(4);
}

// The time is in UTC, so the text ends in "Z": three days from 2026-12-01T10:00:00Z gives
// 2026-12-04T10:00:00Z.
QString isoIn(qint64 days)
{
    return QDateTime::currentDateTimeUtc().addDays(days).toString(Qt::ISODate);
}

// An empty body, text that does not parse and JSON that is not an object all become an empty
// object. Handlers can therefore look up fields straight away and answer with their own refusal
// instead of handling parse errors.
Json bodyOf(const DevRequest& r)
{
    if (r.body.trimmed().isEmpty()) return Json::object();
    try {
        Json j = r.json();
        return j.is_object() ? j : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

QString textOf(const Json& body, const char* key) { return jsonString(body, key); }

// Sends an unset text as JSON null, so the client can tell "no value" from a real one.
Json nullable(const QString& s) { return s.isEmpty() ? Json(nullptr) : Json(toStd(s)); }

// The message key is left out when there is no message, rather than sent empty.
DevReply error(int status, const char* code, const QString& message = {})
{
    Json j{{"error", code}};
    if (!message.isEmpty()) j["message"] = toStd(message);
    return DevReply::json(j, status);
}

}

// Being a child of the backend, the state is deleted with it. The accounts made here cover the
// cases the routes tell apart: a subscribed family owner, a member of that family and an account
// with a second factor.
DevAccounts::DevAccounts(DevBackend& backend) : QObject(&backend)
{
    // of() finds the object by this name, so the two texts must stay equal; otherwise each call
    // would create a new, separate state.
    setObjectName(QStringLiteral("devAccounts"));

    Account demo;
    demo.id = 1001;
    demo.username = QStringLiteral("demo");
    demo.email = QStringLiteral("demo@trevalune.test");
    demo.password = QStringLiteral("demo-password");
    demo.accountKey = QStringLiteral("demo-account-key");
    demo.region = QStringLiteral("ru");
    demo.xrayUuid = QStringLiteral("3f1c2a9e-7b41-4d7e-9a55-0c6b1e2d4f80");
    demo.subscriptionStatus = QStringLiteral("active");
    demo.subscriptionExpires = isoIn(30);
    demo.trialUsed = true;
    demo.refCode = QStringLiteral("DEMO2026");
    // An account whose familyOwner is its own id owns a family; another account's id makes it a
    // member, and 0 means no family.
    demo.familyOwner = demo.id;
    demo.notifications = {
        {1, QStringLiteral("product"), QStringLiteral("Новые серверы"), QStringLiteral("Добавили серверы в Европе."),
         QStringLiteral("2026-12-01T10:00:00Z")},
        {2, QStringLiteral("billing"), QStringLiteral("Подписка продлена"), QStringLiteral("Спасибо, что вы с нами."),
         QStringLiteral("2026-12-05T08:30:00Z")},
    };
    // The unread count is stored apart from the notification list, so the two have to be kept in
    // step by hand here.
    demo.unread = 2;
    demo.devices = {{1, QStringLiteral("laptop-0001"), QStringLiteral("Ноутбук"), QStringLiteral("desktop"),
                     QStringLiteral("2026-12-10T12:00:00Z")}};
    accounts.insert(demo.id, demo);

    Account member;
    member.id = 1003;
    member.username = QStringLiteral("family-member");
    member.email = QStringLiteral("member@trevalune.test");
    member.password = QStringLiteral("member-password");
    member.familyOwner = demo.id;
    member.subscriptionStatus = QStringLiteral("active");
    member.xrayUuid = QStringLiteral("7a0d5c1e-2b3f-4e6a-8c9d-1f2e3d4c5b6a");
    accounts.insert(member.id, member);

    Account twofa;
    twofa.id = 1002;
    twofa.username = QStringLiteral("twofa");
    twofa.email = QStringLiteral("twofa@trevalune.test");
    twofa.password = QStringLiteral("twofa-password");
    // A non-empty code is what switches on the second sign-in step, and "has_2fa" in the profile
    // follows from it too.
    twofa.twoFactorCode = QStringLiteral("123456");
    twofa.refCode = QStringLiteral("TWOFA26");
    accounts.insert(twofa.id, twofa);
}

// Creates the state on first use. The constructor makes the backend its parent, so later calls
// find the same object among the direct children.
DevAccounts& DevAccounts::of(DevBackend& backend)
{
    auto* state = backend.findChild<DevAccounts*>(QStringLiteral("devAccounts"), Qt::FindDirectChildrenOnly);
    if (!state) state = new DevAccounts(backend);
    return *state;
}

// Matches user name or e-mail without regard to case or outer spaces, so " Demo " finds "demo".
// Accounts with no e-mail are skipped in the e-mail test, or an empty login would match them. The
// pointer refers to the stored account, not a copy; null means no match.
DevAccounts::Account* DevAccounts::byLogin(const QString& login)
{
    const QString l = login.trimmed().toLower();
    for (auto& a : accounts)
        if (a.username.toLower() == l || (!a.email.isEmpty() && a.email.toLower() == l)) return &a;
    return nullptr;
}

// Makes 24 random bytes into 48 hex characters. Earlier tokens of the account are left alone, so
// several sign-ins can be active at once.
QString DevAccounts::issueToken(qint64 accountId)
{
    const QString token = randomHex(24);
    tokens.insert(token, accountId);
    return token;
}

// Builds the JSON that both "/api/me" and a successful sign-in send. Secrets are reduced to flags:
// the password and the second-factor code appear just as "has_password" and "has_2fa". Unset texts
// become null through nullable.
Json DevAccounts::profileOf(const Account& a) const
{
    qint64 referrals = 0;
    for (const auto& other : accounts)
        if (other.referrerSet && other.id != a.id) ++referrals;
    Json j = Json::object();
    j["id"] = a.id;
    j["public_id"] = toStd(QStringLiteral("u%1").arg(a.id));
    j["has_password"] = !a.password.isEmpty();
    j["username"] = toStd(a.username);
    j["first_name"] = nullptr;
    j["email"] = nullable(a.email);
    j["email_verified"] = a.emailVerified;
    j["region"] = nullable(a.region);
    j["xray_uuid"] = nullable(a.xrayUuid);
    j["subscription_expires"] = nullable(a.subscriptionExpires);
    // The plan follows from the presence of an access id, so claiming the trial, which sets one,
    // also makes the plan "month".
    j["subscription_plan"] = a.xrayUuid.isEmpty() ? Json(nullptr) : Json("month");
    j["subscription_status"] = toStd(a.subscriptionStatus);
    j["trial_used"] = a.trialUsed;
    j["is_free"] = false;
    j["has_2fa"] = !a.twoFactorCode.isEmpty();
    j["ref_code"] = nullable(a.refCode);
    j["ref_link"] = a.refCode.isEmpty() ? Json(nullptr) : Json(toStd(QStringLiteral("https://trevalune.app/r/") + a.refCode));
    j["referral_balance_usd"] = 0.0;
    j["referral_count"] = referrals;
    j["unread_notifications"] = a.unread;
    j["support_bot_username"] = "trevalune_support_bot";
    j["privacy_accepted_version"] = nullable(a.privacyAccepted);
    j["privacy_required_version"] = nullable(a.privacyRequired);
    // Consent has three states. Not answered gives null and required = true; a stored yes or no
    // gives that value and required = false, so a refusal is not asked about again.
    j["analytics_consent"] = a.analyticsConsent ? Json(*a.analyticsConsent) : Json(nullptr);
    j["analytics_consent_required"] = !a.analyticsConsent.has_value();
    j["has_adblock"] = false;
    j["has_personal_ip"] = false;
    j["dedicated_ip"] = nullptr;
    j["xhttp_enrolled"] = false;
    // Unlike the nullable fields, this key is missing altogether when no amount is set.
    if (a.xhttpRemainingGb) j["xhttp_remaining_gb"] = *a.xhttpRemainingGb;
    j["can_attach_referrer"] = !a.referrerSet;
    j["referrer_set"] = a.referrerSet;
    return j;
}

void addAccountRoutes(DevBackend& backend)
{
    // Lambdas below copy this pointer, not the local variable, so they stay usable after this
    // function returns, for as long as the backend owns the state.
    DevAccounts* s = &DevAccounts::of(backend);

    // The signed-in account of a request, or the refusal to send.
    auto authed = [s](const DevRequest& r, DevAccounts::Account*& out) -> std::optional<DevReply> {
        const QString header = r.header("Authorization");
        // The prefix is 7 characters long with its space, which is why the token is cut out with
        // mid(7).
        if (!header.startsWith(QLatin1String("Bearer "))) return error(401, "unauthorized");
        const auto it = s->tokens.constFind(header.mid(7).trimmed());
        // The account must be checked as well as the token, because the [] lookup below would
        // create an empty account for a missing id.
        if (it == s->tokens.constEnd() || !s->accounts.contains(*it)) return error(401, "unauthorized");
        // Comes after the token check, so a request with an unknown token gets 401 even while
        // revocation is switched on.
        if (s->deviceRevoked) return error(403, "device_revoked", s->deviceRevokedMessage);
        out = &s->accounts[*it];
        // A signed-in request also records its device: a known id just gets a new last-seen time,
        // an unknown one is added to the account. Without the header nothing is recorded. A device
        // that was removed and sends again comes back as a new entry with a new id.
        const QString deviceId = r.header("X-Device-Id");
        if (!deviceId.isEmpty()) {
            bool known = false;
            for (auto& d : out->devices)
                if (d.deviceId == deviceId) {
                    d.lastSeen = QDateTime::currentDateTimeUtc().toString(Qt::ISODate);
                    known = true;
                }
            if (!known) {
                // The name arrives percent-encoded so that non-Latin letters fit in a header;
                // "%D0%9D" decodes to "Н".
                const QString name = QUrl::fromPercentEncoding(r.header("X-Device-Name").toLatin1());
                out->devices.append({++s->m_nextId, deviceId, name.isEmpty() ? QStringLiteral("Компьютер") : name,
                                     QStringLiteral("desktop"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)});
            }
        }
        return std::nullopt;
    };
    // Sends the profile with a fresh token added as "token". Each call issues one, so call it
    // after the last check of a sign-in has passed.
    auto loginAnswer = [s](DevAccounts::Account& a) {
        Json j = s->profileOf(a);
        j["token"] = toStd(s->issueToken(a.id));
        return DevReply::json(j);
    };

    // --- sign-in ---
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-login"), [s, loginAnswer](const DevRequest& r) {
        const Json b = bodyOf(r);
        DevAccounts::Account* a = s->byLogin(textOf(b, "username"));
        if (!a) return error(401, "invalid_credentials");
        if (a->password.isEmpty()) return error(401, "password_not_set");
        if (a->password != textOf(b, "password")) return error(401, "wrong_credentials");
        // With a second factor the right password earns no token yet, just a session id of 32 hex
        // characters that the next route exchanges together with the code.
        if (!a->twoFactorCode.isEmpty()) {
            const QString session = randomHex(16);
            s->twoFactorSessions.insert(session, a->id);
            return DevReply::json(Json{{"twofa_required", true}, {"twofa_session", toStd(session)}});
        }
        return loginAnswer(*a);
    });
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-2fa"), [s, loginAnswer](const DevRequest& r) {
        const Json b = bodyOf(r);
        const auto it = s->twoFactorSessions.constFind(textOf(b, "session"));
        if (it == s->twoFactorSessions.constEnd() || !s->accounts.contains(*it)) return error(401, "session_expired");
        DevAccounts::Account& a = s->accounts[*it];
        // A wrong code leaves the session in place, so the user can try again without entering the
        // password anew.
        if (textOf(b, "code") != a.twoFactorCode) return error(401, "invalid_code");
        // Each session works for one successful sign-in. Removing it ends the use of the iterator,
        // but the reference points into accounts and remains good for the answer.
        s->twoFactorSessions.remove(textOf(b, "session"));
        return loginAnswer(a);
    });
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-key-login"), [s, loginAnswer](const DevRequest& r) {
        const QString key = textOf(bodyOf(r), "key");
        // Refused before the search with 400, whereas a key that matches no account gets 401 under
        // the same error name.
        if (key.isEmpty()) return error(400, "invalid_key");
        for (auto& a : s->accounts)
            if (!a.accountKey.isEmpty() && a.accountKey == key) return loginAnswer(a);
        return error(401, "invalid_key");
    });
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-register"), [s, loginAnswer](const DevRequest& r) {
        const Json b = bodyOf(r);
        const QString username = textOf(b, "username").trimmed();
        const QString password = textOf(b, "password");
        const QString email = textOf(b, "email").trimmed();
        // Refusals of this route carry their reason under "code", not under "error" as the error()
        // helper does. The user name is measured after trimming, the password exactly as sent.
        if (username.size() < 3) return DevReply::json(Json{{"code", "min_username"}}, 400);
        if (password.size() < 6) return DevReply::json(Json{{"code", "min_password"}}, 400);
        // byLogin also compares e-mails, so a user name equal to someone's e-mail address counts
        // as taken.
        if (s->byLogin(username)) return DevReply::json(Json{{"code", "username_taken"}}, 400);
        static const QRegularExpression emailShape(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
        if (!email.isEmpty() && !emailShape.match(email).hasMatch())
            return DevReply::json(Json{{"code", "invalid_email"}}, 400);
        if (!email.isEmpty() && s->byLogin(email)) return DevReply::json(Json{{"code", "email_taken"}}, 400);
        DevAccounts::Account a;
        a.id = ++s->m_nextId;
        a.username = username;
        a.email = email;
        a.password = password;
        a.emailVerified = false;
        // A new account has accepted nothing yet: the client asks for both consents.
        a.privacyAccepted.clear();
        a.analyticsConsent.reset();
        a.refCode = QStringLiteral("R%1").arg(a.id);
        // An unknown referral code does not stop the sign-up; the referrer is simply not marked.
        // The new account is not in the map yet, so it cannot match its own code.
        const QString ref = textOf(b, "ref_code").trimmed();
        for (const auto& other : s->accounts)
            if (!ref.isEmpty() && other.refCode.compare(ref, Qt::CaseInsensitive) == 0) a.referrerSet = true;
        s->accounts.insert(a.id, a);
        return loginAnswer(s->accounts[a.id]);
    });
    // Skips authed on purpose of its result: an unknown token is still answered with ok, and
    // sign-out works while the device counts as revoked. Other tokens of the account keep working.
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-logout"), [s](const DevRequest& r) {
        const QString header = r.header("Authorization");
        if (header.startsWith(QLatin1String("Bearer "))) s->tokens.remove(header.mid(7).trimmed());
        return DevReply::json(Json{{"ok", true}});
    });

    // --- the profile ---
    backend.addRoute("GET", QStringLiteral("/api/me"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        return DevReply::json(s->profileOf(*a));
    });

    // --- devices ---
    backend.addRoute("GET", QStringLiteral("/api/devices"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        Json list = Json::array();
        // Stays null when the request names no device. Otherwise authed has just recorded the
        // device, so the loop finds its numeric id.
        Json thisId = nullptr;
        for (const auto& d : a->devices) {
            list.push_back(Json{{"id", d.id}, {"name", toStd(d.name)}, {"kind", toStd(d.kind)}, {"last_seen_at", toStd(d.lastSeen)}});
            if (d.deviceId == r.header("X-Device-Id")) thisId = d.id;
        }
        return DevReply::json(Json{{"limit", 5}, {"active", qint64(a->devices.size())}, {"this_id", thisId}, {"devices", list}});
    });
    backend.addRoute("POST", QStringLiteral("/api/devices/*"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // The route's wildcard takes in more than the one supported action, so the handler checks
        // the full path: "/api/devices/12/revoke" gives id 12, other forms get 404.
        static const QRegularExpression shape(QStringLiteral("^/api/devices/(\\d+)/revoke$"));
        const auto m = shape.match(r.path);
        if (!m.hasMatch()) return error(404, "not_found");
        const qint64 id = m.captured(1).toLongLong();
        for (qsizetype i = 0; i < a->devices.size(); ++i)
            if (a->devices[i].id == id) {
                // Returning at once matters, since removal shifts the later entries and the index
                // would no longer fit them.
                a->devices.removeAt(i);
                return DevReply::json(Json{{"ok", true}});
            }
        return error(404, "device_not_found");
    });

    // --- notifications ---
    backend.addRoute("GET", QStringLiteral("/api/notifications"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // A missing or non-numeric limit reads as 0, which like a negative one means the whole
        // list. Otherwise the first entries in stored order are sent.
        const int limit = r.query.queryItemValue(QStringLiteral("limit")).toInt();
        Json list = Json::array();
        for (const auto& n : a->notifications) {
            if (limit > 0 && int(list.size()) >= limit) break;
            list.push_back(Json{{"id", n.id}, {"type", toStd(n.type)}, {"title", toStd(n.title)}, {"body", toStd(n.body)},
                                {"created_at", toStd(n.createdAt)}});
        }
        return DevReply::json(Json{{"notifications", list}});
    });
    backend.addRoute("POST", QStringLiteral("/api/notifications/read-all"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // Just the counter is cleared; the notifications stay in the list and carry no read mark
        // of their own.
        a->unread = 0;
        return DevReply::json(Json{{"ok", true}});
    });

    // --- consent ---
    backend.addRoute("POST", QStringLiteral("/api/privacy/accept"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // Consent counts for the version in force alone, so a client that showed an older text is
        // refused and must fetch the profile again to learn the required one.
        if (textOf(bodyOf(r), "version") != a->privacyRequired) return error(400, "version_mismatch");
        a->privacyAccepted = a->privacyRequired;
        return DevReply::json(Json{{"ok", true}});
    });
    backend.addRoute("POST", QStringLiteral("/api/privacy/analytics"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        const Json b = bodyOf(r);
        // Presence is tested first because reading a missing key of a constant JSON object is not
        // allowed. The text "true" is refused too; it has to be a JSON boolean.
        if (!b.contains("accepted") || !b["accepted"].is_boolean()) return error(400, "bad_request");
        a->analyticsConsent = b["accepted"].get<bool>();
        return DevReply::json(Json{{"ok", true}});
    });

    // --- trial ---
    backend.addRoute("POST", QStringLiteral("/api/trial/claim"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // The flag is set on the first claim and not cleared here, so a second claim gets 400.
        if (a->trialUsed) return error(400, "trial_already_used");
        a->trialUsed = true;
        a->subscriptionStatus = QStringLiteral("active");
        a->subscriptionExpires = isoIn(3);
        // The account id, padded to 12 digits, forms the last group, which keeps the UUID's shape
        // and makes it differ per account: 1002 gives "000000001002".
        a->xrayUuid = QStringLiteral("0b9e6f1a-5c2d-4a3b-9e8f-%1").arg(a->id, 12, 10, QLatin1Char('0'));
        return DevReply::json(Json{{"ok", true}, {"expires_at", toStd(a->subscriptionExpires)}});
    });

    // --- e-mail and password ---
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-resend-verification"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        if (a->email.isEmpty()) return error(400, "no_email");
        if (a->emailVerified) return error(400, "already_verified");
        return DevReply::json(Json{{"ok", true}});
    });
    backend.addRoute("POST", QStringLiteral("/api/auth/mobile-change-email"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        const QString email = textOf(bodyOf(r), "email").trimmed();
        static const QRegularExpression emailShape(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
        // Refusals here use the default reply status with "ok" set to false, so the client has to
        // read the body to notice them.
        if (!emailShape.match(email).hasMatch()) return DevReply::json(Json{{"ok", false}, {"error", "bad_email"}});
        // Must come before the lookup below, which would find the caller's own account and report
        // the address as taken.
        if (email.compare(a->email, Qt::CaseInsensitive) == 0)
            return DevReply::json(Json{{"ok", false}, {"error", "same_email"}});
        if (s->byLogin(email)) return DevReply::json(Json{{"ok", false}, {"error", "email_taken"}});
        a->email = email;
        // A new address starts unverified, which also lets the resend route accept the account
        // again.
        a->emailVerified = false;
        return DevReply::json(Json{{"ok", true}});
    });
    backend.addRoute("POST", QStringLiteral("/api/change-password"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        const Json b = bodyOf(r);
        // An account with no password yet may set its first one without giving an old one. The
        // minimum of 6 characters matches the sign-up rule.
        if (!a->password.isEmpty() && textOf(b, "old_password") != a->password) return error(400, "wrong_old");
        if (textOf(b, "new_password").size() < 6) return error(400, "too_short");
        a->password = textOf(b, "new_password");
        return DevReply::json(Json{{"ok", true}});
    });

    // --- web handoff ---
    backend.addRoute("POST", QStringLiteral("/api/auth/web-handoff"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        const QString nonce = randomHex(16);
        s->handoffNonces << nonce;
        return DevReply::json(Json{{"nonce", toStd(nonce)}});
    });

    // --- family ---
    auto familyOf = [s](const DevAccounts::Account& a) {
        if (a.familyOwner == 0) return Json{{"enabled", false}};
        const bool owner = a.familyOwner == a.id;
        Json members = Json::array();
        for (const auto& m : s->accounts)
            if (m.familyOwner == a.familyOwner && m.id != a.familyOwner)
                members.push_back(Json{{"id", m.id}, {"name", toStd(m.username)}});
        return Json{{"enabled", true}, {"role", owner ? "owner" : "member"}, {"can_invite", owner}, {"members", members}, {"max", 5}};
    };
    backend.addRoute("GET", QStringLiteral("/api/family"), [authed, familyOf](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        return DevReply::json(familyOf(*a));
    });
    backend.addRoute("POST", QStringLiteral("/api/family/invite"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        if (a->familyOwner != 0 && a->familyOwner != a->id) return DevReply::json(Json{{"ok", false}, {"error", "not_owner"}}, 403);
        // Inviting turns an account without a family into the owner of a new one; for an existing
        // owner this changes nothing.
        a->familyOwner = a->id;
        const QString code = randomFamilyCode();
        s->familyInvites.insert(code, a->id);
        return DevReply::json(Json{{"ok", true}, {"code", toStd(code)},
                                   {"link", toStd(QStringLiteral("https://trevalune.app/i/") + code)},
                                   {"expires_at", toStd(isoIn(7))}});
    });
    backend.addRoute("POST", QStringLiteral("/api/family/join"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // Issued codes are all lower case, so lowering the input lets the user type them in either
        // case.
        const QString code = textOf(bodyOf(r), "code").trimmed().toLower();
        const auto it = s->familyInvites.constFind(code);
        if (it == s->familyInvites.constEnd()) return DevReply::json(Json{{"ok", false}, {"error", "Код не найден"}}, 404);
        if (*it == a->id) return DevReply::json(Json{{"ok", false}, {"error", "Это ваш собственный код"}}, 400);
        // The owner's id has to be read before the code is removed, since removal invalidates the
        // iterator. Removing it makes the invitation good for one join.
        a->familyOwner = *it;
        s->familyInvites.remove(code);
        return DevReply::json(Json{{"ok", true}, {"message", "Вы в семье"}});
    });
    backend.addRoute("POST", QStringLiteral("/api/family/revoke"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        const Json b = bodyOf(r);
        // A missing or non-integer id becomes 0 and ends in the same 404 as an unknown member.
        const qint64 id = b.contains("member_id") && b["member_id"].is_number_integer() ? b["member_id"].get<qint64>() : 0;
        // The contains test must stand before the [] lookups, which would otherwise add an empty
        // account under that id. The last condition keeps owners from removing themselves.
        if (a->familyOwner != a->id || !s->accounts.contains(id) || s->accounts[id].familyOwner != a->id || id == a->id)
            return DevReply::json(Json{{"ok", false}, {"error", "Участник не найден"}}, 404);
        s->accounts[id].familyOwner = 0;
        return DevReply::json(Json{{"ok", true}});
    });
    backend.addRoute("POST", QStringLiteral("/api/family/leave"), [authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // Owners cannot leave their own family; they get the same refusal as accounts that are in
        // none.
        if (a->familyOwner == 0 || a->familyOwner == a->id)
            return DevReply::json(Json{{"ok", false}, {"error", "Вы не участник семьи"}}, 400);
        a->familyOwner = 0;
        return DevReply::json(Json{{"ok", true}});
    });

    // --- referrals ---
    backend.addRoute("GET", QStringLiteral("/api/referrals"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // Reuses the profile so that the link and the count agree with "/api/me". The money
        // amounts and the reward entry are fixed sample data.
        const Json p = s->profileOf(*a);
        return DevReply::json(Json{{"ref_code", toStd(a->refCode)},
                                   {"can_attach_referrer", !a->referrerSet},
                                   {"ref_link", p["ref_link"]},
                                   {"balance_usd", 1.5},
                                   {"total_earned_usd", 4.5},
                                   {"referral_count", p["referral_count"]},
                                   {"recent_rewards", Json::array({Json{{"username", "friend"}, {"amount_usd", 1.5},
                                                                         {"created_at", "2026-12-01T00:00:00Z"}}})}});
    });
    backend.addRoute("POST", QStringLiteral("/api/referrals/attach"), [s, authed](const DevRequest& r) {
        DevAccounts::Account* a = nullptr;
        if (auto refusal = authed(r, a)) return *refusal;
        // A referrer can be set once, whether at sign-up or here; later attempts get 409.
        if (a->referrerSet) return DevReply::json(Json{{"ok", false}, {"reason", "already"}}, 409);
        const QString code = textOf(bodyOf(r), "code").trimmed();
        // The caller's own code is passed over, and so are accounts without a code, which an empty
        // input would otherwise match. Just the fact that a referrer exists is stored, not which
        // account it was.
        for (const auto& other : s->accounts)
            if (other.id != a->id && !other.refCode.isEmpty() && other.refCode.compare(code, Qt::CaseInsensitive) == 0) {
                a->referrerSet = true;
                return DevReply::json(Json{{"ok", true}, {"reason", "ok"}, {"message", "Пригласивший указан"}});
            }
        return DevReply::json(Json{{"ok", false}, {"reason", "not_found"}, {"message", "Код не найден"}}, 404);
    });

    // --- IP echo, in place of the outside service ---
    backend.addRoute("GET", QStringLiteral("/ip-echo"), [](const DevRequest& r) {
        return DevReply::text(r.remoteAddress.toString() + QLatin1Char('\n'));
    });
}
