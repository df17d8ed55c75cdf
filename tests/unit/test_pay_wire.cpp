// Payment wire: order bodies, device description, reading of order and status answers, and
// the stored order being paid.
#include <QTest>

#include "payments/pay_wire.h"
#include "payments/payment_controller.h"

Q_DECLARE_METATYPE(Json)

namespace {

Json j(const char* text) { return parseJson(QByteArray(text)); }

// A compact description of a create result, for comparison.
QString describe(const PayCreateResult& r)
{
    // Turns whichever alternative the variant holds into one line of text with its own prefix, so
    // a table row can state both the kind of answer and its fields. An absent optional prints as
    // <null>, which keeps it apart from an empty string.
    if (auto* e = std::get_if<PayCreateError>(&r)) return "error:" + e->message;
    if (auto* p = std::get_if<PayInProgress>(&r))
        return "progress:" + p->orderId + "|" + p->statusPath + "|" + p->message.value_or("<null>");
    if (std::holds_alternative<PayFallbackToCard>(r)) return "fallback";
    if (auto* f = std::get_if<PayFreeActivated>(&r)) return "free:" + (f->days ? QString::number(*f->days) : "<null>");
    if (auto* d = std::get_if<PayCreatedRedirect>(&r)) return "redirect:" + d->orderId + "|" + d->url;
    // Reached only when the checks above have failed. std::get throws for any other alternative,
    // so a new kind of result needs its own branch before this line.
    const auto& s = std::get<PayCreatedSbp>(r);
    // The amount is still a JSON value and is dumped as such: 299 stays 299, 299.5 keeps its
    // fraction and a missing amount prints as null.
    return "sbp:" + s.orderId + "|" + toQString(s.amount.dump()) + "|" + s.sbpLink;
}

}

// Mostly table tests of pure functions: a row gives the input and the exact expected text, and the
// slot without _data makes the call. No network or clock is involved, so the rows are independent
// of each other and of their order.
class TestPayWire : public QObject {
    Q_OBJECT
private slots:
    void bodies_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QStringList>("addons");
        QTest::addColumn<QString>("promo");
        QTest::addColumn<bool>("returnReady");
        QTest::addColumn<QString>("expected");
        // With no add-ons the addons member is left out altogether, whereas an empty promo code is
        // still sent as an empty string. Without a ready return there is no return_to.
        QTest::newRow("card, nothing chosen") << "card_ru" << QStringList{} << "" << false
                                              << R"({"plan":"m1","promo_code":"","surface":"app"})";
        // Sorting goes by character code, not by alphabet or locale: the capital Z comes before
        // the small a, and the Cyrillic Ё after the Latin letters. The spaces and the line break
        // around SALE are trimmed.
        QTest::newRow("card, add-ons sorted by code, promo trimmed, return link")
            << "card_ru" << QStringList{"ip", "Zeta", "adblock", "Ёж"} << "  SALE \n" << true
            << R"({"plan":"m1","addons":["Zeta","adblock","ip","Ёж"],"promo_code":"SALE","surface":"app","return_to":"trevalune://pay/return"})";
        QTest::newRow("sbp carries the device last")
            << "sbp" << QStringList{"ip"} << "" << true
            << R"({"plan":"m1","addons":["ip"],"promo_code":"","surface":"app","return_to":"trevalune://pay/return","device":{"color_depth":24}})";
        // returnReady is true in this row, but payCryptoBody() takes no such argument, so the body
        // has no return_to whatever the flag says.
        QTest::newRow("crypto: currency before the promo code, never a return link")
            << "crypto" << QStringList{"ip", "adblock"} << " x " << true
            << R"({"plan":"m1","addons":["adblock","ip"],"currency":"usdttrc20","promo_code":"x","surface":"app"})";
    }
    void bodies()
    {
        QFETCH(QString, method);
        QFETCH(QStringList, addons);
        QFETCH(QString, promo);
        QFETCH(bool, returnReady);
        QFETCH(QString, expected);
        // A set has no dependable order, so the row's order is lost here and the expected order
        // can only come from sorting in the body functions.
        const QSet<QString> set(addons.begin(), addons.end());
        Json body;
        if (method == "card_ru") body = payCardBody("m1", set, promo, returnReady);
        else if (method == "sbp") body = paySbpBody("m1", set, promo, returnReady, Json{{"color_depth", 24}});
        else body = payCryptoBody("m1", set, "usdttrc20", promo);
        // The bodies are compared as text, not as JSON values, so the order of the members is part
        // of what is checked.
        QCOMPARE(jsonText(body), expected);
    }

    void devicePayload_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<double>("height"); // < 0: unknown
        QTest::addColumn<double>("width");
        QTest::addColumn<int>("offsetSeconds");
        QTest::addColumn<QString>("expected");
        // The offset changes sign on its way out: 3 * 3600 seconds east of UTC become -180
        // minutes. In the locale the underscore turns into a hyphen and everything from the dot on
        // is dropped.
        QTest::newRow("Moscow, encoding dropped") << "ru_RU.UTF-8" << 1080.0 << 1920.0 << 3 * 3600
                                                  << R"({"screen_w":1920,"screen_h":1080,"tz_offset_min":-180,"lang":"ru-RU","color_depth":24})";
        // Sizes are rounded to the nearest whole number, so 767.5 gives 768 and 1365.4 gives 1365.
        // Five hours west of UTC give +300.
        QTest::newRow("west of UTC is positive, sizes rounded") << "en_US" << 767.5 << 1365.4 << -5 * 3600
                                                                 << R"({"screen_w":1365,"screen_h":768,"tz_offset_min":300,"lang":"en-US","color_depth":24})";
        // The two sizes are judged separately: a zero width is omitted while the height of 900
        // stays. An empty locale leaves out lang as well.
        QTest::newRow("zero width left out, height kept") << "" << 900.0 << 0.0 << 0
                                                          << R"({"screen_h":900,"tz_offset_min":0,"color_depth":24})";
        // The offset is 20730 seconds, or 345.5 minutes; it is cut to 345 and negated, not rounded
        // to 346.
        QTest::newRow("no display, seconds of the offset truncated") << "de" << -1.0 << -1.0 << 5 * 3600 + 45 * 60 + 30
                                                                     << R"({"tz_offset_min":-345,"lang":"de","color_depth":24})";
        QTest::newRow("negative half-hour zone") << "es_VE" << -1.0 << -1.0 << -(4 * 3600 + 30 * 60)
                                                 << R"({"tz_offset_min":270,"lang":"es-VE","color_depth":24})";
    }
    void devicePayload()
    {
        QFETCH(QString, locale);
        QFETCH(double, height);
        QFETCH(double, width);
        QFETCH(int, offsetSeconds);
        QFETCH(QString, expected);
        // A negative table value stands for an unknown size and becomes nullopt. Zero is passed on
        // as a known size, so leaving it out is up to sbpDevicePayload(). Note that the height is
        // passed before the width.
        const auto known = [](double v) { return v < 0 ? std::nullopt : std::optional<double>(v); };
        QCOMPARE(jsonText(sbpDevicePayload(locale, known(height), known(width), offsetSeconds)), expected);
    }

    void sbpCreate_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::newRow("created") << 200 << R"({"order_id":"o1","sbp_link":"https://qr.example/o1","amount":299})"
                                 << "sbp:o1|299|https://qr.example/o1";
        // A numeric order id is accepted and turned into text, so 7 is read as "7".
        QTest::newRow("fractional amount kept as sent") << 200 << R"({"order_id":7,"sbp_link":"x","amount":299.5})"
                                                        << "sbp:7|299.5|x";
        QTest::newRow("no amount") << 200 << R"({"order_id":"o1","sbp_link":"x"})" << "sbp:o1|null|x";
        // Three different answers lead to the card fallback: status 502, an empty link and a
        // missing order id. The 502 does so even though it carries a message.
        QTest::newRow("502 falls back") << 502 << R"({"message":"down"})" << "fallback";
        QTest::newRow("empty link falls back") << 200 << R"({"order_id":"o1","sbp_link":""})" << "fallback";
        QTest::newRow("no order id falls back") << 200 << R"({"sbp_link":"x"})" << "fallback";
        // free_activated is looked at before the order id and the link, which are both usable
        // here. The days are cut to a whole number, so 30.9 gives 30.
        QTest::newRow("free wins over a link") << 200 << R"({"free_activated":true,"days":30.9,"order_id":"o","sbp_link":"x"})"
                                               << "free:30";
        QTest::newRow("free without days") << 200 << R"({"free_activated":true})" << "free:<null>";
        // The status address is reduced to its path, so ?order_id=o9 disappears; the order id is
        // carried separately. Only the first letter of the message is changed.
        QTest::newRow("in progress, query dropped, message capitalised")
            << 409 << R"({"error":"payment_in_progress","order_id":"o9","status_url":"/api/pay/status?order_id=o9","message":"ждём банк"})"
            << "progress:o9|/api/pay/status|Ждём банк";
        QTest::newRow("in progress without message") << 409 << R"({"error":"payment_in_progress","order_id":"o9","status_url":"/s"})"
                                                     << "progress:o9|/s|<null>";
        // An address with a scheme and host turns the whole answer into an error rather than an
        // order in progress without a path. The server's message is still shown, with its first
        // letter raised.
        QTest::newRow("absolute status address is not followed")
            << 409 << R"({"error":"payment_in_progress","order_id":"o9","status_url":"https://evil.example/s","message":"подождите"})"
            << "error:Подождите";
        // Two leading slashes name a host, so this is not a path although it starts with a slash.
        // With no message in the answer the general text is used.
        QTest::newRow("host-relative status address is not followed")
            << 409 << R"({"error":"payment_in_progress","order_id":"o9","status_url":"//evil.example/s"})"
            << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        // Status 401 has a fixed text that asks the user to sign in again, and it takes precedence
        // over the server's message.
        QTest::newRow("401 despite a message") << 401 << R"({"message":"token expired"})"
                                               << "error:Войдите в аккаунт заново и повторите оплату.";
        // An array gives an error and not the fallback, unlike an object that merely lacks its
        // order id.
        QTest::newRow("200 that is not an object") << 200 << R"([1])" << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
    }
    void sbpCreate()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QCOMPARE(describe(parseSbpCreate(status, parseJson(body))), expected);
    }

    void redirectCreate_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("member");
        QTest::addColumn<QString>("expected");
        QTest::newRow("card page") << 200 << R"({"order_id":"o2","payment_url":"https://pay.example/o2"})" << "payment_url"
                                   << "redirect:o2|https://pay.example/o2";
        // Only a missing order id is an error for a redirect. An empty one is passed on, so the
        // result has nothing between the colon and the bar.
        QTest::newRow("empty order id is an id") << 200 << R"({"order_id":"","invoice_url":"https://inv.example/"})"
                                                 << "invoice_url" << "redirect:|https://inv.example/";
        // The page address is read only from the member the caller names. A valid payment_url does
        // not count when invoice_url was asked for.
        QTest::newRow("wrong member") << 200 << R"({"order_id":"o2","payment_url":"https://pay.example/o2"})" << "invoice_url"
                                      << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        // The address must use https. Once it is refused, the rest of the answer still chooses the
        // text: provider_error selects a more precise message than the general one in the next
        // row.
        QTest::newRow("plain http page refused") << 200 << R"({"order_id":"o2","payment_url":"http://pay.example/o2","code":"provider_error"})"
                                                 << "payment_url"
                                                 << "error:Оплата не создалась на стороне сервиса. Попробуйте ещё раз или выберите другой способ.";
        QTest::newRow("script address refused") << 200 << R"({"order_id":"o2","payment_url":"javascript:void0"})" << "payment_url"
                                                << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        // The scheme alone is not enough: three slashes leave the host empty, and such an address
        // is refused too.
        QTest::newRow("https without a host refused") << 200 << R"({"order_id":"o2","payment_url":"https:///path"})" << "payment_url"
                                                      << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        QTest::newRow("no order id") << 200 << R"({"payment_url":"https://pay.example/o2"})" << "payment_url"
                                     << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        // The same status makes parseSbpCreate() fall back to the card. Here the payment already
        // is a redirect, so it ends as an error.
        QTest::newRow("502 is no fallback for a card") << 502 << R"({})" << "payment_url"
                                                       << "error:Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        QTest::newRow("free") << 200 << R"({"free_activated":true,"days":7})" << "payment_url" << "free:7";
    }
    void redirectCreate()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, member);
        QFETCH(QString, expected);
        // The QByteArray made by toLatin1() lives until the end of the full expression, so the
        // pointer remains valid during the call to parseRedirectCreate(). It must not be kept in a
        // variable.
        QCOMPARE(describe(parseRedirectCreate(status, parseJson(body), member.toLatin1().constData())), expected);
    }

    void malformedNumbersFail_data()
    {
        QTest::addColumn<QString>("body");
        // A wrong type is treated differently from a missing value: days left out gives <null> and
        // a missing amount gives null, but the text "30" or "299" raises PayAnswerError.
        QTest::newRow("days as text") << R"({"free_activated":true,"days":"30"})";
        QTest::newRow("amount as text") << R"({"order_id":"o","sbp_link":"x","amount":"299"})";
    }
    void malformedNumbersFail()
    {
        QFETCH(QString, body);
        QVERIFY_THROWS_EXCEPTION(PayAnswerError, parseSbpCreate(200, parseJson(body)));
    }

    void humanError_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        // The server's message is preferred to its code, so invalid_plan has no effect here.
        // Raising only the first letter matters for words such as iPhone, which must keep their
        // spelling.
        QTest::newRow("message first, only the first letter raised") << 400 << R"({"message":"срок iPhone","code":"invalid_plan"})"
                                                                     << "Срок iPhone";
        QTest::newRow("invalid_plan") << 400 << R"({"code":"invalid_plan"})" << "Этот срок сейчас недоступен. Выберите другой.";
        QTest::newRow("plan_not_available") << 400 << R"({"code":"plan_not_available"})"
                                            << "Этот срок сейчас недоступен. Выберите другой.";
        QTest::newRow("plan_no_rub_price") << 400 << R"({"code":"plan_no_rub_price"})"
                                           << "Для этого срока нет цены в рублях. Выберите другой срок или другой способ оплаты.";
        QTest::newRow("amount_below_minimum") << 400 << R"({"code":"amount_below_minimum"})"
                                              << "Сумма меньше минимальной для этого способа оплаты. Выберите срок подольше.";
        QTest::newRow("provider_unavailable") << 503 << R"({"code":"provider_unavailable"})"
                                              << "Оплата сейчас недоступна на стороне банка. Попробуйте через несколько минут или выберите другой способ.";
        QTest::newRow("invalid_promo") << 400 << R"({"code":"invalid_promo"})"
                                       << "Промокод не подошёл. Проверьте его или оплатите без промокода.";
        // Without a known code, the error member is searched for a part of its text: promo inside
        // bad_promo_code and plan inside unknown_plan lead to the same texts as the matching
        // codes.
        QTest::newRow("error naming a promo") << 400 << R"({"error":"bad_promo_code"})"
                                              << "Промокод не подошёл. Проверьте его или оплатите без промокода.";
        QTest::newRow("error naming a plan") << 400 << R"({"error":"unknown_plan"})" << "Этот срок сейчас недоступен. Выберите другой.";
        // A code of the wrong type must not make the error handling itself fail. 42 matches no
        // known code and ends in the general text.
        QTest::newRow("numeric code as text") << 500 << R"({"code":42})" << "Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
        QTest::newRow("not an object") << 500 << R"("boom")" << "Не удалось создать оплату. Попробуйте ещё раз чуть позже.";
    }
    void humanError()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QCOMPARE(_humanCreateError(status, parseJson(body)), expected);
    }

    void statusAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected"); // paid|expires|inProgress, or null
        // Once paid is true, in_progress is reported as false even if the server sent true, so a
        // caller does not see both at once.
        QTest::newRow("paid wins over in progress") << 200 << R"({"paid":true,"in_progress":true,"subscription_expires":"2027-01-01"})"
                                                    << "1|2027-01-01|0";
        QTest::newRow("processing") << 200 << R"({"paid":false,"in_progress":true})" << "0|<null>|1";
        // Only the JSON value true counts. The text "true" and the number 1 are both read as
        // false, which keeps an order from being taken as paid by a loose conversion.
        QTest::newRow("truthy texts are not true") << 200 << R"({"paid":"true","in_progress":1})" << "0|<null>|0";
        QTest::newRow("expiry as text of a number") << 200 << R"({"paid":true,"subscription_expires":1767225600})"
                                                    << "1|1767225600|0";
        // No answer is different from not paid: any null here means nothing was learned about the
        // order, while a readable answer gives three fields.
        QTest::newRow("not 200") << 202 << R"({"paid":true})" << "null";
        QTest::newRow("not an object") << 200 << R"([true])" << "null";
    }
    void statusAnswer()
    {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        const auto r = parsePayStatus(status, parseJson(body));
        // The flags are printed as 0 or 1 and a missing expiry as <null>, so the first row reads
        // 1|2027-01-01|0.
        const QString got = r ? QString("%1|%2|%3").arg(int(r->paid)).arg(r->subscriptionExpires.value_or("<null>")).arg(int(r->inProgress))
                              : QString("null");
        QCOMPARE(got, expected);
    }

    void statusPath_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("path") << "/api/pay/status" << "/api/pay/status";
        // Both the query and the fragment are cut off, leaving the path alone.
        QTest::newRow("query dropped") << "/api/pay/status?order_id=1#x" << "/api/pay/status";
        QTest::newRow("absolute") << "https://api.example/api/pay/status" << "<null>";
        QTest::newRow("host-relative") << "//api.example/s" << "<null>";
        // The text must begin with exactly one slash: none is refused here, and two were refused
        // in the row above.
        QTest::newRow("relative without slash") << "api/pay/status" << "<null>";
        QTest::newRow("other scheme") << "javascript:/x" << "<null>";
        QTest::newRow("empty") << "" << "<null>";
    }
    void statusPath()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(payStatusPathOf(text).value_or("<null>"), expected);
        // An absent address gives no path either, the same result as for an empty text. This does
        // not depend on the row and is simply repeated with each one.
        QVERIFY(!payStatusPathOf(std::nullopt));
    }

    void storedOrder_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("readable");
        // The link, amount and browser address are optional, as the next row shows by leaving them
        // out. That row also has a start time without milliseconds.
        QTest::newRow("full") << R"({"order_id":"o1","method_id":"sbp","started_at":"2026-12-14T09:00:00.000Z","status_path":"/s","sbp_link":"x","amount":299,"browser_url":"https://p/"})"
                              << true;
        QTest::newRow("ids of other types are texts") << R"({"order_id":12,"method_id":"card_ru","started_at":"2026-12-14T09:00:00Z","status_path":"/s"})"
                                                      << true;
        QTest::newRow("no order id") << R"({"method_id":"sbp","started_at":"2026-12-14T09:00:00Z","status_path":"/s"})" << false;
        QTest::newRow("no status path") << R"({"order_id":"o","method_id":"sbp","started_at":"2026-12-14T09:00:00Z"})" << false;
        // Stored text has to meet the same path rule as a server answer, so an address with a host
        // makes the entire order unreadable.
        QTest::newRow("status path elsewhere") << R"({"order_id":"o","method_id":"sbp","started_at":"2026-12-14T09:00:00Z","status_path":"https://evil/s"})"
                                               << false;
        QTest::newRow("bad date") << R"({"order_id":"o","method_id":"sbp","started_at":"yesterday","status_path":"/s"})" << false;
        // An optional member may be missing but not of the wrong type: here decode() returns
        // nothing, whereas parseSbpCreate() throws for an amount sent as text.
        QTest::newRow("amount as text") << R"({"order_id":"o","method_id":"sbp","started_at":"2026-12-14T09:00:00Z","status_path":"/s","amount":"1"})"
                                        << false;
        QTest::newRow("array") << R"([])" << false;
        QTest::newRow("not JSON") << R"({)" << false;
        QTest::newRow("empty") << "" << false;
    }
    void storedOrder()
    {
        QFETCH(QString, text);
        QFETCH(bool, readable);
        // Only whether the text can be read is checked here; the decoded fields are covered by
        // storedOrderRoundTrip().
        QCOMPARE(PendingPayOrder::decode(text).has_value(), readable);
    }

    void storedOrderRoundTrip()
    {
        // Braces fill the fields by position, so reordering the struct would change this order.
        // The last one, the browser address, is nullopt and must therefore be missing from the
        // encoded text.
        PendingPayOrder o{"o1", "sbp", QDateTime(QDate(2026, 12, 14), QTime(9, 0, 1, 250), Qt::UTC), "/api/pay/status",
                          QString("https://qr/1"), Json(299), std::nullopt};
        const QString expected =
            R"({"order_id":"o1","method_id":"sbp","started_at":"2026-12-14T09:00:01.250Z","status_path":"/api/pay/status","sbp_link":"https://qr/1","amount":299})";
        QCOMPARE(o.encode(), expected);
        const auto back = PendingPayOrder::decode(o.encode());
        QVERIFY(back);
        // Encoding the decoded order again and comparing the texts covers all stored fields at
        // once, including the 250 milliseconds of the start time.
        QCOMPARE(back->encode(), o.encode());
        // The limit for sbp is 900 seconds and is exclusive: at 899 the order is still waited for,
        // at exactly 900 it is not.
        QVERIFY(back->stillWorthWaiting(o.startedAt.addSecs(899)));
        QVERIFY(!back->stillWorthWaiting(o.startedAt.addSecs(900)));
    }

    void timeLimits()
    {
        QCOMPARE(payTimeLimitSeconds("sbp"), 900);
        QCOMPARE(payTimeLimitSeconds("crypto"), 3600);
        QCOMPARE(payTimeLimitSeconds("card_ru"), 720);
        // An unknown or empty method gets the same 720 seconds as card_ru, so a limit exists for
        // any method name.
        QCOMPARE(payTimeLimitSeconds(""), 720);
    }

    void returnUri_data()
    {
        QTest::addColumn<QString>("uri");
        QTest::addColumn<bool>("accepted");
        // In this address pay is the host and /return the path. Scheme, host and path must all
        // match, and each refused row below differs in just one of them; a query is ignored.
        QTest::newRow("with slash") << "trevalune://pay/return" << true;
        QTest::newRow("with query") << "trevalune://pay/return?order=1" << true;
        QTest::newRow("other host") << "trevalune://auth/return" << false;
        QTest::newRow("other path") << "trevalune://pay/cancel" << false;
        QTest::newRow("other scheme") << "https://pay/return" << false;
    }
    void returnUri()
    {
        QFETCH(QString, uri);
        QFETCH(bool, accepted);
        QCOMPARE(isPayReturnUri(QUrl(uri)), accepted);
    }

    void failureNote()
    {
        // The time is given as 12:00 at three hours east of UTC, so the expected 09:00 shows that
        // toJson() converts to UTC before writing it.
        const PayFailureNote note{"sbp", QDateTime(QDate(2026, 12, 14), QTime(12, 0), Qt::OffsetFromUTC, 3 * 3600),
                                  "PayRequestUnconfirmed"};
        const QString expected = R"({"method":"sbp","at":"2026-12-14T09:00:00.000Z","what":"PayRequestUnconfirmed"})";
        QCOMPARE(jsonText(note.toJson()), expected);
        // what() carries the exception's name with the reason in brackets, while the note above
        // holds the bare name.
        QCOMPARE(QString(PayRequestUnconfirmed("receiveTimeout").what()), QString("PayRequestUnconfirmed(receiveTimeout)"));
    }
};

// This defines main(), so the file is built as a test program of its own. Screen sizes and locale
// are passed in as arguments, so no display is needed.
QTEST_GUILESS_MAIN(TestPayWire)
#include "test_pay_wire.moc"
