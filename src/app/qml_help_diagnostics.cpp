/*
 * Builds the diagnostics object of a problem report in one coroutine. Package, system and
 * connectivity facts come first, then the engine texts, with a wait for the last engine error.
 * After that wait the connection state is copied once, and the rest of the report is written from
 * that copy, the other sources and the logs, with no further suspension. Most optional facts are
 * left out when they have no value, so a missing key means "not known" or "not the case".
 */
#include "qml_help_diagnostics.h"

#include <QLocale>
#include <QPointer>
#include <QTimeZone>

#include "account/auth_service.h"
#include "backend/backend_host.h"
#include "connection/connection_log.h"
#include "connection/vpn_service.h"
#include "payments/payment_controller.h"
#include "platform/connectivity.h"
#include "platform/platform.h"
#include "privacy/report_redaction.h"
#include "profiles/manual_profile_service.h"
#include "core/swallowed.h"

namespace {

Json textList(const QStringList& lines)
{
    Json out = Json::array();
    for (const QString& line : lines) out.push_back(toStd(line));
    return out;
}

}

Json reportLogTailMeta(const QStringList& recentLog)
{
    Json meta = Json::object();
    meta["lines"] = recentLog.size();
    // Counts the lines that collapsing removes: 10 lines that collapse to 7 give 3.
    meta["collapsed"] = recentLog.size() - ConnectionLog::collapseRepeatedLogLines(recentLog).size();
    if (!recentLog.isEmpty()) {
        // Assumes the oldest line comes first. A line whose stamp can't be converted leaves its
        // key out, and an empty log gives neither key.
        const auto from = ConnectionLog::logStampToUtcIso(recentLog.first());
        const auto to = ConnectionLog::logStampToUtcIso(recentLog.last());
        if (from) meta["from"] = toStd(*from);
        if (to) meta["to"] = toStd(*to);
    }
    return meta;
}

QCoro::Task<Json> collectReportDiagnostics(ReportSources s)
{
    Clock& clock = s.clock ? *s.clock : Clock::system();
    // The service may be destroyed while the coroutine waits below, so it is held by a guarded
    // pointer that turns null then.
    QPointer<VpnService> vpn(s.vpn);

    // package, device and network facts.
    const platform::PackageInfo package = platform::packageInfo();
    // Empty both when the reading throws and when it returns nothing; either way os_version is
    // left out.
    std::optional<platform::OsVersion> os;
    try {
        os = s.osVersion ? s.osVersion() : platform::osVersion();
    } catch (...) {
        // The report goes without the system's version.
        swallowed(QStringLiteral("отчёт: версия системы не прочиталась"), std::current_exception());
        os.reset();
    }
    QString connectivity;
    try {
        const QStringList kinds = s.connectionKinds ? s.connectionKinds() : platform::connectionKinds();
        // Several kinds end up in one comma-separated string; an empty list gives an empty string,
        // not "unknown".
        connectivity = kinds.join(QLatin1Char(','));
    } catch (...) {
        swallowed(QStringLiteral("отчёт: виды подключения не прочитались"), std::current_exception());
        connectivity = QStringLiteral("unknown");
    }

    // the redacted engine texts.
    const RedactionContext ctx = vpn->redactionContext();
    const QStringList engineTail = redactEngineLog(vpn->engineLogTail(), ctx);
    std::optional<QString> lastEngineError = co_await vpn->lastEngineError();
    // The only suspension is just above, so this one check covers each later use of the service.
    // Without it the next line could read a deleted object.
    if (!vpn) throw std::runtime_error("the connection service is gone");
    const ConnectionState v = vpn->state();
    if (lastEngineError) lastEngineError = redactEngineLine(*lastEngineError, ctx);
    std::optional<QString> lastError = v.errorMessage;
    if (lastError) lastError = redactEngineLine(*lastError, ctx);

    // the imported profile.
    const std::optional<QString> manualId = v.activeManualProfileId;
    std::optional<QString> manualName;
    // An id that the service doesn't find still goes into the report, only without a name.
    if (manualId && s.manualProfiles)
        if (const auto profile = s.manualProfiles->findById(*manualId)) manualName = profile->name;

    // member by member.
    Json d = Json::object();
    d["kind"] = "connection-report";
    d["platform"] = "windows";
    // Version "1.4.0" with build number "52" becomes "1.4.0+52".
    d["app_version"] = toStd(package.version + QLatin1Char('+') + package.buildNumber);
    if (os) d["os_version"] = toStd(os->productName + QStringLiteral(" build ") + os->build);
    d["locale"] = toStd(s.localeName ? s.localeName() : QLocale::system().name());
    // Read once, so the time zone offset and reported_at describe the same moment.
    const QDateTime now = clock.nowUtc();
    // The offset is in seconds and may be negative: UTC+5:30 gives 19800 / 60 = 330.
    d["timezone_offset_min"] = QTimeZone::systemTimeZone().offsetFromUtc(now) / 60;
    d["connectivity"] = toStd(connectivity);
    d["has_real_transport"] = v.hasRealTransport;
    d["backend_host"] = toStd(s.host->current());
    d["backend_host_index"] = s.host->currentIndex();
    d["failover_count"] = s.host->failoverCount();
    d["auto_reconnect_count_session"] = 0;
    d["vpn_status"] = toStd(vpnStatusName(v.status));
    d["profile"] = toStd(vpnProfileName(v.profile));
    if (manualId) d["active_manual_profile_id"] = toStd(*manualId);
    if (manualName) d["active_manual_profile_name"] = toStd(*manualName);
    if (lastError) d["last_error"] = toStd(*lastError);
    if (v.verdictCode) d["verdict_code"] = toStd(*v.verdictCode);
    if (s.payments && s.payments->lastFailure()) d["pay_last_failure"] = s.payments->lastFailure()->toJson();
    if (v.usedStaleConfig) d["used_stale_config"] = true;
    d["config_age_s"] = v.configAgeS;
    if (v.verifyUnbaselined) d["verify_unbaselined"] = true;
    if (!v.realityFailCounts.isEmpty()) {
        Json counts = Json::object();
        QStringList keys = v.realityFailCounts.keys();
        // Sorted so that the insertion order doesn't depend on the container's own order.
        keys.sort();
        for (const QString& key : keys) counts[toStd(key)] = v.realityFailCounts.value(key);
        d["handshake_fails"] = counts;
    }
    if (const QList<CascadeStep> steps = v.cascadeSteps; !steps.isEmpty()) {
        Json list = Json::array();
        for (const CascadeStep& step : steps) list.push_back(step.toJson());
        d["cascade"] = list;
    }
    // Written only when the icon is not up; an unset callback counts the same as one that returns
    // false.
    if (!(s.trayActive && s.trayActive())) d["tray_icon"] = "missing";

    Json engine = Json::object();
    // The variant in use decides the engine; without one it follows from the selected profile.
    const VpnEngineKind kind = v.currentVariant ? v.currentVariant->engine : vpnProfileEngine(v.profile);
    engine["kind"] = toStd(vpnEngineKindName(kind));
    if (const auto version = vpn->engineVersion()) engine["version"] = toStd(*version);
    const bool proxyMode = v.proxyMode;
    const bool localPort = v.localProxyPort.has_value();
    // A local proxy port is enough for "proxy", even with the user's proxy mode off. proxy_by
    // below then says "variant"; with both set, "user" wins, and in "tun" mode the key is absent.
    engine["mode"] = proxyMode || localPort ? "proxy" : "tun";
    if (v.tunShimActive) engine["tun_shim"] = true;
    // A transport held in the state is reported only while connected.
    if (v.status == VpnStatus::connected && v.currentTransport)
        engine["transport"] = toStd(*v.currentTransport);
    if (proxyMode) engine["proxy_by"] = "user";
    else if (localPort) engine["proxy_by"] = "variant";
    d["engine"] = engine;

    if (lastEngineError) d["last_engine_error"] = toStd(*lastEngineError);
    if (!engineTail.isEmpty()) d["engine_log_tail"] = textList(ConnectionLog::collapseRepeatedLogLines(engineTail));
    if (v.tlsFragmentOff) d["client_overrides"] = Json::array({"tls_fragment_off"});
    if (v.tlsFragmentUnsupported) d["known_issue"] = "tls_fragment_unsupported";
    const QStringList recent = vpn->recentLogTail();
    // Unlike the engine tail and the last attempt, this list is written even when empty.
    d["recent_log_tail"] = textList(ConnectionLog::collapseRepeatedLogLines(recent));
    if (const QStringList attempt = vpn->lastConnectAttemptLog(); !attempt.isEmpty())
        d["last_connect_attempt"] = textList(ConnectionLog::collapseRepeatedLogLines(attempt));
    // Gets the uncollapsed lines, since it has to count what collapsing removed from the list
    // above.
    d["log_tail_meta"] = reportLogTailMeta(recent);
    // Only whether a token exists goes into the report, not the token.
    d["token_present"] = s.auth->token().has_value();
    if (s.auth->user()) d["username"] = toStd(s.auth->user()->username);
    else d["username"] = nullptr;
    d["reported_at"] = toStd(now.toUTC().toString(Qt::ISODateWithMs));
    co_return d;
}
