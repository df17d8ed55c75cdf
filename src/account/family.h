#pragma once
// Family subscription and referral records, the family-code normalisation and the test
// that tells a member the owner removed them. The calls are AuthService's.
#include <QDateTime>
#include <QList>
#include <QString>
#include <optional>

#include "core/json.h"

enum class FamilyRole { none, owner, member };
QString familyRoleName(FamilyRole role); // "none", "owner", "member"

struct FamilyMember {
    qint64 id = 0;
    QString name;
    bool operator==(const FamilyMember&) const = default;
};

struct FamilyState {
    bool enabled = false;
    FamilyRole role = FamilyRole::none;
    bool canInvite = false;
    QList<FamilyMember> members;
    std::optional<qint64> max;

    static FamilyState disabled() { return {}; }
    static FamilyState fromJson(const Json& body);
    bool operator==(const FamilyState&) const = default;
};

struct FamilyResult {
    bool ok = false;
    std::optional<QString> message;

    static FamilyResult failed() { return {}; }
    bool operator==(const FamilyResult&) const = default;
};

struct FamilyInvite {
    QString code;
    QString link;
    std::optional<QDateTime> expiresAt;
};

struct FamilyInviteResult {
    std::optional<FamilyInvite> invite;
    FamilyResult result;
};

struct ReferralReward {
    QString username;
    double amountUsd = 0;
    QString createdAt;
};

struct ReferralData {
    QString refCode;
    bool canAttachReferrer = false;
    std::optional<QString> refLink;
    double balanceUsd = 0;
    double totalEarnedUsd = 0;
    qint64 referralCount = 0;
    QList<ReferralReward> recentRewards;

    // Throws FormatError when a number key holds another type.
    static ReferralData fromJson(const Json& body);
};

struct ReferralAttachResult {
    bool ok = false;
    QString reason;
    std::optional<QString> message;

    bool closesCard() const;
    static ReferralAttachResult fromResponse(int status, const Json& body);
};

// The canonical "trev-xxxx-xxxx" form of a typed code or an invitation link, or none.
std::optional<QString> normalizeFamilyCode(const QString& input);
// Whether a member's owner removed them: the family is on, the stored role was "member"
// and the fresh role is not.
bool revokedByOwner(const std::optional<QString>& lastRole, const FamilyState& state);

// The result of a family answer body (none: the failed constant).
FamilyResult familyResultOf(const std::optional<Json>& body);
