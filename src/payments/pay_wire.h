#pragma once
// The wire of in-app payments: the order bodies of each method, the device description of
// fast-payment (SBP) orders, and the reading of order and status answers. Pure functions.
#include <QList>
#include <QSet>
#include <QString>
#include <optional>
#include <stdexcept>
#include <variant>

#include "core/json.h"

struct PayStatusResult {
    bool paid = false;
    std::optional<QString> subscriptionExpires;
    bool inProgress = false; // false when paid
};

struct PayCreateError {
    QString message;
};
// A previous order of the account is still being completed.
struct PayInProgress {
    QString orderId;
    QString statusPath;
    std::optional<QString> message;
};
struct PayFallbackToCard {};
struct PayFreeActivated {
    std::optional<qint64> days;
};
struct PayCreatedRedirect {
    QString orderId;
    QString url;
};
struct PayCreatedSbp {
    QString orderId;
    Json amount; // a number as the backend sent it, or null
    QString sbpLink;
};

using PayCreateResult =
    std::variant<PayCreateError, PayInProgress, PayFallbackToCard, PayFreeActivated, PayCreatedRedirect, PayCreatedSbp>;

// An order answer that cannot be read ("days" or "amount" of the wrong type).
class PayAnswerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The link that brings the person back into the client after paying.
inline constexpr const char* kPayReturnLink = "trevalune://pay/return";

// Add-on ids sorted by character code.
QStringList sortedAddons(const QSet<QString>& addonIds);
Json payCardBody(const QString& planId, const QSet<QString>& addonIds, const QString& promoCode, bool returnReady);
Json paySbpBody(const QString& planId, const QSet<QString>& addonIds, const QString& promoCode, bool returnReady,
                Json device);
Json payCryptoBody(const QString& planId, const QSet<QString>& addonIds, const QString& currency,
                   const QString& promoCode);

// The device description of an SBP order. Sizes in physical pixels (none or <= 0: left
// out); utcOffsetSeconds is the local zone's offset from UTC, sent with the sign inverted
// in whole minutes (UTC+3 gives -180).
Json sbpDevicePayload(const QString& localeName, std::optional<double> screenHeight, std::optional<double> screenWidth,
                      qint64 utcOffsetSeconds);

// Null for anything but 200 with a JSON object.
std::optional<PayStatusResult> parsePayStatus(int status, const Json& body);
// The path of a relative status address (its query dropped); null for an absolute
// address, one with a host, or one whose path does not begin with "/".
std::optional<QString> payStatusPathOf(const std::optional<QString>& text);
// Throw PayAnswerError on a malformed "days" or "amount".
PayCreateResult parseSbpCreate(int status, const Json& body);
PayCreateResult parseRedirectCreate(int status, const Json& body, const char* urlMember);

// Whether text is an https address with a host (a payment page may be opened).
bool isHttpsPageUrl(const QString& text);

// Open to tests.
std::optional<PayInProgress> _inProgressOrNull(int status, const Json& body);
std::optional<PayFreeActivated> _freeOrNull(const Json& body);
QString _humanCreateError(int status, const Json& body);
QString _upperFirst(QString text);

namespace payTexts {
inline const QString sbpUnavailable = QStringLiteral("Оплата по СБП сейчас недоступна. Попробуйте чуть позже.");
inline const QString methodUnavailable = QStringLiteral("Этот способ оплаты пока недоступен.");
inline const QString openFailed = QStringLiteral("Не удалось открыть оплату. Проверьте интернет и попробуйте ещё раз.");
inline const QString signInAgain = QStringLiteral("Войдите в аккаунт заново и повторите оплату.");
inline const QString previousInProgress = QStringLiteral("Прежняя оплата ещё не завершена — ждём её.");
}
