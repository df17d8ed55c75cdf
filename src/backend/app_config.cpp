#include "backend/app_config.h"

#include <QDebug>
#include <cmath>

#include "backend/backend_host.h"
#include "core/dev_override.h"
#include "core/json_text.h"

namespace {
struct Rejected : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member that must be a number: its truncated value, none when absent or null.
std::optional<qint64> intMember(const Json& obj, const char* key)
{
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw Rejected(std::string("\"") + key + "\" is not a number");
    if (it->is_number_integer()) return it->get<qint64>();
    return qint64(std::trunc(it->get<double>()));
}

bool privateOrLocalHost(const QString& host)
{
    if (host.isEmpty() || host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) ||
        host.startsWith(QLatin1String("10.")) || host.startsWith(QLatin1String("192.168.")))
        return true;
    if (host.startsWith(QLatin1String("172."))) {
        const QStringList parts = host.split(QLatin1Char('.'));
        bool ok = false;
        const int second = parts.size() >= 2 ? parts.at(1).toInt(&ok) : 0;
        if (ok && second >= 16 && second <= 31) return true;
    }
    return false;
}

// A development build pointed at the local backend takes that backend's own base.
bool isDevBackendBase(QString base)
{
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return DevOverride::backendBases().contains(base, Qt::CaseInsensitive);
}

QList<SubHost> hostEntries(const Json& doc, const char* key, bool getOnly)
{
    QList<SubHost> out;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return out;
    for (const Json& e : *it) {
        if (!e.is_object()) continue;
        const auto base = jsonMemberText(e, "base");
        if (!base || base->isEmpty()) continue;
        const QUrl url(*base, QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QLatin1String("https")) continue;
        if (privateOrLocalHost(url.host().toLower()) && !isDevBackendBase(*base)) continue;
        SubHost h;
        h.base = *base;
        h.priority = intMember(e, "priority").value_or(0);
        h.region = jsonMemberText(e, "region");
        h.getOnly = getOnly;
        out.append(h);
    }
    std::stable_sort(out.begin(), out.end(), [](const SubHost& a, const SubHost& b) { return a.priority > b.priority; });
    return out;
}

QList<QUrl> urlList(const Json& obj, const char* key, const char* scheme)
{
    QList<QUrl> out;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_array()) return out;
    for (const Json& e : *it) {
        const QUrl url(jsonTextForm(e), QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String(scheme)) out.append(url);
    }
    return out;
}

std::optional<QUrl> singleUrl(const Json& obj, const char* key, const char* scheme)
{
    const auto text = jsonMemberText(obj, key);
    if (!text || text->isEmpty()) return std::nullopt;
    const QUrl url(*text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String(scheme)) return std::nullopt;
    return url;
}

Json hostsJson(const QList<SubHost>& hosts)
{
    Json arr = Json::array();
    for (const SubHost& h : hosts) {
        Json o = Json::object();
        o["base"] = h.base.toStdString();
        o["priority"] = h.priority;
        if (h.region) o["region"] = h.region->toStdString();
        arr.push_back(std::move(o));
    }
    return arr;
}

Json urlsJson(const QList<QUrl>& urls)
{
    Json arr = Json::array();
    for (const QUrl& u : urls) arr.push_back(u.toString().toStdString());
    return arr;
}
}

Json RealHealth::toJson() const
{
    Json o = Json::object();
    o["probe_url"] = probeUrls.value(0).toString().toStdString();
    o["probe_urls"] = urlsJson(probeUrls);
    if (!probeUrlsInsecure.isEmpty()) {
        o["probe_url_insecure"] = probeUrlsInsecure.first().toString().toStdString();
        o["probe_urls_insecure"] = urlsJson(probeUrlsInsecure);
    }
    o["min_bytes"] = minBytes;
    o["body_contains"] = bodyContains.toStdString();
    o["timeout_sec"] = timeoutSec;
    return o;
}

QUrl AppConfig::fallbackProbe()
{
    const QString dev = DevOverride::traceUrl();
    if (!dev.isEmpty()) return QUrl(dev);
    return QUrl(QStringLiteral("https://www.cloudflare.com/cdn-cgi/trace"));
}

QList<QUrl> AppConfig::builtInAnchors()
{
    QList<QUrl> out;
    const QStringList bases = BackendHost::builtInBases();
    for (int i = 0; i < std::min<int>(3, int(bases.size())); ++i) out.append(QUrl(bases.at(i) + QStringLiteral("/api/app-config")));
    return out;
}

const AppConfig& AppConfig::hardcodedFallback()
{
    static const AppConfig fallback = []() {
        AppConfig c;
        const QStringList bases = BackendHost::builtInBases();
        const qint64 priorities[] = {10, 8, 6, 5};
        for (int i = 0; i < std::min<int>(4, int(bases.size())); ++i)
            c.subHosts.append(SubHost{bases.at(i), priorities[i], QStringLiteral("ru"), false});
        c.failoverProbe = fallbackProbe();
        return c;
    }();
    return fallback;
}

std::optional<AppConfig> AppConfig::parse(const Json& doc)
{
    if (!doc.is_object()) return std::nullopt;
    try {
        AppConfig c;
        c.subHosts = hostEntries(doc, "sub_hosts", false);
        if (c.subHosts.isEmpty()) return std::nullopt;
        c.subGetHosts = hostEntries(doc, "sub_get_hosts", true);
        c.discoveryAnchors = urlList(doc, "discovery_anchors", "https");
        const Json failover = doc.contains("failover") && doc["failover"].is_object() ? doc["failover"] : Json::object();
        c.failoverProbe = fallbackProbe();
        if (const auto probe = jsonMemberText(failover, "probe"); probe && !probe->isEmpty()) {
            const QUrl url(*probe, QUrl::StrictMode);
            if (url.isValid()) c.failoverProbe = url;
        }
        if (auto it = doc.find("engine_order"); it != doc.end() && it->is_array()) {
            for (const Json& e : *it) {
                if (!e.is_string()) continue;
                const QString name = jsonTextForm(e).trimmed().toLower();
                if (!name.isEmpty()) c.engineOrder << name;
            }
        }
        if (auto it = doc.find("real_health"); it != doc.end() && it->is_object()) {
            RealHealth h;
            h.probeUrls = urlList(*it, "probe_urls", "https");
            if (h.probeUrls.isEmpty())
                if (auto u = singleUrl(*it, "probe_url", "https")) h.probeUrls.append(*u);
            h.probeUrlsInsecure = urlList(*it, "probe_urls_insecure", "http");
            if (h.probeUrlsInsecure.isEmpty())
                if (auto u = singleUrl(*it, "probe_url_insecure", "http")) h.probeUrlsInsecure.append(*u);
            h.minBytes = intMember(*it, "min_bytes").value_or(512);
            h.bodyContains = jsonMemberText(*it, "body_contains").value_or(QString());
            h.timeoutSec = intMember(*it, "timeout_sec").value_or(5);
            if (!h.probeUrls.isEmpty()) c.realHealth = h;
        }
        c.version = intMember(doc, "v").value_or(0);
        c.ttlSeconds = intMember(doc, "ttl").value_or(3600);
        c.failoverTimeoutMs = intMember(failover, "timeout_ms").value_or(8000);
        c.failoverThreshold = intMember(failover, "threshold").value_or(3);
        c.failoverOrder = jsonMemberText(failover, "order").value_or(QStringLiteral("priority"));
        c.minSupportedApp = jsonMemberText(doc, "min_supported_app");
        if (auto it = doc.find("pay"); it != doc.end() && it->is_object()) c.paySection = *it;
        if (auto it = doc.find("update"); it != doc.end() && it->is_object()) c.updateSection = *it;
        return c;
    } catch (const std::exception& e) {
        qDebug().noquote() << "AppConfigService parse failed: " + QString::fromUtf8(e.what());
        return std::nullopt;
    }
}

QList<SubHost> AppConfig::mergedSubHosts() const
{
    if (subGetHosts.isEmpty()) return subHosts;
    QList<SubHost> all = subHosts + subGetHosts;
    std::stable_sort(all.begin(), all.end(), [](const SubHost& a, const SubHost& b) { return a.priority > b.priority; });
    return all;
}

bool AppConfig::engineAllowed(const QString& engine) const
{
    return engineOrder.isEmpty() || engineOrder.contains(engine.toLower());
}

QString AppConfig::engineAllowedHeader() const
{
    return engineOrder.isEmpty() ? QStringLiteral("singbox,xray") : engineOrder.join(QLatin1Char(','));
}

UpdateGate AppConfig::updateGate() const
{
    if (!updateSection) return UpdateGate::parse(Json());
    auto it = updateSection->find("desktop");
    return UpdateGate::parse(it == updateSection->end() ? Json() : *it);
}

std::optional<PayManifest> AppConfig::pay() const
{
    if (!paySection) return std::nullopt;
    auto it = paySection->find("in_app_windows");
    if (it != paySection->end() && it->is_boolean() && !it->get<bool>()) return std::nullopt;
    return PayManifest::parse(*paySection);
}

Json AppConfig::toJson() const
{
    Json o = Json::object();
    o["v"] = version;
    o["ttl"] = ttlSeconds;
    o["sub_hosts"] = hostsJson(subHosts);
    if (!subGetHosts.isEmpty()) o["sub_get_hosts"] = hostsJson(subGetHosts);
    o["discovery_anchors"] = urlsJson(discoveryAnchors);
    o["failover"] = Json{{"probe", failoverProbe.toString().toStdString()},
                         {"timeout_ms", failoverTimeoutMs},
                         {"threshold", failoverThreshold},
                         {"order", failoverOrder.toStdString()}};
    if (minSupportedApp) o["min_supported_app"] = minSupportedApp->toStdString();
    if (realHealth) o["real_health"] = realHealth->toJson();
    if (!engineOrder.isEmpty()) {
        Json arr = Json::array();
        for (const QString& e : engineOrder) arr.push_back(e.toStdString());
        o["engine_order"] = arr;
    }
    if (paySection) o["pay"] = *paySection;
    if (updateSection) o["update"] = *updateSection;
    return o;
}
