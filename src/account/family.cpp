/*
 * Turns the backend's family and referral answers into plain records and cleans up typed family
 * codes. The parsers read loosely: absent fields fall back to defaults and unusable list entries
 * are skipped, so callers get a filled record even from a sparse body. The role read by
 * FamilyState::fromJson is what revokedByOwner later compares with the stored one.
 */
#include "account/family.h"

#include "account/account_json.h"
#include "core/ecma_regex.h"

using namespace accountJson;

QString familyRoleName(FamilyRole role)
{
    switch (role) {
    case FamilyRole::none: return QStringLiteral("none");
    case FamilyRole::owner: return QStringLiteral("owner");
    case FamilyRole::member: return QStringLiteral("member");
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return QStringLiteral("none");
}

FamilyState FamilyState::fromJson(const Json& body)
{
    // A family that is off ignores the rest of the body, so role and members keep their defaults.
    if (!isTrue(body, "enabled")) return disabled();
    FamilyState s;
    s.enabled = true;
    const QString role = asTextOr(body, "role", {});
    s.role = role == QLatin1String("owner")    ? FamilyRole::owner
             : role == QLatin1String("member") ? FamilyRole::member
                                               : FamilyRole::none;
    if (!isAbsent(body, "members") && body.at("members").is_array()) {
        for (const Json& m : body.at("members")) {
            // An entry without a numeric id is dropped by itself; the rest of the list is kept.
            if (!m.is_object() || isAbsent(m, "id") || !m.at("id").is_number()) continue;
            s.members.append(FamilyMember{*asInt(m, "id"), asTextOr(m, "name", {})});
        }
    }
    // A member stays unable to invite even when the body says can_invite.
    s.canInvite = s.role == FamilyRole::owner && isTrue(body, "can_invite");
    s.max = asInt(body, "max");
    return s;
}

ReferralData ReferralData::fromJson(const Json& body)
{
    ReferralData d;
    d.refCode = asTextOr(body, "ref_code", {});
    d.canAttachReferrer = isTrue(body, "can_attach_referrer");
    const auto link = asText(body, "ref_link");
    // The trim only tests for blank text; the link is stored as received.
    if (link && !link->trimmed().isEmpty()) d.refLink = link;
    d.balanceUsd = asReal(body, "balance_usd").value_or(0);
    d.totalEarnedUsd = asReal(body, "total_earned_usd").value_or(0);
    d.referralCount = asInt(body, "referral_count").value_or(0);
    if (!isAbsent(body, "recent_rewards") && body.at("recent_rewards").is_array()) {
        for (const Json& r : body.at("recent_rewards")) {
            if (!r.is_object()) continue;
            d.recentRewards.append(ReferralReward{asTextOr(r, "username", {}), asReal(r, "amount_usd").value_or(0),
                                                  asTextOr(r, "created_at", {})});
        }
    }
    return d;
}

bool ReferralAttachResult::closesCard() const
{
    // Judged by reason, not by ok: a refusal with "already" closes the card too.
    return reason == QLatin1String("ok") || reason == QLatin1String("already") || reason == QLatin1String("paid");
}

ReferralAttachResult ReferralAttachResult::fromResponse(int status, const Json& raw)
{
    // A body that is not an object is read as an empty one, so the status alone decides the
    // result.
    const Json body = raw.is_object() ? raw : Json::object();
    ReferralAttachResult r;
    r.message = asNonEmptyText(body, "message");
    const auto reason = asText(body, "reason");
    // The server's reason wins over the status. Without one, 200 gives "ok", 401 "unauthorized"
    // and 500 "error".
    if (reason) r.reason = *reason;
    else r.reason = status == 200 ? QStringLiteral("ok") : status == 401 ? QStringLiteral("unauthorized") : QStringLiteral("error");
    r.ok = status == 200 && !isFalse(body, "ok");
    return r;
}

std::optional<QString> normalizeFamilyCode(const QString& input)
{
    static const EcmaRegex linkPath(QStringLiteral("/i/([A-Za-z0-9\\- ]+)"));
    static const EcmaRegex separators(QStringLiteral("[\\s\\-]"), QStringLiteral("g"));
    static const EcmaRegex canonical(QStringLiteral("^[abcdefghjkmnpqrstuvwxyz23456789]{8}$"));
    QString text = input.trimmed();
    // The capture stops at the first character outside the class, so a query after the code is
    // left out. For a path /i/TREV-ABCD-2345 the steps give "trevabcd2345", then "abcd2345", then
    // "trev-abcd-2345".
    if (const auto m = linkPath.exec(text)) text = m->captured(1);
    text = separators.replace(text, QString()).toLower();
    if (text.startsWith(QLatin1String("trev"))) text = text.mid(4);
    if (!canonical.test(text)) return std::nullopt;
    return QStringLiteral("trev-") + text.left(4) + QLatin1Char('-') + text.right(4);
}

bool revokedByOwner(const std::optional<QString>& lastRole, const FamilyState& state)
{
    // A disabled state carries the role none, so without the enabled test a switched-off family
    // would look like a removal.
    return state.enabled && lastRole == QStringLiteral("member") && state.role != FamilyRole::member;
}

FamilyResult familyResultOf(const std::optional<Json>& body)
{
    if (!body) return FamilyResult::failed();
    FamilyResult r;
    r.ok = isTrue(*body, "ok");
    r.message = asNonEmptyText(*body, r.ok ? "message" : "error");
    return r;
}
