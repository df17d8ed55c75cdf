// The subscription fetch of the local backend (see routes_subscription.h).
#include "routes_subscription.h"

#include <QDateTime>
#include <QEvent>
#include <stdexcept>

#include "dev_accounts.h"
#include "dev_devices.h"

namespace {

const QString kPrefix = QStringLiteral("/sub/u/");
const QString kSuffix = QStringLiteral("/singbox");
const char* const kScriptProperty = "subscriptionScript";
const char* const kScriptedUuid = "5d0c7e0a-9f3b-4c2e-8a61-2b7d9e4f1c30";

QString textOf(const Json& obj, const char* key, const QString& fallback = {}) { return jsonString(obj, key, fallback); }

Json fakeEngineSection(const QString& behaviour, const Json& scenario)
{
    Json fake = Json::object();
    if (behaviour == QLatin1String("works")) fake["dialFrom"] = "127.0.0.2";
    else if (behaviour == QLatin1String("no_capture")) fake["dialFrom"] = "127.0.0.1";
    else if (behaviour == QLatin1String("fail_start")) fake["requireEnv"] = Json::array({"ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"});
    else if (behaviour == QLatin1String("needs_admin")) fake["failAtStart"] = "accessDenied";
    else if (behaviour == QLatin1String("adapter_busy")) fake["failAtStart"] = "adapterBusy";
    else throw std::runtime_error(("devbackend: unknown variant behaviour " + behaviour).toStdString());
    if (scenario.is_object())
        for (auto it = scenario.begin(); it != scenario.end(); ++it) fake[it.key()] = it.value();
    return fake;
}

Json nodeOutbound(const QString& tag, const QString& uuid)
{
    // The tag "de-1" gives "de-1.edge.trevalune.test", used both as the server and as the TLS
    // server name.
    const std::string host = toStd(tag) + ".edge.trevalune.test";
    return Json{{"type", "vless"},
                {"tag", toStd(tag)},
                {"server", host},
                {"server_port", 443},
                {"uuid", toStd(uuid)},
                {"flow", "xtls-rprx-vision"},
                {"tls", Json{{"enabled", true}, {"server_name", host}, {"utls", Json{{"enabled", true}, {"fingerprint", "chrome"}}}}}};
}

Json singboxConfigFor(const QString& behaviour, const QStringList& nodeTags, const QString& defaultNode,
                      const Json& scenario, const QString& uuid)
{
    Json members = Json::array();
    for (const QString& t : nodeTags) members.push_back(toStd(t));
    // The selector's default must be one of its members, so an unknown or empty choice falls back
    // to the first node. With no nodes value(0) gives an empty string; devSingboxConfig avoids
    // that by putting in one node.
    const QString chosen = nodeTags.contains(defaultNode) ? defaultNode : nodeTags.value(0);
    Json outbounds = Json::array({Json{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", members}, {"default", toStd(chosen)}}});
    for (const QString& t : nodeTags) outbounds.push_back(nodeOutbound(t, uuid));
    outbounds.push_back(Json{{"type", "direct"}, {"tag", "direct"}});
    // Goes with the requireEnv member that fakeEngineSection writes for the same behaviour.
    if (behaviour == QLatin1String("fail_start")) outbounds.push_back(Json{{"type", "dns"}, {"tag", "dns-out"}});
    return Json{{"log", Json{{"level", "info"}, {"timestamp", true}}},
                {"inbounds", Json::array({Json{{"type", "tun"},
                                               {"tag", "tun-in"},
                                               {"interface_name", "trevalune-tun"},
                                               {"address", Json::array({"172.19.0.1/30"})},
                                               {"auto_route", true},
                                               {"strict_route", true},
                                               {"stack", "system"}}})},
                {"outbounds", outbounds},
                {"route", Json{{"final", "proxy"}, {"auto_detect_interface", true}}},
                {"experimental", Json{{"clash_api", Json{{"external_controller", "127.0.0.1:9090"}}}}},
                {"trevalune_fake_engine", fakeEngineSection(behaviour, scenario)}};
}

// Builds one bundle variant from a script entry, filling in what the entry leaves out. The index
// serves for the default names only: the entry at index 1 becomes "variant-2" with the node
// "node-2".
Json variantFromScript(const Json& entry, int index, const QString& mode, const QString& selected, const QString& uuid)
{
    if (!entry.is_object()) throw std::runtime_error("devbackend: a scripted variant must be an object");
    const QString id = textOf(entry, "id", QStringLiteral("variant-%1").arg(index + 1));
    const QString engine = textOf(entry, "engine", QStringLiteral("singbox"));
    const QString behaviour = textOf(entry, "behaviour", QStringLiteral("works"));
    Json config;
    // A raw configuration is passed on untouched. The behaviour, port and scenario are then not
    // looked at, so an unknown behaviour beside it does not throw.
    if (auto raw = entry.find("config"); raw != entry.end()) {
        config = *raw;
    } else if (engine == QLatin1String("xray") || engine == QLatin1String("xray-core")) {
        // A port that is not an integer, such as "1080" in quotes, counts as missing.
        const int port = entry.contains("port") && entry["port"].is_number_integer() ? entry["port"].get<int>() : 10808;
        config = devXrayConfig(behaviour, port);
    } else {
        const Json scenario = entry.contains("scenario") ? entry["scenario"] : Json::object();
        QStringList nodes{QStringLiteral("node-%1").arg(index + 1)};
        // This mode has several nodes to choose from, so the selected query value can take effect;
        // elsewhere the single node is the default whatever was selected.
        if (mode == QLatin1String("countries"))
            nodes = QStringList{QStringLiteral("de-1"), QStringLiteral("nl-1"), QStringLiteral("fi-1")};
        config = singboxConfigFor(behaviour, nodes, selected, scenario, uuid);
    }
    return Json{{"id", toStd(id)}, {"engine", toStd(engine)}, {"config", config}};
}

Json defaultVariantSpecs()
{
    return Json::array({Json{{"id", "sb-primary"}, {"engine", "singbox"}, {"behaviour", "works"}},
                        Json{{"id", "sb-reserve"}, {"engine", "singbox"}, {"behaviour", "works"}}});
}

Json bundleDocument(const Json& entries, const QString& profile, const QString& mode, const QString& selected,
                    const QString& uuid)
{
    // A scripted "variants" of another type throws here, while an empty list is accepted and gives
    // a bundle without variants.
    if (!entries.is_array()) throw std::runtime_error("devbackend: \"variants\" must be a list");
    Json variants = Json::array();
    int index = 0;
    for (const Json& entry : entries) variants.push_back(variantFromScript(entry, index++, mode, selected, uuid));
    return Json{{"schema", "bundle-1"}, {"profile", toStd(profile)}, {"variants", variants}};
}

void applyHeaders(DevReply& reply, const Json& headers)
{
    if (!headers.is_object()) return;
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        const QByteArray name = QByteArray::fromStdString(it.key());
        // Values that are not strings are written as JSON text, so 3600 becomes "3600". Only an
        // empty string comes out empty and removes the header; null becomes the text "null".
        const QString value = it->is_string() ? toQString(it->get<std::string>()) : toQString(it->dump());
        if (value.isEmpty()) reply.headers.remove(name);
        else reply.headers.set(name, value.toUtf8());
    }
}

// Builds the reply for one script entry. The first form present wins: a text body, a JSON body,
// then variants. A status other than 200 with none of them gets a small error body, while 200 gets
// the default variants.
DevReply scriptedAnswer(const Json& answer, const QString& mode, const QString& selected, const QString& uuid)
{
    if (!answer.is_object()) throw std::runtime_error("devbackend: a scripted answer must be an object");
    const int status = answer.contains("status") && answer["status"].is_number_integer() ? answer["status"].get<int>() : 200;
    // The served mode decides the bundle's profile, so the headers come first.
    DevReply headersOnly;
    if (status == 200) headersOnly.headers.set("X-Served-Mode", mode.toUtf8());
    if (answer.contains("headers")) applyHeaders(headersOnly, answer["headers"]);
    // A script can say that another mode was served than the one asked for: with X-Served-Mode
    // "auto" for a "countries" request the profile becomes "auto", unless the script names its
    // own, while the nodes are still built for "countries".
    const QString served = headersOnly.headers.value("X-Served-Mode", mode);

    DevReply reply;
    if (auto body = answer.find("body"); body != answer.end() && body->is_string()) {
        reply = DevReply::text(toQString(body->get<std::string>()), status);
    } else if (auto json = answer.find("json"); json != answer.end()) {
        reply = DevReply::json(*json, status);
    } else if (status == 200 || answer.contains("variants")) {
        const Json entries = answer.contains("variants") ? answer["variants"] : defaultVariantSpecs();
        reply = DevReply::json(bundleDocument(entries, textOf(answer, "profile", served), mode, selected, uuid), status);
    } else {
        reply = DevReply::json(Json{{"error", "scripted"}}, status);
    }
    // Copied at the end because each branch above assigns a whole new reply, which would lose
    // headers set earlier.
    for (const auto& h : headersOnly.headers.entries()) reply.headers.set(h.first, h.second);
    return reply;
}

// The script decoded when it is set, and once per text: a large scripted answer is then
// decoded neither at every fetch nor during one, where it would hold up a client in the
// same process.
class ScriptMemo final : public QObject {
public:
    // The backend is the parent, so it deletes the memo and the reference to it stays valid for as
    // long as the memo can use it. The filter sees property changes from here on; a script set
    // earlier is decoded by the first fetch.
    explicit ScriptMemo(DevBackend& backend) : QObject(&backend), m_backend(backend) { backend.installEventFilter(this); }

    // The decoded script; throws as parseJson does.
    const Json& of(const QString& text)
    {
        // Strings sharing one buffer are equal without comparing them, which spares a walk over a
        // large script at each fetch. The returned reference shows this script only until another
        // text is decoded or the property is cleared.
        if (!m_text.isSharedWith(text) && m_text != text) {
            // Decoded before the text is stored: if parseJson throws, the old text and the old
            // value still belong together, and the next call with the bad text tries again and
            // throws again.
            m_value = parseJson(text);
            m_text = text;
        }
        return m_value;
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // setProperty sends this event after storing the value, so the property read below already
        // gives the new text. The event type is tested first because the cast depends on it.
        if (watched == &m_backend && event->type() == QEvent::DynamicPropertyChange
            && static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kScriptProperty) {
            const QString text = m_backend.property(kScriptProperty).toString();
            // An exception must not travel through Qt's event delivery into the code that set the
            // property.
            try {
                if (!text.isEmpty()) of(text);
            } catch (const std::exception&) {
                // Not JSON: the fetch that reads it fails as it did.
            }
            // An emptied property ends the script, so the decoded value, which may be large, is
            // released as well.
            if (text.isEmpty()) {
                m_text.clear();
                m_value = Json();
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    DevBackend& m_backend;
    QString m_text;
    Json m_value;
};

// Tells of the expiry through headers alone, with status 200 and an empty body. The route calls it
// for an account whose status is "expired".
DevReply expiredAnswer(const DevAccounts::Account& account)
{
    DevReply reply = DevReply::text(QString(), 200);
    QDateTime expires = QDateTime::fromString(account.subscriptionExpires, Qt::ISODate);
    // The status has already decided that the account is expired, so a date that is unreadable or
    // still to come is replaced by yesterday; otherwise the headers would contradict each other.
    if (!expires.isValid() || expires > QDateTime::currentDateTimeUtc()) expires = QDateTime::currentDateTimeUtc().addDays(-1);
    // Header values are not a place for raw Cyrillic text, so the UTF-8 bytes travel as base64
    // behind a prefix that marks them.
    const auto b64 = [](const QString& s) { return QByteArray("base64:") + s.toUtf8().toBase64(); };
    reply.headers.set("X-Subscription-Expired", "true");
    reply.headers.set("Subscription-Userinfo", QStringLiteral("upload=0; download=0; total=0; expire=%1")
                                                   .arg(expires.toSecsSinceEpoch()).toUtf8());
    reply.headers.set("Sub-Info-Text", b64(QStringLiteral("Подписка закончилась. Продлите её, чтобы снова подключаться.")));
    reply.headers.set("Sub-Info-Button-Text", b64(QStringLiteral("Продлить")));
    reply.headers.set("Sub-Info-Button-Link", "https://trevalune.test/pay");
    reply.headers.set("Profile-Web-Page-Url", "https://trevalune.test/account");
    return reply;
}

}

// The inverse of the cut in the route: the id "abc" gives "/sub/u/abc/singbox".
QString devSubscriptionPath(const QString& vpnUserId) { return kPrefix + vpnUserId + kSuffix; }

Json devSingboxConfig(const QString& behaviour, const QStringList& nodeTags, const QString& defaultNode, const Json& scenario)
{
    // An empty node list is replaced by "node-1", so the selector has at least one member. No
    // account is involved here, so the outbounds carry the fixed scripted id.
    return singboxConfigFor(behaviour, nodeTags.isEmpty() ? QStringList{QStringLiteral("node-1")} : nodeTags, defaultNode,
                            scenario, QString::fromLatin1(kScriptedUuid));
}

Json devXrayConfig(const QString& behaviour, int socksPort)
{
    Json proxy{{"tag", "proxy"}, {"protocol", "freedom"}, {"settings", Json::object()}};
    if (behaviour == QLatin1String("works")) proxy["sendThrough"] = "127.0.0.2";
    else if (behaviour == QLatin1String("fail_start")) proxy["protocol"] = "trevalune-unknown";
    else if (behaviour != QLatin1String("no_capture"))
        throw std::runtime_error(("devbackend: unknown xray behaviour " + behaviour).toStdString());
    return Json{{"log", Json{{"loglevel", "warning"}}},
                {"inbounds", Json::array({Json{{"tag", "socks-in"},
                                               {"protocol", "socks"},
                                               {"listen", "127.0.0.1"},
                                               {"port", socksPort},
                                               {"settings", Json{{"auth", "noauth"}, {"udp", true}}}}})},
                {"outbounds", Json::array({proxy, Json{{"tag", "direct"}, {"protocol", "freedom"}, {"settings", Json::object()}}})}};
}

void serveNodes(DevBackend& backend, int nodes)
{
    QStringList tags;
    for (int k = 1; k <= nodes; ++k) tags << QStringLiteral("node-%1").arg(k);
    // With a count of 0 or less the tags stay empty and devSingboxConfig puts in "node-1", so the
    // bundle still has one node. Both variants share this configuration.
    const Json config = devSingboxConfig(QStringLiteral("works"), tags);
    const Json variants = Json::array({Json{{"id", "sb-primary"}, {"engine", "singbox"}, {"config", config}},
                                       Json{{"id", "sb-reserve"}, {"engine", "singbox"}, {"config", config}}});
    const Json bundle{{"schema", "bundle-1"}, {"profile", "auto"}, {"variants", variants}};
    // The bundle is stored as text under "body", so a fetch takes the first branch of
    // scriptedAnswer and builds no variants. The "*" entry covers every mode, and setting the
    // property replaces any earlier script.
    backend.setProperty(kScriptProperty, jsonText(Json{{"*", Json{{"body", bundle.dump()}}}}));
}

void addSubscriptionRoutes(DevBackend& backend)
{
    DevBackend* b = &backend;
    ScriptMemo* scripts = new ScriptMemo(backend);
    backend.addRoute("GET", kPrefix + QLatin1Char('*'), [b, scripts](const DevRequest& r) {
        if (!r.path.endsWith(kSuffix)) return DevReply::json(Json{{"error", "not_found"}}, 404);
        // What is left between prefix and suffix: "/sub/u/abc/singbox" has 18 characters, and 18 -
        // 7 - 8 = 3 of them are the id.
        const QString uuid = r.path.mid(kPrefix.size(), r.path.size() - kPrefix.size() - kSuffix.size());
        const QString mode = r.query.queryItemValue(QStringLiteral("mode"), QUrl::FullyDecoded);
        // The wildcard may cover several segments, so an id with a slash in it is refused as an
        // unknown page.
        if (uuid.isEmpty() || uuid.contains(QLatin1Char('/'))) return DevReply::json(Json{{"error", "not_found"}}, 404);
        if (mode.isEmpty()) return DevReply::json(Json{{"error", "mode_required"}}, 400);
        // Asked before the script, so a scripted answer does not hide a refused device.
        if (auto refused = DevDevices::of(*b).refusal(r, QDateTime::currentSecsSinceEpoch())) return *refused;
        const QString selected = r.query.queryItemValue(QStringLiteral("selected"), QUrl::FullyDecoded);

        const QString scriptText = b->property(kScriptProperty).toString();
        if (!scriptText.isEmpty()) {
            const Json& script = scripts->of(scriptText);
            // The entry for the exact mode goes before "*". The user id is not looked up on this
            // way, so scripted answers also serve ids that no account has; without a fitting entry
            // the fetch goes on to the accounts.
            if (script.contains(toStd(mode))) return scriptedAnswer(script[toStd(mode)], mode, selected, uuid);
            if (script.contains("*")) return scriptedAnswer(script["*"], mode, selected, uuid);
        }

        DevAccounts& accounts = DevAccounts::of(*b);
        // Points into the account list, so the list must not change before the reply is built.
        const DevAccounts::Account* account = nullptr;
        for (const auto& a : std::as_const(accounts.accounts))
            if (!a.xrayUuid.isEmpty() && a.xrayUuid == uuid) account = &a;
        if (!account) return DevReply::json(Json{{"error", "not_found"}}, 404);
        // A flag of the whole backend, not of one account. It is tested before the expiry, so a
        // revoked device gets 403 even when the account has expired too.
        if (accounts.deviceRevoked) {
            Json body{{"error", "device_revoked"}};
            if (!accounts.deviceRevokedMessage.isEmpty()) body["message"] = toStd(accounts.deviceRevokedMessage);
            return DevReply::json(body, 403);
        }
        if (account->subscriptionStatus == QLatin1String("expired")) return expiredAnswer(*account);

        DevReply reply = DevReply::json(bundleDocument(defaultVariantSpecs(), mode, mode, selected, uuid));
        reply.headers.set("X-Served-Mode", mode.toUtf8());
        return reply;
    });
}
