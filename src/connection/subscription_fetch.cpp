#include "connection/subscription_fetch.h"

#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include "profiles/vpn_bundle.h"
#include "backend/device_id.h"
#include "account/session_guard.h"
#include "core/swallowed.h"
#include "core/ecma_regex.h"
#include "core/json.h"

namespace {

QString encodeComponent(const QString& value) { return QString::fromLatin1(QUrl::toPercentEncoding(value)); }

bool isNonEmpty(const std::optional<QString>& s) { return s && !s->isEmpty(); }

// First value, trimmed; empty counts as absent.
std::optional<QString> headerText(const HttpHeaders& headers, const char* name)
{
    const auto raw = headers.find(QByteArray(name));
    if (!raw) return std::nullopt;
    const QString text = QString::fromUtf8(*raw).trimmed();
    if (text.isEmpty()) return std::nullopt;
    return text;
}

// A text header that may come as "base64:" + standard base64 of UTF-8; one that does not
// decode counts as absent.
std::optional<QString> decodedHeaderText(const HttpHeaders& headers, const char* name)
{
    const auto text = headerText(headers, name);
    if (!text) return std::nullopt;
    static const QString prefix = QStringLiteral("base64:");
    if (!text->startsWith(prefix)) return text;
    const auto decoded =
        QByteArray::fromBase64Encoding(text->mid(prefix.size()).toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) return std::nullopt;
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString out = utf8(*decoded);
    if (utf8.hasError() || out.isEmpty()) return std::nullopt;
    return out;
}

bool isTrue(const std::optional<QString>& value)
{
    return value && value->compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// The expiry of "Subscription-Userinfo" in seconds since the epoch, when readable.
std::optional<QDateTime> userinfoExpiry(const HttpHeaders& headers)
{
    const auto info = headerText(headers, "Subscription-Userinfo");
    if (!info) return std::nullopt;
    static const EcmaRegex expire(QStringLiteral("expire=(\\d+)"));
    std::optional<EcmaMatch> m;
    try {
        m = expire.exec(*info);
    } catch (const RegexError&) {
        return std::nullopt;
    }
    if (!m) return std::nullopt;
    bool ok = false;
    const qint64 seconds = m->captured(1).toLongLong(&ok);
    if (!ok || seconds <= 0) return std::nullopt;
    const QDateTime at = QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
    if (!at.isValid()) return std::nullopt;
    return at;
}

std::optional<QString> requestedModeOf(const QString& url)
{
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    const QUrlQuery query(parsed);
    if (!query.hasQueryItem(QStringLiteral("mode"))) return std::nullopt;
    return query.queryItemValue(QStringLiteral("mode"), QUrl::FullyDecoded);
}

}

std::optional<QString> subscriptionDeviceId()
{
    if (const auto effective = effectiveDeviceId(); isNonEmpty(effective)) return effective;
    if (const auto install = DeviceId::installId(); isNonEmpty(install)) return install;
    return std::nullopt;
}

QString buildSubscriptionUrl(const QString& base, const QString& vpnUserId, const SubscriptionQuery& query)
{
    QString root = base;
    while (root.endsWith(QLatin1Char('/'))) root.chop(1);
    QStringList pairs;
    const auto add = [&pairs](const char* key, const QString& value) {
        pairs << QLatin1String(key) + QLatin1Char('=') + encodeComponent(value);
    };
    add("mode", query.mode);
    if (isNonEmpty(query.deviceId)) add("device_id", *query.deviceId);
    add("dns", QStringLiteral("new"));
    if (query.mode == QLatin1String("countries") && isNonEmpty(query.selectedCountry)) add("selected", *query.selectedCountry);
    add("bundle", QStringLiteral("1"));
    return root + QStringLiteral("/sub/u/") + encodeComponent(vpnUserId) + QStringLiteral("/singbox?")
           + pairs.join(QLatin1Char('&'));
}

QString allowedEnginesHeader(const QStringList& engineOrder)
{
    if (engineOrder.isEmpty()) return QStringLiteral("singbox,xray");
    return engineOrder.join(QLatin1Char(','));
}

QString allowedEnginesHeader(const AppConfigService* appConfig)
{
    return allowedEnginesHeader(appConfig ? appConfig->current().engineOrder : QStringList{});
}

HttpHeaders subscriptionHeaders(bool tlsFragmentOff, const QStringList& engineOrder, bool probe)
{
    HttpHeaders headers;
    if (tlsFragmentOff) headers.add("X-Client-Override", "tls-fragment-off");
    headers.add("X-Engine-Version", QByteArray("singbox=") + kSingboxVersion + ",xray=" + kXrayVersion);
    headers.add("X-Engine-Allowed", allowedEnginesHeader(engineOrder).toUtf8());
    if (probe) headers.add("X-Trev-Probe", "1");
    return headers;
}

std::pair<std::optional<QString>, std::optional<QString>> parseModeHeaders(const HttpHeaders& headers)
{
    return {headerText(headers, "X-Served-Mode"), headerText(headers, "X-Asked-Mode")};
}

std::optional<SubscriptionNotice> parseSubExpiryHeaders(const HttpHeaders& headers, const QDateTime& now)
{
    const auto expiry = userinfoExpiry(headers);
    const bool expired = isTrue(headerText(headers, "X-Subscription-Expired")) || (expiry && *expiry < now);
    const bool blocked = isTrue(headerText(headers, "X-Subscription-Blocked"));
    if (!expired && !blocked) return std::nullopt;
    SubscriptionNotice notice;
    if (blocked) {
        notice.text = decodedHeaderText(headers, "X-Subscription-Blocked-Detail");
        notice.blocked = true;
        return notice;
    }
    notice.text = decodedHeaderText(headers, "Sub-Info-Text");
    notice.buttonText = decodedHeaderText(headers, "Sub-Info-Button-Text");
    notice.buttonLink = headerText(headers, "Sub-Info-Button-Link");
    notice.webPageUrl = headerText(headers, "Profile-Web-Page-Url");
    notice.expiresAt = expiry;
    notice.blocked = false;
    return notice;
}

SubscriptionHttpError::SubscriptionHttpError(int status, QString url, QString message)
    : m_status(status), m_url(std::move(url)), m_message(std::move(message)), m_what(m_message.toUtf8())
{
}

SubscriptionHttpError SubscriptionHttpError::refused(int status, const QString& url)
{
    return SubscriptionHttpError(status, url, QStringLiteral("HTTP %1 from %2").arg(status).arg(url));
}

SubscriptionFetcher::SubscriptionFetcher(HttpClient& subscriptionClient, AuthService* auth, Log log, Clock& clock)
    : m_client(subscriptionClient), m_auth(auth), m_log(std::move(log)), m_clock(clock)
{
}

void SubscriptionFetcher::_log(const QString& line) const
{
    if (m_log) m_log(line);
}

QCoro::Task<FetchedConfig> SubscriptionFetcher::fetchConfig(QString url, bool probe, HttpHeaders headers)
{
    if (probe && !headers.contains("X-Trev-Probe")) headers.add("X-Trev-Probe", "1");
    HttpRequest request;
    request.path = url;
    request.headers = headers;
    request.responseType = ResponseType::bytes;
    request.validateStatus = statusBelow(500);
    HttpResponse response = co_await m_client.send(std::move(request));

    if (response.status == 403) {
        std::optional<Json> body;
        try {
            Json decoded = parseJson(response.body.trimmed());
            if (decoded.is_object()) body = std::move(decoded);
        } catch (const Json::exception&) {
            body.reset(); // not JSON: not a device-limit answer
        }
        if (body) {
            if (jsonString(*body, "error") == QLatin1String("device_limit")) throw DeviceLimitException::fromJson(*body);
            if (auto revoked = deviceRevokedOf(*body)) {
                _log(QStringLiteral("config fetch refused: device_revoked"));
                throw DeviceRevokedException(*revoked);
            }
        }
        throw SubscriptionHttpError::refused(403, url);
    }
    if (response.status != 200) throw SubscriptionHttpError::refused(response.status, url);

    if (auto notice = parseSubExpiryHeaders(response.headers, m_clock.nowUtc())) {
        _log(QStringLiteral("sub-fetch: expiry headers detected — expiresAt=")
             + (notice->expiresAt ? notice->expiresAt->toUTC().toString(Qt::ISODateWithMs) : QStringLiteral("?")));
        if (m_auth) m_auth->markSubscriptionExpired(*notice);
        throw SubscriptionExpiredException(*notice);
    }
    if (response.body.isEmpty()) throw SubscriptionHttpError(200, url, QStringLiteral("empty config"));

    FetchedConfig out;
    out.body = QString::fromUtf8(response.body);
    std::tie(out.servedMode, out.askedMode) = parseModeHeaders(response.headers);
    out.requestedMode = requestedModeOf(url);
    out.url = url;
    try {
        emit answered(out);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("sub-fetch: обработка режима ответа"), e);
    }
    if (out.askedMode)
        _log(QStringLiteral("sub-fetch: backend substituted mode — asked=") + *out.askedMode + QStringLiteral(" served=")
             + out.servedMode.value_or(QStringLiteral("?")));
    co_return out;
}

QCoro::Task<FetchedConfig> SubscriptionFetcher::fetchForConnect(QString base, QString vpnUserId, SubscriptionQuery query,
                                                                HttpHeaders headers)
{
    const QString url = buildSubscriptionUrl(base, vpnUserId, query);
    std::optional<FetchedConfig> first;
    try {
        first = co_await fetchConfig(url, false, headers);
    } catch (const SubscriptionHttpError& e) {
        if (!e.asksForAutoRetry()) throw;
    }
    if (first) co_return *first;
    // 400/404: the host does not serve this mode; ask the same host for "auto".
    query.mode = QStringLiteral("auto");
    const QString autoUrl = buildSubscriptionUrl(base, vpnUserId, query);
    FetchedConfig second = co_await fetchConfig(autoUrl, false, headers);
    second.retriedWithAuto = true;
    co_return second;
}

bool isSubscriptionVerdict(const std::exception_ptr& error)
{
    try {
        if (error) std::rethrow_exception(error);
    } catch (const DeviceLimitException&) {
        return true;
    } catch (const SubscriptionExpiredException&) {
        return true;
    } catch (...) {
        // Any other error is no verdict of the subscription.
    }
    return false;
}

QCoro::Task<std::optional<CachedConfig>> readCachedConfig(StorageService& storage, QString mode, QDateTime now)
{
    StorageService::Snapshot entry;
    try {
        entry = co_await storage.readConfigCache(mode);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("кэш профиля: чтение ") + mode, e);
        co_return std::nullopt;
    }
    if (!entry.first || !entry.second) co_return std::nullopt;
    const qint64 ageMs = std::max<qint64>(0, entry.second->msecsTo(now));
    if (ageMs > kConfigCacheMaxAgeS * 1000) co_return std::nullopt;
    CachedConfig cached;
    cached.ageS = ageMs / 1000;
    cached.json = *entry.first;
    cached.stale = ageMs > kConfigCacheStaleS * 1000;
    co_return cached;
}

bool configCacheWorthKeeping(const QString& text)
{
    if (text.trimmed().isEmpty()) return false;
    try {
        const VpnBundle bundle = parseSubscriptionResponse(text, VpnProfile::smart);
        return !bundle.variants.isEmpty() && !bundle.variants.first().config.text().trimmed().isEmpty();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<QString> SmartRollback::record(const std::optional<QString>& asked, const std::optional<QString>& served)
{
    if (asked != QStringLiteral("smart")) return std::nullopt;
    m_servedMode = served;
    auto shown = shownMode(VpnProfile::smart);
    if (!shown) m_lastReportedMode.reset();
    return shown;
}

std::optional<QString> SmartRollback::shownMode(VpnProfile profile) const
{
    if (profile != VpnProfile::smart) return std::nullopt;
    if (!m_servedMode || *m_servedMode == QLatin1String("smart")) return std::nullopt;
    return m_servedMode;
}

bool SmartRollback::shouldReport(const QString& mode)
{
    if (m_lastReportedMode == mode) return false;
    m_lastReportedMode = mode;
    return true;
}

std::pair<QString, QString> SmartRollback::report(const std::optional<QString>& asked, const std::optional<QString>& served)
{
    return {QStringLiteral("card_rolled_back"), QStringLiteral("served=") + served.value_or(QStringLiteral("none"))
                                                    + QStringLiteral(";asked=") + asked.value_or(QStringLiteral("none"))};
}

void SmartRollback::reset()
{
    m_servedMode.reset();
    m_lastReportedMode.reset();
}

QString SmartRollback::line(bool connected, const QString& label)
{
    return (connected ? QStringLiteral("«Умный выбор» сейчас недоступен, подключено через «")
                      : QStringLiteral("«Умный выбор» сейчас недоступен, подключение пойдёт через «"))
           + label + QStringLiteral("»");
}
