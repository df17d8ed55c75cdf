/*
 * Checks the path from server text to what the user sees: manifest entries are parsed, filtered,
 * sorted and turned into titles and icons, and subscription answers become bundles of engine
 * configurations. It also covers the built-in profiles, the channel names and the stored list of
 * manual profiles. Much of it fixes how bad input is treated, which differs by case: some is
 * skipped, some falls back to a default, some empties the result and some throws. Small helpers
 * build entries from JSON and collect log lines, so that the bundle tests can compare the messages
 * as well as the result.
 */
#include <QTest>

#include "profiles/manual_profile.h"
#include "profiles/server_profile.h"
#include "profiles/vpn_bundle.h"
#include "profiles/vpn_profile.h"
#include "profiles/channel_display.h"
#include "profiles/profile_display.h"

// Makes the type known to Qt's meta-type system, which the VpnProfile column in bundles_data and
// its QFETCH rely on.
Q_DECLARE_METATYPE(VpnProfile)
Q_DECLARE_METATYPE(VpnEngineKind)

namespace {

// Captures debug lines while alive.
class LogCapture {
public:
    // Qt takes a plain function pointer here, so the lambda cannot capture this and reaches the
    // list through a static pointer. That allows one live capture at a time. The message type is
    // ignored, so warnings are collected too.
    LogCapture()
    {
        s_lines = &m_lines;
        m_previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString& msg) {
            if (s_lines) s_lines->append(msg);
        });
    }
    ~LogCapture()
    {
        // The old handler goes back first, so new messages no longer reach the lambda when the
        // pointer is cleared and m_lines is destroyed.
        qInstallMessageHandler(m_previous);
        s_lines = nullptr;
    }
    // Returns a reference into the object, so it must not be kept beyond the capture's lifetime.
    const QStringList& lines() const { return m_lines; }

private:
    static inline QStringList* s_lines = nullptr;
    QStringList m_lines;
    QtMessageHandler m_previous;
};

// Only for entries that parse: the result is dereferenced unchecked, so the JSON needs a non-empty
// id and a mode. Rejected entries are tested through parseJson directly.
ServerProfile entry(const char* json)
{
    return *ServerProfile::parseJson(Json::parse(json));
}

// Leaves the other fields empty because the tests vary only the id.
CardGradient gradientOf(const QString& id)
{
    return ManualProfile{id, {}, {}, {}}.gradient();
}

QStringList ids(const QList<ServerProfile>& list)
{
    QStringList out;
    for (const auto& p : list) out << p.id;
    return out;
}

}

class ProfilesModelsTest : public QObject {
    Q_OBJECT
private slots:
    void builtInProfiles()
    {
        // The two lists run in parallel, in the order of allVpnProfiles(). Mode and name often
        // differ: index 0 is "auto" and "main", index 8 "xhttp" and "hardBypass". A new profile
        // needs an entry in both lists, a new size and a new loop bound.
        const QStringList modes = {"auto", "smart", "manual", "stealth", "russia", "speed", "onion", "countries", "xhttp"};
        const QStringList names = {"main", "smart", "manual", "antiblock", "russia", "speed", "onion", "countries", "hardBypass"};
        QCOMPARE(allVpnProfiles().size(), 9);
        for (int i = 0; i < 9; ++i) {
            const VpnProfile p = allVpnProfiles().at(i);
            QCOMPARE(vpnProfileMode(p), modes.at(i));
            QCOMPARE(vpnProfileName(p), names.at(i));
            QCOMPARE(vpnProfileByMode(modes.at(i)), std::optional<VpnProfile>(p));
            QCOMPARE(vpnProfileEngine(p), p == VpnProfile::hardBypass ? VpnEngineKind::xray : VpnEngineKind::singbox);
        }
        // Lookup goes by mode, not by name, and is case-sensitive, so both the name hardBypass and
        // "Auto" find nothing.
        QCOMPARE(vpnProfileByMode("hardBypass"), std::nullopt);
        QCOMPARE(vpnProfileByMode("Auto"), std::nullopt);
        QCOMPARE(vpnProfileText(VpnProfile::hardBypass), "VpnProfile.hardBypass");
        QCOMPARE(vpnEngineKindText(VpnEngineKind::xray), "VpnEngineKind.xray");
        QCOMPARE(vpnEngineKindName(VpnEngineKind::singbox), "singbox");
        QCOMPARE(vpnProfileIcon(VpnProfile::hardBypass), ProfileIcon::lockOutlined);
        QCOMPARE(vpnProfileIcon(VpnProfile::countries), ProfileIcon::publicGlobe);
        QCOMPARE(vpnProfileTitle(VpnProfile::smart), "⚡ Умный выбор");
    }

    void serverProfileEntry()
    {
        const ServerProfile full = entry(R"({"id":"p1","mode":"stealth","order":5.9,"default":true,"visible":true,"icon":"shield","category":"smart","name":"Защитный","subtitle":"sub","badge":"NEW","quota":"xhttp"})");
        // A fractional order is cut, not rounded: 5.9 becomes 5.
        QCOMPARE(full.order, 5);
        QVERIFY(full.isDefault && full.visible && full.isSmart());
        QCOMPARE(full.badge, std::optional<QString>("NEW"));
        QCOMPARE(full.quota, std::optional<QString>("xhttp"));

        // Nulls and missing keys take defaults: order 100, icon tune, category manual. The numeric
        // id becomes the text "7", which also replaces the null name. An empty badge counts as
        // none.
        const ServerProfile bare = entry(R"({"id":7,"mode":"x","order":null,"badge":"","quota":null,"name":null})");
        QCOMPARE(bare.id, "7");
        QCOMPARE(bare.order, 100);
        QVERIFY(!bare.isDefault && bare.visible && !bare.isSmart());
        QCOMPARE(bare.icon, "tune");
        QCOMPARE(bare.category, "manual");
        QCOMPARE(bare.name, "7");
        QCOMPARE(bare.subtitle, "");
        QCOMPARE(bare.badge, std::nullopt);
        QCOMPARE(bare.quota, std::nullopt);

        // Only a JSON true makes an entry the default; the text "true" does not. is_default is
        // consulted when default is missing, so an explicit false wins over it.
        QVERIFY(!entry(R"({"id":"a","mode":"m","default":"true"})").isDefault);
        QVERIFY(entry(R"({"id":"a","mode":"m","is_default":true})").isDefault);
        QVERIFY(!entry(R"({"id":"a","mode":"m","default":false,"is_default":true})").isDefault);
        // Only a JSON false hides an entry. The text "false" leaves it visible.
        QVERIFY(entry(R"({"id":"a","mode":"m","visible":"false"})").visible);
        QVERIFY(!entry(R"({"id":"a","mode":"m","visible":false})").visible);

        QCOMPARE(ServerProfile::parseJson(Json::parse(R"({"mode":"m"})")), std::nullopt);
        QCOMPARE(ServerProfile::parseJson(Json::parse(R"({"id":"","mode":"m"})")), std::nullopt);
        QCOMPARE(ServerProfile::parseJson(Json::parse(R"({"id":"a","mode":null})")), std::nullopt);
        // A missing identity merely drops the entry, but an order of the wrong type throws, so
        // callers have two kinds of failure to handle.
        QVERIFY_THROWS_EXCEPTION(ManifestFormatError, ServerProfile::parseJson(Json::parse(R"({"id":"a","mode":"m","order":"5"})")));
    }

    void manifest()
    {
        // Of seven elements four survive: the invisible one, the bare string and the one with an
        // empty id are dropped. Sorting by order gives d (-2), c (5), then a (100) and b, whose
        // missing order also counts as 100. The tie keeps the manifest's sequence, so the sort
        // must be stable.
        const Json manifest = Json::parse(R"({"profiles":[
            {"id":"a","mode":"auto","order":100},
            {"id":"hidden","mode":"smart","visible":false,"order":1},
            {"id":"b","mode":"speed"},
            {"id":"c","mode":"onion","order":5},
            "junk",
            {"id":"","mode":"dropped"},
            {"id":"d","mode":"xhttp","order":-2}]})");
        const auto list = parseProfilesManifest(manifest);
        // Stops the test here when nothing was parsed, since the lines below dereference the
        // optional.
        QVERIFY(list);
        QCOMPARE(ids(*list), (QStringList{"d", "c", "a", "b"}));

        // The cache form reads back to the same list.
        const Json cache = profilesManifestCacheJson(*list);
        QVERIFY(cache.at("schema") == "profiles-1");
        QCOMPARE(parseProfilesManifest(cache), list);
        // The defaults are written out in full, while the absent badge and quota are left out and
        // not stored as null.
        QCOMPARE(jsonText(list->at(0).toJson()),
                 R"({"id":"d","mode":"xhttp","order":-2,"default":false,"visible":true,"icon":"tune","category":"manual","name":"d","subtitle":""})");

        // When no visible entry remains the result is absent, not an empty list, so a caller can
        // treat it like a manifest of the wrong shape.
        QCOMPARE(parseProfilesManifest(Json::parse(R"({"profiles":[{"id":"a","mode":"m","visible":false}]})")), std::nullopt);
        QCOMPARE(parseProfilesManifest(Json::parse(R"({"profiles":{}})")), std::nullopt);
        QCOMPARE(parseProfilesManifest(Json::parse(R"([])")), std::nullopt);
        // One bad order rejects the whole manifest, although entry a is fine; compare the "junk"
        // element above, which is only skipped.
        QVERIFY_THROWS_EXCEPTION(ManifestFormatError,
                                 parseProfilesManifest(Json::parse(R"({"profiles":[{"id":"a","mode":"m"},{"id":"b","mode":"n","order":"1"}]})")));
        QCOMPARE(profileByMode(*list, "onion")->id, "c");
        QCOMPARE(profileByMode(*list, "hardBypass"), std::nullopt);
    }

    void display()
    {
        // Without a manifest entry: the built-in texts and icon.
        ProfileDisplay d = ProfileDisplay::forVpn(VpnProfile::antiblock, std::nullopt);
        QCOMPARE(d.title, "Защитный (Жёсткий обход)");
        QCOMPARE(d.icon, ProfileIcon::shield);
        QVERIFY(!d.server && !d.badge);

        // Each field falls back separately: the empty name and missing subtitle give way to the
        // built-in texts, while the badge is still taken from the entry.
        const ServerProfile emptyName = entry(R"({"id":"e1","mode":"xhttp","name":"","icon":"Rocket","badge":"PRO","quota":"xhttp"})");
        d = ProfileDisplay::forVpn(VpnProfile::hardBypass, emptyName);
        QCOMPARE(d.title, "Жёсткий обход");
        QCOMPARE(d.subtitle, "Для случаев, когда даже Защитный не работает. Платный трафик.");
        QCOMPARE(d.icon, ProfileIcon::lockOutlined); // key differs only in case
        QCOMPARE(d.badge, std::optional<QString>("PRO"));
        QCOMPARE(d.server, std::optional<ServerProfile>(emptyName));
        // With no built-in profile to lean on, an empty name is replaced by "xhttp", not by the id
        // e1, and the unknown icon key becomes tune.
        QCOMPARE(ProfileDisplay::forServer(emptyName).title, "xhttp");
        QCOMPARE(ProfileDisplay::forServer(emptyName).icon, ProfileIcon::tune);

        const ServerProfile named = entry(R"({"id":"e2","mode":"auto","name":"Быстрый","subtitle":"S","icon":"rocket"})");
        d = ProfileDisplay::forVpn(VpnProfile::main, named);
        QCOMPARE(d.title, "Быстрый");
        QCOMPARE(d.subtitle, "S");
        QCOMPARE(d.icon, ProfileIcon::rocketLaunch);
        // A missing name differs from an empty one: parsing already put the id in its place, so
        // the title is "noname" and not the mode.
        QCOMPARE(ProfileDisplay::forServer(entry(R"({"id":"noname","mode":"m"})")).title, "noname");

        // The second argument is what an unknown key returns. Here it is bolt, an icon none of
        // these keys should give, so a key missing from the map would show up.
        QCOMPARE(ProfileDisplay::iconFor("shield_outline", ProfileIcon::bolt), ProfileIcon::shieldOutlined);
        QCOMPARE(ProfileDisplay::iconFor("lock", ProfileIcon::bolt), ProfileIcon::lockOutlined);
        QCOMPARE(ProfileDisplay::iconFor("star", ProfileIcon::bolt), ProfileIcon::starOutlined);
        QCOMPARE(ProfileDisplay::iconFor("flag", ProfileIcon::bolt), ProfileIcon::flagOutlined);
        QCOMPARE(ProfileDisplay::iconFor("", ProfileIcon::home), ProfileIcon::home);
    }

    void channelName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown"); // empty: none
        // Generic names are matched after trimming and without regard to case, but only as a
        // whole: "auto-nl" below is kept.
        QTest::newRow("generic in other case with blanks") << "  URLTest " << "";
        QTest::newRow("proxy") << "Proxy" << "";
        QTest::newRow("global") << "GLOBAL" << "";
        QTest::newRow("blank") << "   " << "";
        QTest::newRow("null") << QString() << "";
        QTest::newRow("country with blanks") << "  Нидерланды 🇳🇱 " << "Нидерланды 🇳🇱";
        QTest::newRow("generic inside a longer name") << "auto-nl" << "auto-nl";
    }
    void channelName()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        // An absent name and an empty text compare equal here, which is why the rows can use ""
        // for none.
        QCOMPARE(userFacingChannelName(name).value_or(QString()), shown);
        QCOMPARE(connectedStatusLine(name), shown.isEmpty() ? QString("Подключено") : "Подключено через «" + shown + "»");
    }

    void bundles_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<VpnProfile>("profile");
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("servedProfile");
        QTest::addColumn<QStringList>("variants"); // "id|engine|config"
        QTest::addColumn<QStringList>("log");

        const QString legacyConfig = "{ \"outbounds\": [ {\"type\": \"direct\"} ] }";
        // JSON without a schema is taken as one configuration and kept exactly as written, spaces
        // included. Nothing is logged, as this is a normal answer.
        QTest::newRow("bare sing-box config")
            << legacyConfig << VpnProfile::main << "legacy" << "auto"
            << QStringList{"legacy|singbox|" + legacyConfig} << QStringList{};
        // A legacy answer names no engine, so it comes from the requested profile: hardBypass
        // gives xray, the others here give singbox.
        QTest::newRow("array at top level") << "[1,2]" << VpnProfile::hardBypass << "legacy" << "xhttp"
                                            << QStringList{"legacy|xray|[1,2]"} << QStringList{};
        QTest::newRow("text at top level") << "\"x\"" << VpnProfile::smart << "legacy" << "smart"
                                           << QStringList{"legacy|singbox|\"x\""} << QStringList{};
        const QString empty = R"({"schema":"bundle-1","variants":[]})";
        QTest::newRow("empty variants") << empty << VpnProfile::hardBypass << "legacy" << "xhttp"
                                        << QStringList{"legacy|xray|" + empty}
                                        << QStringList{"VpnBundle: bundle-1 with missing/empty variants — falling back to legacy"};
        // A schema that is present but unknown does leave a log line. The number 2 is printed in
        // quotes like a text.
        const QString unknown = R"({"schema":2,"variants":[]})";
        QTest::newRow("unknown schema") << unknown << VpnProfile::main << "legacy" << "auto"
                                        << QStringList{"legacy|singbox|" + unknown}
                                        << QStringList{"VpnBundle: unknown schema \"2\" — falling back to legacy"};
        // Engine names have the aliases sing-box and xray-core but are case-sensitive, so "Xray"
        // is skipped. A configuration given as text stays untouched, "[1, 2]" with its space,
        // while an object is written compactly. An empty configuration text is allowed, a null one
        // is not, and the second "a" stays because ids are not deduplicated.
        const QString mixed = R"({"schema":"bundle-1","profile":"stealth","variants":[
            {"id":"a","engine":"sing-box","config":"[1, 2]"},
            {"id":"b","engine":"Xray","config":"{}"},
            5,
            {"id":"","engine":"xray","config":"{}"},
            {"id":"c","engine":"xray","config":null},
            {"id":42,"engine":"xray-core","config":{"inbounds": [ ], "n": 1.5}},
            {"id":"e","engine":"singbox","config":""},
            {"id":"a","engine":"singbox","config":"dup"}]})";
        QTest::newRow("mixed variants")
            << mixed << VpnProfile::smart << "bundle-1" << "stealth"
            << QStringList{"a|singbox|[1, 2]", "42|xray|{\"inbounds\":[],\"n\":1.5}", "e|singbox|", "a|singbox|dup"}
            << QStringList{"VpnBundle: skipping variant \"b\" with unknown engine \"Xray\"",
                           "VpnBundle: skipping malformed variant 5",
                           R"(VpnBundle: skipping malformed variant {"id":"","engine":"xray","config":"{}"})",
                           R"(VpnBundle: skipping malformed variant {"id":"c","engine":"xray","config":null})"};
        // The configurations after the first variant, from objects and arrays as written, with
        // repeated members (the last value in the first place) and the malformed ones logged whole.
        const QString later = R"({"schema":"bundle-1","variants":[
            {"id":"a","engine":"singbox","config":{"x": [1, {"y": "\u00e9\/"}]}},
            {"config":{"n": 1.50, "m": [ ]},"engine":"xray","id":"b"},
            {"id":"c","engine":"singbox","config":[ {"k": true} ]},
            {"id":"d","engine":"xray","config":"first","config":{"z": null}},
            {"id":"e","engine":"singbox","config":{"z": 1},"config":"last"},
            {"engine":"xray","config":{"q": [ 2 ]}},
            {"id":"f","engine":"wireguard","config":{"w": 1}}]})";
        QTest::newRow("configurations after the first variant")
            << later << VpnProfile::smart << "bundle-1" << "smart"
            << QStringList{R"(a|singbox|{"x":[1,{"y":"é/"}]})", R"(b|xray|{"n":1.5,"m":[]})", R"(c|singbox|[{"k":true}])",
                           R"(d|xray|{"z":null})", "e|singbox|last"}
            << QStringList{R"(VpnBundle: skipping malformed variant {"engine":"xray","config":{"q":[2]}})",
                           "VpnBundle: skipping variant \"f\" with unknown engine \"wireguard\""};
        const QString noProfile = R"({"schema":"bundle-1","profile":null,"variants":[{"id":"v","engine":"xray","config":"{}"}]})";
        QTest::newRow("no profile carries the requested mode")
            << noProfile << VpnProfile::countries << "bundle-1" << "countries" << QStringList{"v|xray|{}"} << QStringList{};
        // Fallback also happens when every variant was skipped. The skip is logged first and the
        // fallback after it, and the whole answer becomes the configuration.
        const QString allBad = R"({"schema":"bundle-1","variants":[{"id":"v","engine":"wireguard","config":"{}"}]})";
        QTest::newRow("all malformed")
            << allBad << VpnProfile::hardBypass << "legacy" << "xhttp" << QStringList{"legacy|xray|" + allBad}
            << QStringList{"VpnBundle: skipping variant \"v\" with unknown engine \"wireguard\"",
                           "VpnBundle: bundle-1 had variants but all malformed — falling back to legacy"};
    }
    void bundles()
    {
        QFETCH(QString, text);
        QFETCH(VpnProfile, profile);
        QFETCH(QString, schema);
        QFETCH(QString, servedProfile);
        QFETCH(QStringList, variants);
        QFETCH(QStringList, log);
        // Has to exist before the parse call, or the messages would go to the normal handler and
        // the log comparison would fail.
        LogCapture capture;
        const VpnBundle b = parseSubscriptionResponse(text, profile);
        QCOMPARE(capture.lines(), log);
        QCOMPARE(b.schema, schema);
        QCOMPARE(b.profile, servedProfile);
        QStringList got;
        // Joining the three fields into one text lets a failed comparison show the differing
        // variant at once.
        for (const auto& v : b.variants) got << v.id + "|" + vpnEngineKindName(v.engine) + "|" + v.config;
        QCOMPARE(got, variants);
    }

    void bundleNotJsonThrows()
    {
        // Legacy fallback needs valid JSON. An empty body or an HTML error page throws, so it can
        // never be passed on as a configuration.
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseSubscriptionResponse("", VpnProfile::main));
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, parseSubscriptionResponse("<html>502</html>", VpnProfile::main));
    }

    void manualProfileGradient()
    {
        QCOMPARE(gradientOf("a"), (CardGradient{0xFF4A6B8A, 0xFF2C4359})); // 97 mod 8 = 1
        QCOMPARE(gradientOf(""), (CardGradient{0xFFE89B3C, 0xFFB36A1B}));
        // The position of the characters matters, not just their sum: these codes add up to 906,
        // which mod 8 is 2, yet the expected pair is 4.
        QCOMPARE(gradientOf("qwertyui"), (CardGradient{0xFF3FAA72, 0xFF1F6B45})); // pair 4
        QCOMPARE(gradientOf("0000000z"), (CardGradient{0xFF7B5BF5, 0xFF4828B5})); // pair 2
    }

    void manualProfileList()
    {
        const QDateTime t1(QDate(2026, 3, 1), QTime(14, 5, 6, 789), Qt::LocalTime);
        // The configuration is itself JSON but held as text, so encoding the list has to escape
        // its quotes.
        const ManualProfile a{"abc12345", "Мой", R"({"outbounds":[]})", t1};
        const ManualProfile b = a.rename("Другой");
        // rename returns a changed copy and keeps id, configuration and time, so an entry can
        // still be found by its id afterwards.
        QCOMPARE(b.id, a.id);
        QCOMPARE(b.config, a.config);
        QCOMPARE(b.addedAt, a.addedAt);
        QCOMPARE(b.name, "Другой");

        const QString text = ManualProfile::encodeList({a, b});
        // Each entry holds the configuration as a JSON text.
        const QString expected = "[{\"id\":\"abc12345\",\"name\":\"Мой\",\"config\":\"{\\\"outbounds\\\":[]}\",\"added_at\":\"2026-03-01T14:05:06.789\"},"
                                 "{\"id\":\"abc12345\",\"name\":\"Другой\",\"config\":\"{\\\"outbounds\\\":[]}\",\"added_at\":\"2026-03-01T14:05:06.789\"}]";
        QCOMPARE(text, expected);
        // The stored time has milliseconds but no zone, so it must be read back as local time for
        // the entries to match. Both entries share an id and both survive.
        QCOMPARE(ManualProfile::decodeList(text), (QList<ManualProfile>{a, b}));
    }

    void manualProfileDecodeFailures_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("count");
        QTest::newRow("empty") << "" << 0;
        QTest::newRow("not json") << "[{" << 0;
        QTest::newRow("object") << R"({"id":"a"})" << 0;
        QTest::newRow("non-objects skipped")
            << R"([1,"x",{"id":"a","name":"n","config":"{}","added_at":"2026-01-02T03:04:05"}])" << 1;
        // Elements that are not objects are skipped, but one object with a missing key empties the
        // whole list, even though the first entry is complete.
        QTest::newRow("one entry lacks a key")
            << R"([{"id":"a","name":"n","config":"{}","added_at":"2026-01-02T03:04:05"},{"id":"b","name":"n","config":"{}"}])" << 0;
        // The configuration must be a JSON text; an object in its place makes the list unreadable.
        QTest::newRow("wrong type")
            << R"([{"id":"a","name":"n","config":{},"added_at":"2026-01-02T03:04:05"}])" << 0;
        QTest::newRow("unreadable time")
            << R"([{"id":"a","name":"n","config":"{}","added_at":"yesterday"}])" << 0;
        // A trailing Z is accepted too, although encodeList writes no zone. Only the count is
        // checked, not the resulting time.
        QTest::newRow("time with zone")
            << R"([{"id":"a","name":"n","config":"{}","added_at":"2026-01-02T03:04:05.123Z"}])" << 1;
    }
    void manualProfileDecodeFailures()
    {
        QFETCH(QString, text);
        QFETCH(int, count);
        QCOMPARE(ManualProfile::decodeList(text).size(), count);
    }
};

QTEST_GUILESS_MAIN(ProfilesModelsTest)
#include "test_profiles_models.moc"
