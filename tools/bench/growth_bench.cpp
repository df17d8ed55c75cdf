// Growth with the size of a subscription: one answer of NODES sing-box nodes (two variants,
// a selector and a urltest over all nodes, the usual inbounds, DNS and route sections),
// taken through every parse and patch a connect in proxy mode runs on it, in the connect's
// order: the answer's parse, the transport labels and node facts, the account patches
// (legacy, urltest), the selector-default and proxy-mode patches on the decoded value, and
// the engine runner's control-API section with its inbound tags and the file's text.
// Prints the time of each step (best of ROUNDS), their sum, and the peak RSS of the process.
//   growth_bench NODES [ROUNDS]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <cstdio>
#include <functional>
#include <optional>

#include "connection/outbound_selector.h"
#include "core/json.h"
#include "core/json_memo.h"
#include "core/json_text.h"
#include "engines/config_patch_support.h"
#include "engines/singbox_config_patches.h"
#include "profiles/config_node_facts.h"
#include "engines/singbox_observation.h"
#include "engines/singbox_runner.h"
#include "profiles/transport_label.h"
#include "profiles/vpn_bundle.h"

namespace {

// Builds one vless outbound whose tag and host carry k, while the id and the keys are the same for
// all. The remainder of k by 3 sets the transport: 0 has none, 1 gets grpc, 2 gets ws and loses
// its flow. Nodes 1 to 10 thus give four grpc, three ws and three plain ones.
Json node(int k)
{
    const std::string tag = "🇩🇪 DE-" + std::to_string(k) + " Франкфурт";
    const std::string host = "de" + std::to_string(k) + ".nodes.example.net";
    Json n{{"type", "vless"},
           {"tag", tag},
           {"server", host},
           {"server_port", 443},
           {"uuid", "5d0c7e0a-9f3b-4c2e-8a61-2b7d9e4f1c30"},
           {"flow", "xtls-rprx-vision"},
           {"packet_encoding", "xudp"},
           {"tls", Json{{"enabled", true},
                        {"server_name", "www.yahoo.com"},
                        {"utls", Json{{"enabled", true}, {"fingerprint", "chrome"}}},
                        {"reality", Json{{"enabled", true},
                                         {"public_key", "tQeEamJmYVUUfjRLX7ETvMnPj4DrHzRhR5TI684oYgg"},
                                         {"short_id", "21569dd6"}}}}}};
    if (k % 3 == 1) n["transport"] = Json{{"type", "grpc"}, {"service_name", "grpc-" + std::to_string(k)}};
    if (k % 3 == 2) {
        n.erase("flow");
        n["transport"] = Json{{"type", "ws"}, {"path", "/ws/" + std::to_string(k)}, {"headers", Json{{"Host", host}}}};
    }
    return n;
}

Json config(int nodes)
{
    Json tags = Json::array();
    Json outbounds = Json::array();
    for (int k = 1; k <= nodes; ++k) {
        Json n = node(k);
        // The tag has to be copied before the next line moves the node away.
        tags.push_back(n["tag"]);
        outbounds.push_back(std::move(n));
    }
    // A copy, because the two groups differ: the selector also offers auto, while the urltest
    // named auto takes the bare tags and so doesn't list itself.
    Json members = tags;
    members.insert(members.begin(), "auto");
    // Both groups go in at the front, the urltest first and the selector after it, so the final
    // order is proxy at 0, auto at 1 and the nodes from 2 on. The choice of the country tag in
    // main() counts on these positions.
    outbounds.insert(outbounds.begin(), Json{{"type", "urltest"}, {"tag", "auto"}, {"outbounds", tags},
                                             {"url", "https://cp.cloudflare.com/generate_204"}, {"interval", "3m"}});
    outbounds.insert(outbounds.begin(), Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}, {"default", "auto"}});
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    outbounds.push_back(Json{{"type", "block"}, {"tag", "block"}});
    outbounds.push_back(Json{{"type", "dns"}, {"tag", "dns-out"}});
    return Json{{"log", Json{{"level", "info"}, {"timestamp", true}}},
                {"dns", Json{{"servers", Json::array({Json{{"tag", "remote"}, {"address", "https://1.1.1.1/dns-query"}, {"detour", "proxy"}},
                                                       Json{{"tag", "local"}, {"address", "local"}, {"detour", "direct"}}})},
                             {"rules", Json::array({Json{{"outbound", "any"}, {"server", "local"}}})},
                             {"final", "remote"}}},
                {"inbounds", Json::array({Json{{"type", "tun"}, {"tag", "tun-in"}, {"interface_name", "tun0"},
                                               {"address", Json::array({"172.19.0.1/30"})}, {"auto_route", true},
                                               {"strict_route", true}, {"stack", "system"}},
                                          Json{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "0.0.0.0"}, {"listen_port", 2080}}})},
                {"outbounds", outbounds},
                {"route", Json{{"rules", Json::array({Json{{"protocol", "dns"}, {"outbound", "dns-out"}},
                                                      Json{{"ip_is_private", true}, {"outbound", "direct"}}})},
                               {"final", "proxy"}, {"auto_detect_interface", true}}},
                {"experimental", Json{{"clash_api", Json{{"external_controller", "127.0.0.1:9090"}}}}}};
}

// Finds the line that starts with the field and converts its kB figure: "VmRSS:   20480 kB" is cut
// after the name, trimmed and split at the blank, and 20480 / 1024 gives 20. The field is passed
// with its colon. The result is 0 when the file can't be opened, as on systems without /proc, or
// when the field is absent.
double statusMb(const char* field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toDouble() / 1024.0;
    return 0;
}
double rssMb() { return statusMb("VmRSS:"); }
double peakRssMb() { return statusMb("VmHWM:"); }

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int nodes = argc > 1 ? std::atoi(argv[1]) : 10;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    QString body, countryTag;
    {
        // The inner block frees the generated values at its end, before the first memory reading;
        // only the answer's text and one tag live on.
        const Json cfg = config(nodes);
        const Json bundle{{"schema", "bundle-1"},
                          {"profile", "auto"},
                          {"variants", Json::array({Json{{"id", "sb-primary"}, {"engine", "singbox"}, {"config", cfg}},
                                                    Json{{"id", "sb-reserve"}, {"engine", "singbox"}, {"config", cfg}}})}};
        body = jsonText(bundle);
        // Nodes start at index 2, so this takes one from the middle: with 10 nodes, index 2 + 5 =
        // 7, which is node 6. A tag in the middle keeps the selector step from finding its target
        // at the very start of the list.
        countryTag = QString::fromStdString(cfg["outbounds"][2 + nodes / 2]["tag"].get<std::string>());
    }
    // The peak from here on is the steps' own (the answer text itself stays).
    const double rssBefore = rssMb();
    // On Linux, writing 5 here resets the peak that VmHWM reports. QFile buffers the write, and it
    // reaches the kernel when clear is destroyed at the end of this statement. If the file can't
    // be opened, the peak also includes building the answer.
    if (QFile clear(QStringLiteral("/proc/self/clear_refs")); clear.open(QIODevice::WriteOnly)) clear.write("5");

    struct Step {
        const char* name;
        // Larger than any real time, so the first round always replaces it.
        double bestMs = 1e18;
    };
    // The names are matched to the lap() calls below by position alone. Both must have the same
    // number and order, since lap() uses its running index on this array without a check.
    Step steps[] = {{"parse"}, {"labels"}, {"account-patches"}, {"selector"}, {"proxy"}, {"control"}};
    // Only prepareRunConfig() is called on this runner, so no engine binary is needed at that
    // path.
    SingboxRunner runner(QStringLiteral("/nonexistent/sing-box"), Clock::system(), QStringLiteral("127.0.0.1:9090"));
    // Collects sizes from the results and is printed at the end, so the measured work has a
    // visible use and can't be dropped as dead code.
    qsizetype check = 0;
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer t;
        int i = 0;
        // Times one step and keeps the shortest time seen for it over the rounds. The index starts
        // at 0 in each round and moves on by one per call.
        auto lap = [&](auto&& f) {
            t.start();
            f();
            steps[i].bestMs = std::min(steps[i].bestMs, t.nsecsElapsed() / 1e6);
            ++i;
        };
        // Made anew in each round. The steps hand their results on through these variables: the
        // parse fills c, the account step builds the draft from c, and the later steps change that
        // same draft, so they can't be reordered or run alone.
        VpnBundle parsed;
        QString c;
        std::optional<configpatch::Draft> draft;
        const QString url = QStringLiteral("https://cp.cloudflare.com/generate_204?probe=1");
        // Both variants are parsed, but only the text of the first goes on to the following steps.
        lap([&] { parsed = parseSubscriptionResponse(body, VpnProfile::smart); c = parsed.variants.first().config; });
        lap([&] {
            const ConfigTransportLabels labels = configTransportLabels(c);
            check += labels.byTag.size() + labels.primary.value_or(QString()).size();
            check += describeConfigNodes(jsonmemo::peek(c), VpnEngineKind::singbox).nodeCount;
        });
        lap([&] {
            // The draft is built inside the timed step, so whatever its constructor costs counts
            // towards the account patches.
            draft.emplace(c);
            // Each edit comes in two forms, one for a decoded value and one for text, and edit()
            // is given both. Their arguments must stay the same, or the outcome would depend on
            // the form used.
            draft->edit([&](Json& root) { return editSingboxAccountConfig(root, false, url); },
                        [&](const QString& text) { return patchSingboxAccountConfig(text, false, url); });
        });
        lap([&] {
            draft->edit([&](Json& root) { return OutboundSelector::editSelectorDefault(root, countryTag); },
                        [&](const QString& text) { return OutboundSelector::patchSelectorDefault(text, countryTag); });
        });
        lap([&] {
            // Port 20808 is only written into the configuration; nothing here listens on it.
            draft->edit([](Json& root) { return editSingboxConfigForProxyMode(root, 20808); },
                        [](const QString& text) { return patchSingboxConfigForProxyMode(text, 20808); });
        });
        lap([&] {
            // A null value means there is no decoded form to pass on, and the text goes to the
            // runner instead. Both ways add the size of the prepared result to check.
            const std::shared_ptr<Json> value = draft->changedValue();
            check += value ? runner.prepareRunConfig(*value).size() : runner.prepareRunConfig(draft->text()).size();
        });
    }
    double total = 0;
    // The size is counted in UTF-8 bytes and decimal megabytes, not in the UTF-16 units that
    // QString holds.
    std::printf("nodes %d (answer %.1f MB)", nodes, body.toUtf8().size() / 1e6);
    for (const Step& s : steps) {
        std::printf("  %s %.2f", s.name, s.bestMs);
        // A sum of the best times, which may come from different rounds. If parse takes 10 and 12
        // ms and labels 5 and 3, the total is 13, although both rounds took 15.
        total += s.bestMs;
    }
    // Milliseconds times 1000 over the node count gives microseconds per node: 12 ms for 1000
    // nodes is 12. A per-node figure that stays level as NODES rises means linear growth. The peak
    // covers all rounds together, not the best one.
    std::printf("\ntotal_ms %.2f per_node_us %.2f rss_before_mb %.1f peak_rss_mb %.1f (check %lld)\n", total,
                total * 1000.0 / nodes, rssBefore, peakRssMb(), (long long)check);
    return 0;
}
