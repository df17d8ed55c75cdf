#include "engines/clash_api.h"

#include <QUrl>

#include <stdexcept>

#include "core/async.h"

namespace {
QString textOf(const Json& value)
{
    if (value.is_null()) return {};
    if (value.is_string()) return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

QString memberText(const Json& object, const char* key)
{
    auto it = object.find(key);
    return it == object.end() ? QString() : textOf(*it);
}
}

ProxySelectorState ProxySelectorState::fromJson(const Json& object)
{
    ProxySelectorState state;
    if (!object.is_object()) throw std::runtime_error("selector state is not an object");
    state.name = memberText(object, "name");
    state.now = memberText(object, "now");
    if (auto it = object.find("all"); it != object.end() && !it->is_null()) {
        if (!it->is_array()) throw std::runtime_error("selector \"all\" is not an array");
        for (const Json& item : *it) {
            const QString tag = textOf(item);
            if (!tag.isEmpty()) state.all << tag;
        }
    }
    return state;
}

ClashApiClient::ClashApiClient(Clock& clock, QString baseUrl, QString delayTestUrl) : m_delayTestUrl(std::move(delayTestUrl))
{
    HttpClientOptions options;
    options.baseUrl = std::move(baseUrl);
    options.connectTimeoutMs = kTimeoutMs;
    options.sendTimeoutMs = kTimeoutMs;
    options.receiveTimeoutMs = kTimeoutMs;
    options.validateStatus = statusBelow(500);
    m_http = std::make_unique<HttpClient>(options, clock);
}

ClashApiClient::~ClashApiClient() = default;

HttpHeaders ClashApiClient::auth() const
{
    HttpHeaders headers;
    if (m_secret && !m_secret->isEmpty()) headers.set("Authorization", QStringLiteral("Bearer ") + *m_secret);
    return headers;
}

QCoro::Task<std::optional<Json>> ClashApiClient::getObject(QString path)
{
    try {
        const HttpResponse response = co_await m_http->get(path, auth());
        if (response.status != 200) co_return std::nullopt;
        if (response.isJsonObject()) co_return *response.json;
        if (response.body.trimmed().isEmpty()) co_return std::nullopt;
        Json body = parseJson(response.body);
        if (!body.is_object()) co_return std::nullopt;
        co_return body;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<ProxySelectorState>> ClashApiClient::fetchSelector()
{
    const std::optional<Json> body = co_await getObject(QStringLiteral("/proxies/") + kSelectorTag);
    if (!body) co_return std::nullopt;
    try {
        co_return ProxySelectorState::fromJson(*body);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ClashApiClient::selectOutbound(QString tag)
{
    try {
        HttpRequest request;
        request.method = "PUT";
        request.path = QStringLiteral("/proxies/") + kSelectorTag;
        request.headers = auth();
        request.headers.set("Content-Type", "application/json");
        request.body = Json{{"name", toStd(tag)}};
        const HttpResponse response = co_await m_http->send(std::move(request));
        co_return response.status == 200 || response.status == 204;
    } catch (const std::exception&) {
        co_return false;
    }
}

QCoro::Task<std::optional<QHash<QString, Json>>> ClashApiClient::fetchAllProxies()
{
    try {
        HttpRequest request;
        request.path = QStringLiteral("/proxies");
        request.headers = auth();
        // Decoded here, without key order, also when the engine names the body JSON.
        request.responseType = ResponseType::bytes;
        const HttpResponse response = co_await m_http->send(std::move(request));
        if (response.status != 200 || response.body.trimmed().isEmpty()) co_return std::nullopt;
        const UnorderedJson body =
            parseJsonAs<UnorderedJson>(response.body.constData(), response.body.constData() + response.body.size());
        if (!body.is_object()) co_return std::nullopt;
        const auto proxies = body.find("proxies");
        if (proxies == body.end() || !proxies->is_object()) co_return std::nullopt;
        QHash<QString, Json> states;
        states.reserve(qsizetype(proxies->size()));
        for (auto it = proxies->begin(); it != proxies->end(); ++it) states.insert(toQString(it.key()), Json(it.value()));
        co_return states;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> ClashApiClient::triggerGroupDelay()
{
    try {
        HttpRequest request;
        request.path = QStringLiteral("/group/") + kSelectorTag + QStringLiteral("/delay");
        QUrl url(m_delayTestUrl);
        if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) == 0) {
            url.setScheme(QStringLiteral("https"));
            if (url.port() == 80) url.setPort(-1);
        }
        request.query.append({QStringLiteral("url"), url.toString()});
        request.query.append({QStringLiteral("timeout"), QString::number(kEngineDelayLimitMs)});
        request.headers = auth();
        request.receiveTimeoutMs = kDelayTimeoutMs;
        const HttpResponse response = co_await m_http->send(std::move(request));
        co_return response.status == 200;
    } catch (const std::exception&) {
        co_return false;
    }
}
