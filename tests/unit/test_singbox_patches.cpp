/*
 * Checks the functions that rewrite a sing-box configuration, along with the inbound credentials
 * and the tun configuration built beside them. The patches take JSON text and return JSON text, so
 * most tests are tables of a patch, an input and the exact text expected back, where key order and
 * number form count. Two further tests compare routes to the same result: decoding anew against
 * the values kept by jsonmemo, and text patches run in sequence against edits gathered in a
 * configpatch::Draft. jsonmemo holds state shared by the whole process, so those tests call
 * forget() wherever a cold start matters.
 */
#include <QRegularExpression>
#include <QTest>
#include <stdexcept>

#include "core/json_memo.h"
#include "engines/config_patch_support.h"
#include "engines/local_inbound_auth.h"
#include "engines/singbox_config_patches.h"

using Patch = std::function<QString(const QString&)>;
// Data columns travel as QVariant, so the std::function type must be known to the meta-type system
// before addColumn and QFETCH can carry it.
Q_DECLARE_METATYPE(Patch)

class SingboxPatchesTest : public QObject {
    Q_OBJECT
private slots:
    // The expected texts are compared as strings, not as JSON values. A key that moves, or a
    // number written in another form, therefore fails a row even if the meaning is the same.
    void goldens_data()
    {
        QTest::addColumn<Patch>("patch");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("expected");

        const Patch legacy = [](const QString& c) { return patchLegacySingboxConfig(c); };
        // The interface name is replaced in place on the tun entry, while the mixed inbound keeps
        // "x". The missing resolver is appended after "final", the last key of the route.
        QTest::newRow("legacy: tun renamed, other inbound keeps its name, route resolver added")
            << legacy
            << R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"wg0","mtu":1500},{"type":"mixed","interface_name":"x","listen":"127.0.0.1","listen_port":2080}],"route":{"final":"proxy"}})"
            << R"({"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"Trevalune","mtu":1500},{"type":"mixed","interface_name":"x","listen":"127.0.0.1","listen_port":2080}],"route":{"final":"proxy","default_domain_resolver":{"server":"local"}}})";
        // A resolver given as a plain string counts as present, so "dns-a" is not turned into the
        // object form.
        QTest::newRow("legacy: tun without a name gets it last; existing resolver kept")
            << legacy << R"({"inbounds":[{"type":"tun"}],"route":{"default_domain_resolver":"dns-a"}})"
            << R"({"inbounds":[{"type":"tun","interface_name":"Trevalune"}],"route":{"default_domain_resolver":"dns-a"}})";
        // Null counts as missing, but the key keeps its position: the resolver still comes before
        // "final" instead of moving to the end.
        QTest::newRow("legacy: null resolver replaced in place")
            << legacy << R"({"route":{"default_domain_resolver":null,"final":"x"}})"
            << R"({"route":{"default_domain_resolver":{"server":"local"},"final":"x"}})";
        // The new list is appended to the dns object. The input has no route, and the patch does
        // not create one just to hold a resolver.
        QTest::newRow("legacy: dns without servers")
            << legacy << R"({"dns":{"final":"remote"}})"
            << R"({"dns":{"final":"remote","servers":[{"tag":"local","type":"local"}]}})";
        QTest::newRow("legacy: dns servers not a list")
            << legacy << R"({"dns":{"servers":"x"}})" << R"({"dns":{"servers":[{"tag":"local","type":"local"}]}})";
        // No entry is tagged "local" here, so one is put in front for domain_resolver to refer to.
        // The path /dns-query is left out of the result, "strategy" is dropped, and "detour" is
        // written again after the new keys.
        QTest::newRow("legacy: https resolver with /dns-query")
            << legacy
            << R"({"dns":{"servers":[{"tag":"remote","address":"https://dns.example.net/dns-query","detour":"proxy","strategy":"ipv4_only"}]}})"
            << R"({"dns":{"servers":[{"tag":"local","type":"local"},{"tag":"remote","type":"https","server":"dns.example.net","domain_resolver":"local","detour":"proxy"}]}})";
        QTest::newRow("legacy: https resolver with port and path")
            << legacy << R"({"dns":{"servers":[{"tag":"local","type":"local"},{"address":"https://1.1.1.1:8443/resolve"}]}})"
            << R"({"dns":{"servers":[{"tag":"local","type":"local"},{"type":"https","server":"1.1.1.1","server_port":8443,"path":"/resolve","domain_resolver":"local"}]}})";
        // The converted entry itself serves as the local server; adding another in front would
        // give two entries with the same tag.
        QTest::newRow("legacy: local address drops detour, keeps tag")
            << legacy << R"({"dns":{"servers":[{"tag":"local","address":"local","detour":"direct"}]}})"
            << R"({"dns":{"servers":[{"tag":"local","type":"local"}]}})";
        // The tls, quic and h3 entries gain a domain_resolver, while tcp and the bare address,
        // which becomes udp, do not. An entry that already has a type, one whose address is not a
        // string, and the bare number 7 all pass through unchanged.
        QTest::newRow("legacy: tls, quic, h3, tcp, udp and typed entries")
            << legacy
            << R"({"dns":{"servers":[{"tag":"local","type":"local"},{"tag":"a","address":"tls://8.8.8.8:853","detour":"proxy"},{"address":"quic://dns.adguard.com"},{"address":"h3://dns.example"},{"tag":"d","address":"tcp://9.9.9.9"},{"tag":"e","address":"8.8.4.4"},{"type":"udp","server":"1.0.0.1","address":"x"},{"tag":null,"address":5},7]}})"
            << R"({"dns":{"servers":[{"tag":"local","type":"local"},{"tag":"a","type":"tls","server":"8.8.8.8:853","domain_resolver":"local","detour":"proxy"},{"type":"quic","server":"dns.adguard.com","domain_resolver":"local"},{"type":"h3","server":"dns.example","domain_resolver":"local"},{"tag":"d","type":"tcp","server":"9.9.9.9"},{"tag":"e","type":"udp","server":"8.8.4.4"},{"type":"udp","server":"1.0.0.1","address":"x"},{"tag":null,"address":5},7]}})";
        // Unlike the patches in untouchedInputComesBack, this one writes its output anew even
        // without a change, so the blanks go. 1.0 must stay a fraction and 7 an integer.
        QTest::newRow("legacy: nothing to do still re-encodes")
            << legacy << "{ \"log\" : { \"level\" : \"info\" }, \"n\": 1.0, \"i\": 7 }"
            << R"({"log":{"level":"info"},"n":1.0,"i":7})";
        QTest::newRow("legacy: open entrances move to loopback")
            << legacy
            << R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0","listen_port":2080},{"type":"socks","listen":"::","listen_port":2081},{"type":"http","listen_port":2082},{"type":"socks","listen":"192.168.1.5","listen_port":2083}]})"
            << R"({"inbounds":[{"type":"mixed","listen":"127.0.0.1","listen_port":2080},{"type":"socks","listen":"127.0.0.1","listen_port":2081},{"type":"http","listen_port":2082,"listen":"127.0.0.1"},{"type":"socks","listen":"192.168.1.5","listen_port":2083}]})";

        const Patch strip = [](const QString& c) { return patchSingboxStripTlsFragment(c); };
        // Four rules go in and three come out. The second holds nothing but its action once the
        // fragment keys are gone, so it is dropped; the fourth still has udp_timeout and stays.
        // The third loses its key but keeps its domain and outbound.
        QTest::newRow("strip: route-options rule dropped, outbound rule kept without fragment keys")
            << strip
            << R"({"route":{"rules":[{"action":"sniff"},{"action":"route-options","tls_fragment":true,"tls_fragment_fallback_delay":"500ms"},{"domain":["a.example"],"tls_fragment":true,"outbound":"proxy"},{"action":"route-options","udp_timeout":"1m","tls_fragment":true}],"final":"proxy"}})"
            << R"({"route":{"rules":[{"action":"sniff"},{"domain":["a.example"],"outbound":"proxy"},{"action":"route-options","udp_timeout":"1m"}],"final":"proxy"}})";
        // The key is removed although its value is false, so its presence decides and not its
        // value. A bare "route" action is not dropped the way a bare "route-options" is.
        QTest::newRow("strip: a rule left with only a non-route-options action stays")
            << strip << R"({"route":{"rules":[{"action":"route","tls_fragment":false}]}})"
            << R"({"route":{"rules":[{"action":"route"}]}})";

        // The blanks around the address are there on purpose: the expected text holds the trimmed
        // form.
        const Patch urltest = [](const QString& c) { return patchSingboxUrltestUrl(c, "  https://probe.example/ok  "); };
        // An existing url is overwritten where it stands and a missing one is appended, as for
        // "u2". The vless outbound between them must not gain a url.
        QTest::newRow("urltest: every urltest outbound")
            << urltest
            << R"({"outbounds":[{"type":"urltest","tag":"auto","outbounds":["a","b"],"url":"http://old/","interval":"3m"},{"type":"vless","tag":"a"},{"type":"urltest","tag":"u2"}]})"
            << R"({"outbounds":[{"type":"urltest","tag":"auto","outbounds":["a","b"],"url":"https://probe.example/ok","interval":"3m"},{"type":"vless","tag":"a"},{"type":"urltest","tag":"u2","url":"https://probe.example/ok"}]})";

        const Patch proxy = [](const QString& c) { return patchSingboxConfigForProxyMode(c, 18123); };
        QTest::newRow("proxy mode: only the mixed inbound is left")
            << proxy
            << R"({"log":{},"inbounds":[{"type":"tun","tag":"tun-in"},{"type":"socks","listen":"0.0.0.0","listen_port":1080}],"outbounds":[]})"
            << R"({"log":{},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":18123}],"outbounds":[]})";
        QTest::newRow("proxy mode: inbounds added last when absent")
            << proxy << R"({"outbounds":[]})"
            << R"({"outbounds":[],"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1","listen_port":18123}]})";

        // Of the three names just one yields a rule: " Game.exe " is trimmed, the empty one is
        // skipped, and the client's own executable is recognised despite its capitals and left
        // out.
        const Patch exclude = [](const QString& c) {
            return patchSingboxSplitTunnel(c, SplitTunnelMode::exclude, {" Game.exe ", "", "TREVALUNE_DESKTOP.EXE"});
        };
        // Route rules are tried in order, so the new rule has to follow sniffing and DNS hijacking
        // yet precede the private address rule. Here that puts it at index 2. The name is written
        // as given, in lower case and in upper case.
        QTest::newRow("split exclude: after the sniff and hijack-dns preamble")
            << exclude
            << R"({"route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},{"ip_is_private":true,"outbound":"direct"}],"final":"proxy"}})"
            << R"({"route":{"rules":[{"action":"sniff"},{"protocol":"dns","action":"hijack-dns"},{"process_name":["Game.exe","game.exe","GAME.EXE"],"outbound":"direct"},{"ip_is_private":true,"outbound":"direct"}],"final":"proxy"}})";
        // A dns rule that points at the outbound "dns-out" is treated like the hijack-dns action.
        // With nothing after the preamble, the new rule lands at the end of the list.
        QTest::newRow("split exclude: all rules are preamble, dns-out form counts")
            << exclude << R"({"route":{"rules":[{"protocol":"dns","outbound":"dns-out"}]}})"
            << R"({"route":{"rules":[{"protocol":"dns","outbound":"dns-out"},{"process_name":["Game.exe","game.exe","GAME.EXE"],"outbound":"direct"}]}})";
        // The route here is a string, which cannot hold rules. It is replaced by an object at the
        // same position, ahead of outbounds.
        QTest::newRow("split exclude: route created, rules not a list replaced")
            << exclude << R"({"route":"x","outbounds":[]})"
            << R"({"route":{"rules":[{"process_name":["Game.exe","game.exe","GAME.EXE"],"outbound":"direct"}]},"outbounds":[]})";
        const Patch include = [](const QString& c) { return patchSingboxSplitTunnel(c, SplitTunnelMode::include, {"Telegram.exe"}); };
        // With "invert" the rule matches the processes that are not listed and sends them direct,
        // so the listed ones go on to "final". The client's own names must be in the list, or its
        // own traffic would match the rule too.
        QTest::newRow("split include: inverted rule with the client's own executable last")
            << include << R"({"route":{"rules":[{"action":"sniff"}],"final":"proxy"}})"
            << R"({"route":{"rules":[{"action":"sniff"},{"process_name":["Telegram.exe","telegram.exe","TELEGRAM.EXE","trevalune_desktop.exe","Trevalune_desktop.exe","TREVALUNE_DESKTOP.EXE"],"invert":true,"outbound":"direct"}],"final":"proxy"}})";
    }
    // Runs once for each row of goldens_data; the names in QFETCH must match the column names
    // there.
    void goldens()
    {
        QFETCH(Patch, patch);
        QFETCH(QString, input);
        QFETCH(QString, expected);
        QCOMPARE(patch(input), expected);
    }

    // A patch with nothing to do hands back the very text, white space included.
    void untouchedInputComesBack_data()
    {
        QTest::addColumn<Patch>("patch");
        QTest::addColumn<QString>("input");
        // The uneven blanks and the line break are the point of this text: a patch that decoded
        // and wrote it again would lose them and fail the comparison. It holds rules and
        // outbounds, but none that these patches have to change.
        const QString plain = "{ \"route\" : { \"rules\" : [ { \"outbound\" : \"direct\" } ] },\n \"outbounds\": [ {\"type\": \"vless\"} ] }";
        QTest::newRow("strip without fragment keys") << Patch(patchSingboxStripTlsFragment) << plain;
        QTest::newRow("strip without route") << Patch(patchSingboxStripTlsFragment) << QString("{ \"a\" : 1 }");
        // There is a urltest outbound to change, but an address of blanks alone is empty after
        // trimming and must not be written into it.
        QTest::newRow("urltest blank url")
            << Patch([](const QString& c) { return patchSingboxUrltestUrl(c, "   "); })
            << QString("{ \"outbounds\" : [ {\"type\":\"urltest\"} ] }");
        QTest::newRow("urltest without urltest outbounds")
            << Patch([](const QString& c) { return patchSingboxUrltestUrl(c, "https://p/"); }) << plain;
        QTest::newRow("split off")
            << Patch([](const QString& c) { return patchSingboxSplitTunnel(c, SplitTunnelMode::off, {"a.exe"}); }) << plain;
        // No rule may be added when no name is left. An inverted rule listing just the client
        // would send all other processes direct.
        QTest::newRow("split with blank names only")
            << Patch([](const QString& c) { return patchSingboxSplitTunnel(c, SplitTunnelMode::include, {" ", ""}); }) << plain;
        // The name is compared without regard to case. Once it is removed the list is empty, so
        // this ends like the row with blank names.
        QTest::newRow("split exclude of the client itself")
            << Patch([](const QString& c) {
                   return patchSingboxSplitTunnel(c, SplitTunnelMode::exclude, {"Trevalune_Desktop.exe"});
               })
            << plain;
        // These patches meet texts they cannot work on. Legacy and proxy belong here too, although
        // they write anew for a valid object: without an object at the root they have to return
        // their input.
        const QList<std::pair<const char*, Patch>> all = {
            {"legacy", patchLegacySingboxConfig},
            {"strip", patchSingboxStripTlsFragment},
            {"urltest", [](const QString& c) { return patchSingboxUrltestUrl(c, "https://p/"); }},
            {"proxy", [](const QString& c) { return patchSingboxConfigForProxyMode(c, 1); }},
            {"split", [](const QString& c) { return patchSingboxSplitTunnel(c, SplitTunnelMode::exclude, {"a.exe"}); }},
        };
        // Five patches times three texts give 15 rows: a cut-off object, a list at the root, and
        // no text. The patch name in the row name tells which one failed.
        for (const auto& [name, patch] : all) {
            QTest::addRow("%s: not JSON", name) << patch << QString("{\"outbounds\": [");
            QTest::addRow("%s: root is a list", name) << patch << QString("[ {\"route\": {}} ]");
            QTest::addRow("%s: empty text", name) << patch << QString();
        }
    }
    void untouchedInputComesBack()
    {
        QFETCH(Patch, patch);
        QFETCH(QString, input);
        QCOMPARE(patch(input), input);
    }

    // The steps of a connect hand each other the decoded configuration: a chain that starts
    // from a remembered value writes what the same chain writes decoding every text anew,
    // and a value is only ever handed out for the very text it came from.
    void rememberedConfigurationPatchesTheSame()
    {
        // Gives the patches something to change in each section: an open inbound, a urltest
        // outbound without a url, a rule with a fragment key and a DNS server in the address form.
        const char* text = R"({"inbounds":[{"type":"mixed","listen":"0.0.0.0"}],"outbounds":[{"type":"urltest","tag":"auto","outbounds":["a"]},{"type":"vless","tag":"a","server":"a.example.net","server_port":443}],"route":{"rules":[{"tls_fragment":true,"outbound":"direct"}]},"dns":{"servers":[{"address":"https://1.1.1.1/dns-query"}]}})";
        const QString config = QString::fromUtf8(text);
        const auto account = [](const QString& c) { return patchSingboxAccountConfig(c, true, QStringLiteral("https://probe/")); };
        const auto proxy = [](const QString& c) { return patchSingboxConfigForProxyMode(c, 2080); };

        // Builds the reference result from a cold memo. The second forget() makes the proxy step
        // decode the text of the first step, and the third keeps values of this run from reaching
        // the chain tested below.
        jsonmemo::forget();
        const QString first = account(config);
        jsonmemo::forget();
        const QString fresh = proxy(first);
        jsonmemo::forget();

        // The memo was just emptied, so peek has to decode the text itself to yield an object.
        QVERIFY(jsonmemo::peek(config).is_object());
        // Another copy of the same text finds the remembered value.
        const QString copy(config.constData(), config.size());
        // No forget() comes between the two steps, so the second may start from the value the
        // first left behind. The result must still equal the one decoded afresh.
        QCOMPARE(proxy(account(copy)), fresh);

        const char* oneText = R"({"a":1})";
        const char* twoText = R"({"a":2})";
        const QString one = QString::fromUtf8(oneText);
        const QString two = QString::fromUtf8(twoText);
        // The first three characters leave an unfinished key, which cannot be parsed.
        const QString broken = one.left(3);
        jsonmemo::remember(one, Json{{"a", 1}});
        // The two texts have the same length and differ in one digit. The value remembered for the
        // first must not be handed out for the second.
        QCOMPARE(jsonText(jsonmemo::take(two)), two);
        QCOMPARE(jsonText(jsonmemo::take(one)), one);
        // Taken once: the next take decodes the text.
        QCOMPARE(jsonText(jsonmemo::take(one)), one);
        // A text that cannot be decoded is reported by an exception and not by an empty value, so
        // callers of take must be ready for it.
        QVERIFY_THROWS_EXCEPTION(Json::parse_error, jsonmemo::take(broken));
        jsonmemo::forget();
    }

    // A draft patched step by step gives what the text patches give one after the other,
    // as its text and as its changed value; an edit that fails runs the text patches again.
    void draftPatchesAsTheTextPatches_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("split");
        // The dns rule at the front gives the split tunnel step a preamble to insert after, and
        // the 1.0 shows whether a number keeps its form through the whole chain.
        const QString config = QStringLiteral(
            "{\"inbounds\":[{\"type\":\"tun\",\"tag\":\"tun-in\"},{\"type\":\"mixed\",\"listen\":\"0.0.0.0\"}],\"outbounds\":[{\"type\":\"urltest\",\"tag\":\"auto\",\"outbounds\":[\"a\"]},{\"type\":\"vless\",\"tag\":\"a\",\"server\":\"a.example.net\",\"server_port\":443,\"n\":1.0}],\"route\":{\"rules\":[{\"protocol\":\"dns\",\"outbound\":\"dns-out\"},{\"tls_fragment\":true,\"outbound\":\"direct\"}]},\"dns\":{\"servers\":[{\"address\":\"https://1.1.1.1/dns-query\"}]}}");
        // Five inputs, each with and without the split step, give ten rows. The last three cannot
        // be edited as an object and must come out as the text patches leave them.
        for (const bool split : {false, true}) {
            const char* s = split ? "with split tunnel" : "without split tunnel";
            QTest::addRow("configuration, %s", s) << config << split;
            QTest::addRow("spaced configuration, %s", s) << "{ \"outbounds\" : [ {\"type\": \"vless\"} ] }" << split;
            QTest::addRow("not JSON, %s", s) << QString("{\"outbounds\": [") << split;
            QTest::addRow("root is a list, %s", s) << QString("[ {\"route\": {}} ]") << split;
            QTest::addRow("empty text, %s", s) << QString() << split;
        }
    }
    void draftPatchesAsTheTextPatches()
    {
        QFETCH(QString, input);
        QFETCH(bool, split);
        const QString url = QStringLiteral("https://probe/");
        const QStringList apps{"game.exe"};
        const auto account = [&](const QString& c) { return patchSingboxAccountConfig(c, true, url); };
        const auto proxy = [](const QString& c) { return patchSingboxConfigForProxyMode(c, 2080); };
        const auto splitTunnel = [&](const QString& c) { return patchSingboxSplitTunnel(c, SplitTunnelMode::exclude, apps); };
        // The expected text comes from the text patches alone. Forgetting afterwards keeps the
        // draft from starting with a value they left in the memo.
        jsonmemo::forget();
        QString expected = proxy(account(input));
        if (split) expected = splitTunnel(expected);
        jsonmemo::forget();

        // Builds a new draft on each call, so that asking one for its value cannot influence the
        // text read from the other.
        const auto patched = [&] {
            configpatch::Draft draft(input);
            // Each step is given twice: as an edit of the decoded root and as the equivalent text
            // patch to fall back on. Both must make the same change, or the result would depend on
            // the path taken.
            draft.edit([&](Json& root) { return editSingboxAccountConfig(root, true, url); }, account);
            draft.edit([](Json& root) { return editSingboxConfigForProxyMode(root, 2080); }, proxy);
            if (split) draft.edit([&](Json& root) { return editSingboxSplitTunnel(root, SplitTunnelMode::exclude, apps); }, splitTunnel);
            return draft;
        };
        configpatch::Draft valued = patched();
        // The value may be null, and then the text alone is compared. If there is a value, its
        // encoded form has to match the same expected text.
        if (const std::shared_ptr<Json> value = valued.changedValue()) QCOMPARE(jsonText(*value), expected);
        else QCOMPARE(valued.text(), expected);
        QCOMPARE(patched().text(), expected);
        jsonmemo::forget();

        configpatch::Draft failing(input);
        failing.edit([&](Json& root) { return editSingboxAccountConfig(root, true, url); }, account);
        // The edit empties the inbounds before it throws, so a draft that kept the half-changed
        // root would show it in the result. The correct text can come only from running the text
        // patches, including the one for the earlier step.
        failing.edit([](Json& root) -> bool {
            root["inbounds"] = Json::array();
            throw std::runtime_error("edit failed");
        }, proxy);
        // A step added after the failure must still take effect, now through its text patch.
        if (split) failing.edit([&](Json& root) { return editSingboxSplitTunnel(root, SplitTunnelMode::exclude, apps); }, splitTunnel);
        QVERIFY(!failing.changedValue());
        QCOMPARE(failing.text(), expected);
        jsonmemo::forget();
    }

    void processVariants()
    {
        // A name yields itself, then its lower case, capitalised and upper case forms, without
        // duplicates. "Game.exe" is already capitalised, so it gives three, and "game.exe" adds
        // nothing. "ÉCOLE.exe" gives four, which also shows that letters outside ASCII change
        // case.
        QCOMPARE(xrayProcessVariants({"Game.exe", "game.exe", "", "ÉCOLE.exe"}),
                 (QStringList{"Game.exe", "game.exe", "GAME.EXE", "ÉCOLE.exe", "école.exe", "École.exe", "ÉCOLE.EXE"}));
        // For one letter the capitalised and upper case forms coincide, so two variants remain.
        QCOMPARE(xrayProcessVariants({"a"}), (QStringList{"a", "A"}));
        QVERIFY(xrayProcessVariants({}).isEmpty());
    }

    void tunShimConfig()
    {
        // The %1 sits between "version" and "udp_over_tcp". The inserted credentials bring their
        // own trailing comma, so the text is valid JSON with and without them.
        const QString common = QStringLiteral(
            R"({"log":{"level":"warn","timestamp":true},"dns":{"servers":[{"tag":"none","type":"hosts"},{"tag":"fake","type":"fakeip","inet4_range":"198.18.0.0/15","inet6_range":"fc00::/18"}],"rules":[{"query_type":["A","AAAA"],"server":"fake"}],"independent_cache":true},"inbounds":[{"type":"tun","tag":"tun-in","interface_name":"Trevalune","address":["172.19.0.1/30"],"auto_route":true,"strict_route":true,"stack":"gvisor"}],"outbounds":[{"type":"socks","tag":"to-xray","server":"127.0.0.1","server_port":10808,"version":"5",%1"udp_over_tcp":false},{"type":"direct","tag":"direct"}],"route":{"rules":[{"process_name":["xray.exe"],"action":"route","outbound":"direct"},{"action":"sniff","timeout":"300ms"},{"protocol":"dns","action":"hijack-dns"}],"final":"to-xray","auto_detect_interface":true,"default_domain_resolver":"none"}})");
        QCOMPARE(buildSingboxTunShimConfig(std::nullopt), common.arg(QString()));
        // The first two values become username and password. The third, "s3", must not show up in
        // the configuration, which the exact comparison ensures.
        const LocalInboundAuth auth{"u-1", "p_2", "s3"};
        QCOMPARE(buildSingboxTunShimConfig(auth), common.arg(R"("username":"u-1","password":"p_2",)"));
    }

    void randomCredentials()
    {
        // Letters, digits, underscore and hyphen need no escaping in JSON, so such values can be
        // written into a configuration as they are.
        const QRegularExpression alphabet("^[A-Za-z0-9_-]+$");
        const LocalInboundAuth a = LocalInboundAuth::random();
        const LocalInboundAuth b = LocalInboundAuth::random();
        for (const auto& [value, length] : {std::pair{a.user, 12}, {a.pass, 32}, {a.secret, 32}}) {
            QCOMPARE(value.size(), length);
            QVERIFY2(alphabet.match(value).hasMatch(), qPrintable(value));
        }
        // A chance match is negligible if the characters are drawn evenly: 64 characters over 12
        // places give about 4.7e21 user names. Equal values would point to a repeated random
        // sequence.
        QVERIFY(a.user != b.user && a.pass != b.pass && a.secret != b.secret);
        // Both are 32 characters long, so one value used for both would pass the length check
        // above and is caught here.
        QVERIFY(a.pass != a.secret);
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(SingboxPatchesTest)
#include "test_singbox_patches.moc"
