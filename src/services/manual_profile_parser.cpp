/*
 * Turns text entered by a user into a configuration text with an optional display name. The
 * synchronous path picks a parser by the leading characters: a JSON object is checked and passed
 * through, and a vless link is expanded into a full sing-box configuration. The asynchronous path
 * also accepts web addresses, downloads them, and reads the body as JSON or as a base64 list in
 * which the first line that parses wins. Input that cannot be used is reported as a
 * ProfileParseError carrying a short code.
 */
#include "services/manual_profile_parser.h"

#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include "net/http_client.h"
#include "utils/async.h"

#include "utils/json.h"
#include "utils/json_text.h"

// Written by _parseVless as the address of the "remote" DNS server in the configurations it
// builds.
const char* const ManualProfileParser::kRemoteDnsServer = "1.1.1.1";

ProfileParseError::ProfileParseError(const QString& code)
    : std::runtime_error(code.toStdString())
    , m_code(code)
{
}

namespace {

std::optional<QString> nameFromSingboxRoot(const Json& root)
{
    // The caller must already have checked that "outbounds" exists and is an array, as _parseJson
    // does.
    const Json& outbounds = root.at("outbounds");
    for (const Json& o : outbounds) {
        if (!o.is_object()) continue;
        const QString tag = jsonMemberText(o, "tag").value_or(QString());
        const QString type = jsonMemberText(o, "type").value_or(QString());
        // The tags of these built-in outbounds say nothing about the server, so they are passed
        // over. Group outbounds such as a selector are not, and their tag can become the name.
        if (!tag.isEmpty() && type != QLatin1String("direct") && type != QLatin1String("block")
            && type != QLatin1String("dns"))
            return tag;
    }
    // Runs only when the first pass found no usable tag. A direct outbound followed by an untagged
    // one with a "server" gives that server as the name.
    for (const Json& o : outbounds) {
        if (!o.is_object()) continue;
        const QString server = jsonMemberText(o, "server").value_or(QString());
        if (!server.isEmpty()) return server;
    }
    return std::nullopt;
}

// A query value, percent-decoded; nullopt when absent. An item without "=" counts as empty.
std::optional<QString> queryValue(const QUrlQuery& query, const char* key)
{
    const QString k = QString::fromLatin1(key);
    // queryItemValue returns an empty text for a missing key as well, so presence has to be tested
    // separately.
    if (!query.hasQueryItem(k)) return std::nullopt;
    return query.queryItemValue(k, QUrl::FullyDecoded);
}

// A query value that is present and not empty.
std::optional<QString> nonEmptyValue(const QUrlQuery& query, const char* key)
{
    auto v = queryValue(query, key);
    // An empty "sni=" is treated like a missing one, so the caller's default applies.
    if (v && v->isEmpty()) return std::nullopt;
    return v;
}

}

ParsedProfile ManualProfileParser::parse(const QString& input)
{
    const QString text = input.trimmed();
    if (text.isEmpty()) throw ProfileParseError(QStringLiteral("empty"));
    if (text.startsWith(QLatin1Char('{'))) return _parseJson(text);
    if (text.startsWith(QLatin1String("vless://"))) return _parseVless(text);
    // These schemes are recognised but not parsed; their own code tells them apart from unknown
    // text.
    for (const char* pending : {"vmess://", "trojan://", "hysteria2://", "ss://"}) {
        if (text.startsWith(QLatin1String(pending))) throw ProfileParseError(QStringLiteral("uri_format_pending"));
    }
    // parseAsync handles addresses before it calls parse. For a line inside a subscription this
    // throw means the line is skipped, so a subscription never leads to a further download.
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://")))
        throw ProfileParseError(QStringLiteral("subscription_needs_async"));
    throw ProfileParseError(QStringLiteral("unknown_format"));
}

ParsedProfile ManualProfileParser::_parseJson(const QString& text)
{
    const QString trimmed = text.trimmed();
    Json root;
    try {
        root = parseJson(trimmed);
    } catch (const Json::exception&) {
        throw ProfileParseError(QStringLiteral("invalid_json"));
    }
    // The order matters: contains and at are reached only once the root is known to be an object
    // with that member.
    if (!root.is_object() || !root.contains("outbounds") || !root.at("outbounds").is_array())
        throw ProfileParseError(QStringLiteral("invalid_json"));
    // The text is kept as entered apart from the trimming; the decoded value serves only for
    // checking and naming.
    return ParsedProfile{trimmed, nameFromSingboxRoot(root)};
}

ParsedProfile ManualProfileParser::_parseVless(const QString& link)
{
    const QUrl url(link.trimmed(), QUrl::TolerantMode);
    if (!url.isValid()) throw ProfileParseError(QStringLiteral("invalid_uri"));
    const QString uuid = url.userInfo(QUrl::FullyEncoded);
    const QString host = url.host(QUrl::FullyEncoded);
    // QUrl gives -1 when the link has no port, so such a link is refused below rather than given a
    // default.
    const int port = url.port();
    if (uuid.isEmpty() || host.isEmpty() || port <= 0) throw ProfileParseError(QStringLiteral("invalid_uri"));

    const QUrlQuery query(url);
    const QString type = nonEmptyValue(query, "type").value_or(QStringLiteral("tcp"));
    const QString security = nonEmptyValue(query, "security").value_or(QStringLiteral("none"));
    // The name falls back from "sni" to "peer" and then to the server's host.
    const QString sni = nonEmptyValue(query, "sni").value_or(nonEmptyValue(query, "peer").value_or(host));
    const auto flow = nonEmptyValue(query, "flow");
    const auto alpn = nonEmptyValue(query, "alpn");
    const QString fingerprint = nonEmptyValue(query, "fp").value_or(QStringLiteral("chrome"));
    const QString publicKey = queryValue(query, "pbk").value_or(QString());
    const QString shortId = queryValue(query, "sid").value_or(QString());
    // These values keep the difference between absent and empty: "path=" writes an empty path,
    // while a link without "path" writes no such member.
    const auto path = queryValue(query, "path");
    const auto hostHeader = queryValue(query, "host");
    const auto serviceName = queryValue(query, "serviceName");

    Json outbound = Json::object();
    outbound["type"] = "vless";
    // The DNS detour and the route's "final" refer to this tag, so the three must change together.
    outbound["tag"] = "proxy";
    outbound["server"] = toStd(host);
    outbound["server_port"] = port;
    outbound["uuid"] = toStd(uuid);
    if (flow) outbound["flow"] = toStd(*flow);
    outbound["packet_encoding"] = "xudp";
    // Any other value, including the default "none", leaves the outbound without a "tls" member.
    if (security == QLatin1String("reality") || security == QLatin1String("tls")) {
        Json tls = Json::object();
        tls["enabled"] = true;
        tls["server_name"] = toStd(sni);
        if (alpn) {
            Json list = Json::array();
            // "h2,http/1.1" becomes a list of two entries in the same order.
            for (const QString& a : alpn->split(QLatin1Char(','))) list.push_back(toStd(a));
            tls["alpn"] = std::move(list);
        }
        Json utls = Json::object();
        utls["enabled"] = true;
        utls["fingerprint"] = toStd(fingerprint);
        tls["utls"] = std::move(utls);
        // Reality settings live inside the tls object, so they have to be added before it is moved
        // into the outbound.
        if (security == QLatin1String("reality")) {
            Json reality = Json::object();
            reality["enabled"] = true;
            reality["public_key"] = toStd(publicKey);
            if (!shortId.isEmpty()) reality["short_id"] = toStd(shortId);
            tls["reality"] = std::move(reality);
        }
        outbound["tls"] = std::move(tls);
    }
    // Other types, including the default "tcp", get no "transport" member.
    if (type == QLatin1String("ws")) {
        Json transport = Json::object();
        transport["type"] = "ws";
        if (path) transport["path"] = toStd(*path);
        // An initializer list holding one key and value pair makes a JSON object here, not an
        // array.
        if (hostHeader) transport["headers"] = Json{{"Host", toStd(*hostHeader)}};
        outbound["transport"] = std::move(transport);
    } else if (type == QLatin1String("grpc")) {
        Json transport = Json::object();
        transport["type"] = "grpc";
        if (serviceName) transport["service_name"] = toStd(*serviceName);
        outbound["transport"] = std::move(transport);
    }

    Json direct = Json::object();
    direct["type"] = "direct";
    direct["tag"] = "direct";

    Json remote = Json::object();
    remote["tag"] = "remote";
    remote["type"] = "udp";
    remote["server"] = kRemoteDnsServer;
    // Queries to this server travel through the proxy outbound instead of going out directly.
    remote["detour"] = "proxy";
    Json local = Json::object();
    local["tag"] = "local";
    local["type"] = "local";
    Json dnsRule = Json::object();
    dnsRule["rule_set"] = nullptr;
    dnsRule["server"] = "remote";
    Json dns = Json::object();
    dns["servers"] = Json::array({std::move(remote), std::move(local)});
    dns["rules"] = Json::array({std::move(dnsRule)});
    dns["final"] = "remote";
    dns["strategy"] = "ipv4_only";

    Json tun = Json::object();
    tun["type"] = "tun";
    tun["tag"] = "tun-in";
    tun["address"] = Json::array({"172.19.0.1/30"});
    tun["mtu"] = 9000;
    tun["auto_route"] = true;
    tun["strict_route"] = true;
    tun["stack"] = "mixed";

    // DNS queries caught by the tun interface are answered by the "dns" section above instead of
    // being forwarded as ordinary traffic.
    Json hijack = Json::object();
    hijack["protocol"] = "dns";
    hijack["action"] = "hijack-dns";
    Json route = Json::object();
    // Since the tun takes over the system's routes, outgoing connections are bound to the real
    // network interface; otherwise the proxy's own connection could loop back into the tun.
    route["auto_detect_interface"] = true;
    route["final"] = "proxy";
    // Json::array keeps this a list even though it has a single element.
    route["rules"] = Json::array({std::move(hijack)});

    Json root = Json::object();
    Json log = Json::object();
    log["level"] = "info";
    log["timestamp"] = true;
    root["log"] = std::move(log);
    root["dns"] = std::move(dns);
    root["inbounds"] = Json::array({std::move(tun)});
    root["outbounds"] = Json::array({std::move(outbound), std::move(direct)});
    root["route"] = std::move(route);

    const QString fragment = url.fragment(QUrl::FullyDecoded);
    // The name is the decoded part after "#", or else the host. This host is in display form,
    // unlike the encoded one written to "server".
    return ParsedProfile{jsonText(root), fragment.isEmpty() ? url.host() : fragment};
}

namespace {

// Applied to sending and receiving separately, 12 seconds each.
constexpr int kSubscriptionTimeoutMs = 12000;

// Standard or URL-safe base64, with or without padding; nullopt when it is neither.
std::optional<QByteArray> decodeBase64(const QByteArray& compact)
{
    for (auto alphabet : {QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding}) {
        // The strict flag is what makes the second attempt work: without it, characters outside
        // the standard alphabet such as "-" and "_" would be skipped, and damaged bytes would be
        // returned as a success.
        auto result = QByteArray::fromBase64Encoding(compact, alphabet | QByteArray::AbortOnBase64DecodingErrors);
        if (result) return *result;
    }
    return std::nullopt;
}

std::optional<ParsedProfile> firstParsedLine(const QString& body)
{
    QString compact;
    for (QChar c : body) {
        // Base64 bodies are often wrapped into lines, and the strict decoding would reject the
        // line breaks.
        if (!c.isSpace()) compact.append(c);
    }
    const auto bytes = decodeBase64(compact.toUtf8());
    if (!bytes) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(*bytes);
    // Bytes that are not valid UTF-8 cannot be a list of links, even if the base64 itself was well
    // formed.
    if (utf8.hasError()) return std::nullopt;
    const auto tryLine = [](const QString& raw) -> std::optional<ParsedProfile> {
        const QString trimmed = raw.trimmed();
        if (trimmed.isEmpty()) return std::nullopt;
        try {
            return ManualProfileParser::parse(trimmed);
        } catch (const ProfileParseError&) {
            return std::nullopt;
        }
    };
    QString lines = text;
    // A "\r\n" pair becomes two line feeds, and the empty part between them is dropped by the
    // split.
    lines.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString& raw : lines.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (auto parsed = tryLine(raw)) return parsed;
    }
    return std::nullopt;
}

}

// The input is taken by value so that the coroutine owns it across its suspensions.
QCoro::Task<ParsedProfile> ManualProfileParser::parseAsync(QString input)
{
    const QString text = input.trimmed();
    if (text.isEmpty()) {
        co_await nextTurn();
        throw ProfileParseError(QStringLiteral("empty"));
    }
    if (text.startsWith(QLatin1String("http://")) || text.startsWith(QLatin1String("https://"))) {
        HttpClient client;
        // The client is passed by reference and lives in this coroutine, so the inner task must be
        // awaited here; handing it out unawaited would leave it with a dangling reference.
        co_return co_await _parseSubscription(text, client);
    }
    co_await nextTurn();
    co_return parse(text);
}

QCoro::Task<ParsedProfile> ManualProfileParser::_parseSubscription(QString address, HttpClient& client)
{
    HttpRequest request;
    request.method = "GET";
    request.path = address;
    request.responseType = ResponseType::bytes;
    request.sendTimeoutMs = kSubscriptionTimeoutMs;
    request.receiveTimeoutMs = kSubscriptionTimeoutMs;
    request.validateStatus = statusBelow(500);

    HttpResponse response;
    bool fetched = false;
    try {
        response = co_await client.send(std::move(request));
        // A status of 400 or more, such as 404, ends in the same "sub_fetch_failed" as an
        // HttpError.
        fetched = response.status < 400;
    } catch (const HttpError&) {
        fetched = false;
    }
    if (!fetched) throw ProfileParseError(QStringLiteral("sub_fetch_failed"));

    const QString body = response.text().trimmed();
    if (body.isEmpty()) throw ProfileParseError(QStringLiteral("sub_invalid_response"));
    if (body.startsWith(QLatin1Char('{'))) {
        // A body starting with "{" is settled as JSON, since that character is in neither base64
        // alphabet. If it is broken, "invalid_json" goes to the caller and no other form is tried.
        ParsedProfile parsed = _parseJson(body);
        // The subscription's host serves as the name when no outbound gave one. Links need no such
        // step, because _parseVless already falls back to the server's host.
        if (!parsed.name || parsed.name->isEmpty()) parsed.name = QUrl(address).host();
        co_return parsed;
    }
    std::optional<ParsedProfile> parsed;
    try {
        parsed = firstParsedLine(body);
    } catch (...) {
        // Whatever goes wrong while reading the list counts as finding no usable line, so the
        // caller gets the single code below.
        parsed.reset();
    }
    if (!parsed) throw ProfileParseError(QStringLiteral("sub_invalid_response"));
    co_return *parsed;
}
