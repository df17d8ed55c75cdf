// The chat bot's sign-in links (see dev_deeplink_bot.h).
#include <QDateTime>

#include "dev_accounts.h"
#include "dev_backend.h"
#include "dev_deeplink_bot.h"

// Makes a sign-in link for an existing account. The handler looks up the login, has the accounts
// state issue a token, puts it in a grant with an expiry time, and lets the bot seal the grant and
// build the link from it.
void addDeeplinkRoutes(DevBackend& backend)
{
    DevDeeplinkBot* bot = &DevDeeplinkBot::of(backend);
    DevAccounts* accounts = &DevAccounts::of(backend);
    backend.addRoute("POST", QStringLiteral("/dev/bot/login"), [bot, accounts](const DevRequest& r) {
        Json body;
        try {
            body = r.json();
        } catch (const Json::exception&) {
            return DevReply::json(Json{{"error", "bad_json"}}, 400);
        }
        if (!body.is_object()) return DevReply::json(Json{{"error", "bad_json"}}, 400);
        const QString rpk = jsonString(body, "rpk");
        // A body without a login means the "demo" account.
        DevAccounts::Account* account = accounts->byLogin(jsonString(body, "login", QStringLiteral("demo")));
        if (!account) return DevReply::json(Json{{"error", "not_found"}}, 404);
        DevDeeplinkBot::Grant grant;
        grant.rpk = rpk;
        grant.userId = account->id;
        // Issued after the account check, so a request for an unknown login creates no token.
        grant.token = accounts->issueToken(account->id);
        // A value that is not an integer, such as "60" or 1.5, counts as absent and gives 300
        // seconds. Zero or a negative number is taken as given, which yields a link that has
        // already run out.
        const qint64 ttl = body.contains("ttl_s") && body["ttl_s"].is_number_integer() ? body["ttl_s"].get<qint64>() : 300;
        grant.expTs = QDateTime::currentSecsSinceEpoch() + ttl;
        grant.kv = QStringLiteral("dev");
        const QUrl link = bot->link(bot->seal(grant));
        return DevReply::json(Json{{"link", toStd(link.toString(QUrl::FullyEncoded))}, {"user_id", account->id}});
    });
}
