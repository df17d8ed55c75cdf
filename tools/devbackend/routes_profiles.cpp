// The profile manifest and a demo subscription for imported profiles.
//
// GET /api/profiles: the manifest in the language of "lang" ("en", else Russian); the smart
// profile is listed (and is the default) only for clients that send "X-Smart-Profile: 1".
// A test may replace the document with backend.setProperty("profilesDocument", jsonText).
//
// GET /import/sub/demo: a base64 subscription of links (a vmess line the client skips, then
// vless lines); GET /import/sub/demo.json: a plain sing-box configuration.
#include "dev_backend.h"

namespace {

// Serves a list of profiles in Russian or English, and two demo subscriptions. Each list is built
// anew from a constant table whose rows have this type and hold the texts in both languages; the
// request decides the language and whether the smart profile is included. The demo routes send
// constant content, one as wrapped base64 and the other as plain JSON. No handler keeps anything
// between requests.
struct Entry {
    const char* id;
    const char* mode;
    int order;
    const char* icon;
    const char* category;
    const char* nameRu;
    const char* nameEn;
    const char* subtitleRu;
    const char* subtitleEn;
    const char* badge; // "" = none
    const char* quota; // "" = none
};

// Rows are filled by position, and most fields share one type, so two swapped texts would still
// compile. The list goes out in table order, not sorted by the order field: "smart" has 5 but
// stands after "main" with 10.
const Entry kEntries[] = {
    {"main", "auto", 10, "travel_explore", "auto", "Стандарт", "Standard",
     "Подходит большинству. Автоматический подбор лучшего канала.", "Fits most people. Picks the best channel.", "", ""},
    {"smart", "smart", 5, "bolt", "smart", "⚡ Умный выбор", "⚡ Smart choice",
     "Одна кнопка. Приложение само подберёт канал.", "One button. The app picks the channel.", "Новое", ""},
    {"manual", "manual", 20, "tune", "manual", "Ручной", "Manual",
     "Вы сами выбираете сервер из списка.", "You pick the server yourself.", "", ""},
    {"antiblock", "stealth", 30, "shield", "auto", "Защитный", "Stealth",
     "Работает даже в самых сложных сетях.", "Works even in the hardest networks.", "", ""},
    {"russia", "russia", 40, "home", "manual", "Российский IP", "Russian IP",
     "Для российских сервисов и игр.", "For Russian services and games.", "", ""},
    {"speed", "speed", 50, "rocket_launch", "auto", "Скоростной", "Fast",
     "Минимальные задержки.", "Lowest latency.", "", ""},
    {"onion", "onion", 60, "shield_moon", "manual", "Анонимный", "Anonymous",
     "Скорость может проседать.", "Speed may drop.", "", ""},
    {"countries", "countries", 70, "public", "manual", "Выбор страны", "Countries",
     "Список открывается после подключения.", "The list opens after connecting.", "", ""},
    {"hardBypass", "xhttp", 80, "lock_outline", "auto", "Жёсткий обход", "Hard bypass",
     "Платный трафик.", "Paid traffic.", "Платно", "xhttp"},
};

Json defaultDocument(bool english, bool smartClient)
{
    Json list = Json::array();
    for (const Entry& e : kEntries) {
        // The QByteArray makes this a comparison of text; == on two char pointers would compare
        // addresses.
        const bool smart = QByteArray(e.mode) == "smart";
        if (smart && !smartClient) continue;
        // The default follows the mode, not the category. A smart client gets "smart" as default
        // and another client gets "main", the one row with mode "auto"; "antiblock" has the
        // category "auto" but is not chosen. Keep one matching row for each case, so that the list
        // has a single default.
        Json j{{"id", e.id},
               {"mode", e.mode},
               {"order", e.order},
               {"default", smartClient ? smart : QByteArray(e.mode) == "auto"},
               {"icon", e.icon},
               {"category", e.category},
               {"name", english ? e.nameEn : e.nameRu},
               {"subtitle", english ? e.subtitleEn : e.subtitleRu}};
        // An empty text leaves the key out instead of sending an empty string. In this table
        // "smart" and "hardBypass" get a badge, and the latter also a quota.
        if (*e.badge) j["badge"] = e.badge;
        if (*e.quota) j["quota"] = e.quota;
        list.push_back(std::move(j));
    }
    // An entry the client must not show.
    list.push_back(Json{{"id", "beta"}, {"mode", "beta"}, {"visible", false}, {"name", "Beta"}});
    return Json{{"schema", "profiles-1"}, {"profiles", std::move(list)}};
}

QString demoLinks()
{
    // The literals join into one text of three links, each ended by CRLF. The two vless links
    // differ in transport and security (tcp with reality, ws with tls) and in their names after
    // the #: the first is percent-encoded, the second plain ASCII.
    return QStringLiteral(
        "vmess://eyJhZGQiOiJ2bS50cmV2YWx1bmUudGVzdCJ9\r\n"
        "vless://5f0c8a4e-3b8e-4d1a-9c44-0d6a2b7e1f01@nl1.trevalune.test:443?type=tcp&security=reality"
        "&sni=www.example.com&fp=chrome&pbk=Zx2b0k7Jt9kq1m3a4s5d6f7g8h9j0k1l2z3x4c5v6b7&sid=6ba85179"
        "&flow=xtls-rprx-vision#%D0%9D%D0%B8%D0%B4%D0%B5%D1%80%D0%BB%D0%B0%D0%BD%D0%B4%D1%8B\r\n"
        "vless://5f0c8a4e-3b8e-4d1a-9c44-0d6a2b7e1f02@de1.trevalune.test:8443?type=ws&security=tls"
        "&path=%2Fws&host=cdn.trevalune.test#Germany\r\n");
}

// The "final" entry refers to the vless outbound by its tag, so the two must be changed together.
// In sing-box it names the outbound for traffic that no rule matches.
Json demoConfig()
{
    return Json{{"log", Json{{"level", "info"}}},
                {"outbounds", Json::array({Json{{"type", "vless"},
                                                {"tag", "demo-json"},
                                                {"server", "fi1.trevalune.test"},
                                                {"server_port", 443},
                                                {"uuid", "5f0c8a4e-3b8e-4d1a-9c44-0d6a2b7e1f03"}},
                                           Json{{"type", "direct"}, {"tag", "direct"}}})},
                {"route", Json{{"final", "demo-json"}}}};
}

}

void addProfilesRoutes(DevBackend& backend)
{
    DevBackend* b = &backend;
    backend.addRoute("GET", QStringLiteral("/api/profiles"), [b](const DevRequest& request) {
        // Read on each request, so a new document shows at once; a property that is not set gives
        // an empty string and leads to the built-in list. The replacement goes out whatever the
        // language or the smart header says.
        const QString custom = b->property("profilesDocument").toString();
        if (!custom.isEmpty()) return DevReply::json(parseJson(custom));
        // The match is exact: "EN", "en-US" or a missing parameter gives Russian.
        const bool english = request.query.queryItemValue(QStringLiteral("lang")) == QLatin1String("en");
        const bool smartClient = request.header("X-Smart-Profile") == QLatin1String("1");
        return DevReply::json(defaultDocument(english, smartClient));
    });
    backend.addRoute("GET", QStringLiteral("/import/sub/demo"), [](const DevRequest&) {
        // Wrapped at 76 characters, as many subscription servers send it.
        const QByteArray encoded = demoLinks().toUtf8().toBase64();
        QByteArray body;
        // mid() stops at the end of the data, so the last piece may be shorter: 200 characters
        // become lines of 76, 76 and 48. Each line, the last one too, ends with a newline, which a
        // client has to drop before or while decoding.
        for (qsizetype i = 0; i < encoded.size(); i += 76) body += encoded.mid(i, 76) + "\n";
        return DevReply::bytes(body, "text/plain; charset=utf-8");
    });
    backend.addRoute("GET", QStringLiteral("/import/sub/demo.json"), [](const DevRequest&) {
        return DevReply::json(demoConfig());
    });
}
