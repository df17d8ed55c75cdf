#pragma once
// The engine's control API as the connection manager's parts use it, on loopback: the
// outbounds with their delay histories, the selector "proxy" that a PUT moves, and the
// group delay test. While `down`, every request is answered 503.
#include "core/json.h"
#include "loopback_http.h"

class FakeControlApi {
public:
    explicit FakeControlApi(Clock& clock) : http(clock, [this](const LoopbackHttp::Request& r) { return answer(r); }) {}

    // The selector "proxy" with its choice and members.
    void setSelector(const QString& now, const QStringList& all)
    {
        Json members = Json::array();
        for (const QString& tag : all) members.push_back(toStd(tag));
        proxies["proxy"] = Json{{"type", "Selector"}, {"name", "proxy"}, {"now", toStd(now)}, {"all", members}};
    }
    // An outbound with the given last delay (none: no history).
    void setOutbound(const QString& tag, std::optional<int> delay)
    {
        Json history = Json::array();
        if (delay) history.push_back(Json{{"time", "2026-12-14T09:00:00Z"}, {"delay", *delay}});
        proxies[toStd(tag)] = Json{{"type", "VLESS"}, {"name", toStd(tag)}, {"history", history}};
    }
    QString now() const { return proxies.contains("proxy") ? toQString(proxies["proxy"].value("now", std::string())) : QString(); }
    int count(const QString& path) const
    {
        int n = 0;
        for (const LoopbackHttp::Request& r : http.requests) n += r.path == path ? 1 : 0;
        return n;
    }

    Json proxies = Json::object();
    bool down = false;
    bool refuseSelect = false;
    QStringList selected;
    int delayTests = 0;
    LoopbackHttp http;

private:
    LoopbackHttp::Reply answer(const LoopbackHttp::Request& r)
    {
        using Method = QHttpServerRequest::Method;
        if (down) return {503, "text/plain", "down"};
        if (r.path == QLatin1String("/proxies") && r.method == Method::Get) return LoopbackHttp::Reply::json(Json{{"proxies", proxies}});
        if (r.path == QLatin1String("/proxies/proxy") && r.method == Method::Get) {
            if (!proxies.contains("proxy")) return {404, "text/plain", {}};
            return LoopbackHttp::Reply::json(proxies["proxy"]);
        }
        if (r.path == QLatin1String("/proxies/proxy") && r.method == Method::Put) {
            const Json body = parseJson(r.body);
            const std::string name = body.value("name", std::string());
            bool member = false;
            if (proxies.contains("proxy"))
                for (const Json& tag : proxies["proxy"]["all"]) member = member || tag == name;
            if (refuseSelect || !member) return LoopbackHttp::Reply::json(Json{{"message", "no such outbound"}}, 400);
            proxies["proxy"]["now"] = name;
            selected << toQString(name);
            return {204, "text/plain", {}};
        }
        if (r.path == QLatin1String("/group/proxy/delay")) {
            ++delayTests;
            return LoopbackHttp::Reply::json(Json::object());
        }
        return {404, "text/plain", {}};
    }
};
