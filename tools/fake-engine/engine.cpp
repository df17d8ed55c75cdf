/*
 * Plays a sing-box process from two JSON inputs, the configuration and a scenario of lines, delays
 * and failures to act out. start() loads the configuration, then the scenario that may be
 * overridden inside it, then opens the inbounds, arms the scenario timers and brings up the
 * control API, whose success leads to the "started" line. A failure during start() travels back as
 * false with an exit code, while one inside the event loop goes through shutdown(). The timers
 * need a running event loop, so nothing timed happens until start() has returned.
 */
#include "engine.h"

#include <QCoreApplication>
#include <QFile>
#include <QTimer>
#include <QUrl>
#include <csignal>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "control_api.h"
#include "flood_writer.h"
#include "platform/wintun.h"
#include "proxy_inbound.h"

// An absent member and an empty string both come back as isEmpty(), so callers apply their
// defaults with that one test.
QString jsonText(const Json& obj, const char* key)
{
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return {};
    return QString::fromStdString(it->get<std::string>());
}

// Only integers count: a floating-point or quoted number gives the fallback, just like an absent
// member.
qint64 jsonInt(const Json& obj, const char* key, qint64 fallback)
{
    if (!obj.is_object()) return fallback;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return fallback;
    return it->get<qint64>();
}

// Flags are off unless they hold a real JSON true; 1 or "true" as text reads as false.
bool jsonBool(const Json& obj, const char* key)
{
    if (!obj.is_object()) return false;
    auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

namespace {

// The failure lines a real engine prints for a TUN adapter that is still held and for a
// TUN start without administrator rights.
QString adapterBusyMessage(const QString& tag)
{
    return QStringLiteral("start service: initialize inbound/tun[%1]: configure tun interface: "
                          "Cannot create a file when that file already exists.").arg(tag);
}
QString accessDeniedMessage(const QString& tag)
{
    return QStringLiteral("start service: initialize inbound/tun[%1]: configure tun interface: Access is denied.").arg(tag);
}

// The ERROR line sing-box prints for a deprecated feature past its removal version.
QString deprecationMessage(const QString& variable)
{
    static const QHash<QString, QString> features{
        {QStringLiteral("ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS"), QStringLiteral("legacy special outbounds")},
        {QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS"), QStringLiteral("legacy DNS servers")},
        {QStringLiteral("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"),
         QStringLiteral("missing `route.default_domain_resolver` or `domain_resolver` in dial fields")}};
    QString feature = features.value(variable);
    // A variable outside the table gets a name made from its own: ENABLE_DEPRECATED_FOO_BAR
    // becomes "foo bar".
    if (feature.isEmpty()) feature = variable.mid(QStringLiteral("ENABLE_DEPRECATED_").size()).toLower().replace(u'_', u' ');
    return feature + QStringLiteral(" is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout "
                                    "documentation for migration: https://sing-box.sagernet.org/migration/");
}

// Tag to name in a TUN failure line. It has to follow the same numbering as startInbounds(): an
// untagged inbound goes by its position among all inbounds, so an untagged tun after one mixed
// inbound is "1". "tun-in" is used when the configuration has no tun inbound at all.
QString firstTunTag(const Json& config)
{
    if (auto it = config.find("inbounds"); it != config.end() && it->is_array()) {
        int index = 0;
        for (const Json& in : *it) {
            if (jsonText(in, "type") == QLatin1String("tun")) {
                const QString tag = jsonText(in, "tag");
                return tag.isEmpty() ? QString::number(index) : tag;
            }
            ++index;
        }
    }
    return QStringLiteral("tun-in");
}
}

// The log is set up before the configuration has been read, so that a failure to read it can still
// be printed. loadConfig() sets it up again from the "log" section, keeping only the colour
// choice.
Engine::Engine(QString configPath, bool color, QObject* parent)
    : QObject(parent), m_configPath(std::move(configPath)), m_color(color)
{
    m_log.configure(color, false, EngineLog::Info, false);
}

// Defined here because the header only forward-declares ControlApi and ProxyInbound, and deleting
// them through unique_ptr needs their full types. It does not remove TUN adapters;
// releaseResources() does that.
Engine::~Engine() = default;

// Returns false in every case so that a caller can log, set the exit code and leave with a single
// "return fail(...)". The exit code is set even when the log is disabled and prints nothing.
bool Engine::fail(int& exitCode, const QString& fatalMessage, int code)
{
    m_log.write(EngineLog::Fatal, fatalMessage);
    exitCode = code;
    return false;
}

// The lookup is case-sensitive and expects the type as the configuration spells it; note that
// "block" is shown as "Reject".
QString Engine::displayType(const QString& t)
{
    static const QHash<QString, QString> names{
        {QStringLiteral("direct"), QStringLiteral("Direct")},     {QStringLiteral("block"), QStringLiteral("Reject")},
        {QStringLiteral("dns"), QStringLiteral("DNS")},           {QStringLiteral("selector"), QStringLiteral("Selector")},
        {QStringLiteral("urltest"), QStringLiteral("URLTest")},   {QStringLiteral("vless"), QStringLiteral("VLESS")},
        {QStringLiteral("vmess"), QStringLiteral("VMess")},       {QStringLiteral("trojan"), QStringLiteral("Trojan")},
        {QStringLiteral("shadowsocks"), QStringLiteral("Shadowsocks")}, {QStringLiteral("hysteria"), QStringLiteral("Hysteria")},
        {QStringLiteral("hysteria2"), QStringLiteral("Hysteria2")}, {QStringLiteral("tuic"), QStringLiteral("TUIC")},
        {QStringLiteral("wireguard"), QStringLiteral("WireGuard")}, {QStringLiteral("socks"), QStringLiteral("SOCKS")},
        {QStringLiteral("http"), QStringLiteral("HTTP")},         {QStringLiteral("ssh"), QStringLiteral("SSH")},
        {QStringLiteral("shadowtls"), QStringLiteral("ShadowTLS")}, {QStringLiteral("tor"), QStringLiteral("Tor")}};
    return names.value(t, QStringLiteral("Unknown"));
}

// Fills m_config and the fields derived from it. It has to run before loadScenario(), which looks
// for overrides in m_config, and before anything that looks up an outbound.
bool Engine::loadConfig(int& exitCode)
{
    QFile file(m_configPath);
    if (!file.open(QIODevice::ReadOnly))
        return fail(exitCode, QStringLiteral("read config at %1: open %1: no such file or directory").arg(m_configPath));
    const QByteArray bytes = file.readAll();
    try {
        m_config = parseJson(bytes);
    } catch (const std::exception& e) {
        return fail(exitCode, QStringLiteral("decode config at %1: %2").arg(m_configPath, QString::fromUtf8(e.what())));
    }
    if (!m_config.is_object()) return fail(exitCode, QStringLiteral("decode config at %1: not an object").arg(m_configPath));

    // An empty object stands in for a missing section, so the reads below fall back to no
    // timestamp, level Info and logging enabled.
    const Json logSection = m_config.contains("log") ? m_config["log"] : Json::object();
    m_log.configure(m_color, jsonBool(logSection, "timestamp"),
                    EngineLog::parseLevel(jsonText(logSection, "level"), EngineLog::Info), jsonBool(logSection, "disabled"));

    if (auto exp = m_config.find("experimental"); exp != m_config.end() && exp->is_object()) {
        if (auto api = exp->find("clash_api"); api != exp->end() && api->is_object()) {
            m_controller = jsonText(*api, "external_controller");
            m_secret = jsonText(*api, "secret");
        }
    }
    if (auto route = m_config.find("route"); route != m_config.end() && route->is_object())
        m_routeFinal = jsonText(*route, "final");

    if (auto outs = m_config.find("outbounds"); outs != m_config.end() && outs->is_array()) {
        int index = 0;
        for (const Json& o : *outs) {
            OutboundState s;
            s.configType = jsonText(o, "type");
            s.tag = jsonText(o, "tag");
            // An untagged outbound goes by its position in the list, counted from 0, so that it
            // can still be looked up.
            if (s.tag.isEmpty()) s.tag = QString::number(index);
            if (s.isGroup()) {
                if (auto m = o.find("outbounds"); m != o.end() && m->is_array())
                    for (const Json& member : *m)
                        if (member.is_string()) s.members << QString::fromStdString(member.get<std::string>());
                s.now = jsonText(o, "default");
                s.testUrl = jsonText(o, "url");
                // A group always starts on one of its own members: with members a and b, a default
                // of "c" gives "a". A group without members ends up with an empty "now", which
                // value(0) returns instead of failing on the empty list.
                if (s.now.isEmpty() || !s.members.contains(s.now)) s.now = s.members.value(0);
            }
            // The index stored is the slot the next push_back fills, and the tag must be read
            // before the move empties it. With a duplicate tag the first outbound keeps the name;
            // the later one stays in the list but cannot be found by tag.
            if (!m_outboundAt.contains(s.tag)) m_outboundAt.insert(s.tag, m_outbounds.size());
            m_outbounds.push_back(std::move(s));
            ++index;
        }
    }
    return true;
}

// Without the environment variable the scenario starts as an empty object, and the engine then
// behaves normally apart from what the configuration's own section adds. The fields are read only
// after that merge, so an override takes effect for them as well.
bool Engine::loadScenario(int& exitCode)
{
    const QString path = qEnvironmentVariable("TREVALUNE_FAKE_ENGINE_SCENARIO");
    if (!path.isEmpty()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(exitCode, QStringLiteral("fake engine: cannot read scenario %1: %2").arg(path, file.errorString()));
        try {
            m_scenario = parseJson(file.readAll());
        } catch (const std::exception& e) {
            return fail(exitCode, QStringLiteral("fake engine: bad scenario %1: %2").arg(path, QString::fromUtf8(e.what())));
        }
        if (!m_scenario.is_object()) return fail(exitCode, QStringLiteral("fake engine: scenario %1 is not an object").arg(path));
    }
    // Members in the configuration's own section take precedence over the file.
    if (auto it = m_config.find("trevalune_fake_engine"); it != m_config.end() && it->is_object())
        for (auto m = it->begin(); m != it->end(); ++m) m_scenario[m.key()] = m.value();

    // An empty or missing text member leaves the built-in default in place, here and for the delay
    // address and dialFrom below.
    if (const QString v = jsonText(m_scenario, "version"); !v.isEmpty()) m_version = v;
    m_refuseSecret = jsonBool(m_scenario, "refuseSecret");
    m_ignoreSoftStop = jsonBool(m_scenario, "ignoreSoftStop");
    m_stallOnSelect = jsonBool(m_scenario, "stallOnSelect");
    m_outboundReadFailures = int(jsonInt(m_scenario, "outboundReadFailures", 0));
    if (const QString url = jsonText(m_scenario, "defaultDelayUrl"); !url.isEmpty()) m_defaultDelayUrl = url;
    if (const QString from = jsonText(m_scenario, "dialFrom"); !from.isEmpty()) {
        if (!m_dialFrom.setAddress(from)) return fail(exitCode, QStringLiteral("fake engine: bad dialFrom %1").arg(from));
    }
    return true;
}

// Null for an unknown tag. The pointer goes into m_outbounds, so it must not be kept across
// anything that adds to that vector; the index table holds positions rather than pointers for the
// same reason.
OutboundState* Engine::findOutbound(const QString& tag)
{
    const auto at = m_outboundAt.constFind(tag);
    return at == m_outboundAt.cend() ? nullptr : &m_outbounds[*at];
}

// The choice is route.final, then the first outbound, then "direct". The tag returned need not
// belong to a configured outbound, so a lookup with it can still give null.
QString Engine::defaultOutbound() const
{
    if (!m_routeFinal.isEmpty()) return m_routeFinal;
    return m_outbounds.empty() ? QStringLiteral("direct") : m_outbounds.front().tag;
}

OutboundState* Engine::realOutbound(const QString& tag)
{
    OutboundState* o = findOutbound(tag);
    // Eight steps at most, so groups that point at each other cannot loop forever: with a on b and
    // b on a, a search from a ends on a again, still a group. A "now" that names no outbound ends
    // the walk with null.
    for (int depth = 0; o && o->isGroup() && depth < 8; ++depth) o = findOutbound(o->now);
    return o;
}

const OutboundState* Engine::routeOutbound() { return realOutbound(defaultOutbound()); }

void Engine::setStalled(bool stalled)
{
    if (m_stalled == stalled) return;
    m_stalled = stalled;
}

// Only records the choice and, if the scenario asks for it, stalls forwarding. The group's "now"
// is not changed here.
void Engine::selected(const QString& group, const QString& member)
{
    m_selections.push_back(Json::array({toStd(group), toStd(member)}));
    if (m_stallOnSelect) setStalled(true);
}

// Each call that returns true uses up one failure: with outboundReadFailures 2 the first two calls
// return true and later ones false.
bool Engine::takeOutboundReadFailure()
{
    if (m_outboundReadFailures <= 0) return false;
    --m_outboundReadFailures;
    return true;
}

// Opens the inbounds in configuration order and stops at the first failure. Those already opened
// stay open until releaseResources(). A configuration without an inbounds array is a success with
// nothing to open.
bool Engine::startInbounds(int& exitCode)
{
    auto ins = m_config.find("inbounds");
    if (ins == m_config.end() || !ins->is_array()) return true;
    int index = 0;
    for (const Json& in : *ins) {
        const QString type = jsonText(in, "type");
        QString tag = jsonText(in, "tag");
        if (tag.isEmpty()) tag = QString::number(index);
        // Counted before the type is looked at, so skipped inbounds also take a number and the
        // tags agree with firstTunTag().
        ++index;
        if (type == QLatin1String("tun")) {
            QString name = jsonText(in, "interface_name");
            if (name.isEmpty()) name = QStringLiteral("tun0");
            if (!platform::wintun_standin::createAdapter(name, qint64(getpid()))) return fail(exitCode, adapterBusyMessage(tag));
            // Recorded only once the adapter has been created, so that releaseResources() never
            // removes one that another engine holds under the same name.
            m_tunAdapters << name;
            m_log.write(EngineLog::Info, QStringLiteral("inbound/tun[%1]: started at %2").arg(tag, name));
            continue;
        }
        // Other inbound types are passed over without a line or an error.
        if (type != QLatin1String("mixed") && type != QLatin1String("socks") && type != QLatin1String("http")) continue;
        QString listen = jsonText(in, "listen");
        if (listen.isEmpty()) listen = QStringLiteral("127.0.0.1");
        // A missing port is passed on as 0, which is why the "started" line below asks the inbound
        // for its port instead of repeating this value.
        const qint64 port = jsonInt(in, "listen_port", 0);
        QList<QPair<QString, QString>> users;
        // A user entry without a name or password is still added, with empty text in its place.
        if (auto u = in.find("users"); u != in.end() && u->is_array())
            for (const Json& user : *u) users << qMakePair(jsonText(user, "username"), jsonText(user, "password"));
        auto inbound = std::make_unique<ProxyInbound>(*this, type, tag, users);
        QString error;
        if (!inbound->listen(QHostAddress(listen), quint16(port), error))
            return fail(exitCode, QStringLiteral("start service: start inbound/%1[%2]: listen tcp %3:%4: bind: %5")
                                      .arg(type, tag, listen).arg(port).arg(error));
        m_log.write(EngineLog::Info,
                    QStringLiteral("inbound/%1[%2]: tcp server started at %3:%4").arg(type, tag, listen).arg(inbound->port()));
        m_inbounds.push_back(std::move(inbound));
    }
    return true;
}

bool Engine::start(int& exitCode)
{
    // The order matters: the scenario merge reads the configuration, and the short circuit skips
    // it when that failed to load.
    if (!loadConfig(exitCode) || !loadScenario(exitCode)) return false;

    if (auto req = m_scenario.find("requireEnv"); req != m_scenario.end() && req->is_array()) {
        for (const Json& name : *req) {
            if (!name.is_string()) continue;
            const QByteArray var = QByteArray::fromStdString(name.get<std::string>());
            // Only the exact text "true" satisfies the requirement; "1" or "TRUE" fails like an
            // unset variable. The first one that fails ends the start.
            if (qgetenv(var.constData()) != "true") {
                // Past its removal version a deprecated feature is an ERROR, then this FATAL.
                m_log.write(EngineLog::Error, deprecationMessage(QString::fromLatin1(var)));
                return fail(exitCode, QStringLiteral("to continuing using this feature, set environment variable %1=true")
                                          .arg(QString::fromLatin1(var)));
            }
        }
    }

    const QString failure = jsonText(m_scenario, "failAtStart");
    if (!failure.isEmpty()) {
        // failExitCode applies to adapterBusy and accessDenied; the other failures below exit with
        // 1.
        const int code = int(jsonInt(m_scenario, "failExitCode", 1));
        if (failure == QLatin1String("adapterBusy")) return fail(exitCode, adapterBusyMessage(firstTunTag(m_config)), code);
        if (failure == QLatin1String("accessDenied")) return fail(exitCode, accessDeniedMessage(firstTunTag(m_config)), code);
        if (failure == QLatin1String("tunSlow")) {
            // The warning only: the engine keeps waiting for the adapter, its control API up,
            // and never reports that it started.
            m_log.write(EngineLog::Info, QStringLiteral("router: updated default interface lo, index 1"));
            if (!m_controller.isEmpty()) {
                m_api = std::make_unique<ControlApi>(*this);
                QString error;
                if (!m_api->listen(m_controller, error))
                    return fail(exitCode, QStringLiteral("start service: start clash-api: listen tcp %1: bind: %2").arg(m_controller, error));
                m_log.write(EngineLog::Info, QStringLiteral("clash-api: restful api listening at %1").arg(m_controller));
            }
            const QString tag = firstTunTag(m_config);
            QTimer::singleShot(int(jsonInt(m_scenario, "tunSlowAfterMs", 0)), this, [this, tag]() {
                m_log.write(EngineLog::Warn, QStringLiteral("inbound/tun[%1]: open tun interface take too much time to finish!").arg(tag));
            });
            // A success as far as the caller knows, so the process keeps running. No inbound was
            // opened, and scheduleScenario() and finishStart() are skipped, so dieAfterMs or
            // "lines" have no effect together with tunSlow.
            return true;
        }
        return fail(exitCode, QStringLiteral("fake engine: unknown failAtStart %1").arg(failure));
    }

    m_log.write(EngineLog::Info, QStringLiteral("router: updated default interface lo, index 1"));
    if (!startInbounds(exitCode)) return false;
    // Armed before the control API, so these delays count from here and not from the end of a
    // delayed start. With dieAfterMs 100 and apiDelayMs 500 the process dies before its API ever
    // opens.
    scheduleScenario();

    const qint64 apiDelay = jsonInt(m_scenario, "apiDelayMs", 0);
    if (apiDelay > 0) {
        // start() has already returned true when this runs, so a failure can no longer use the
        // exit code parameter and has to end the event loop instead.
        QTimer::singleShot(int(apiDelay), this, [this]() {
            if (!startControlApi()) shutdown(1);
        });
        return true;
    }
    // Not in the event loop yet: a failure ends the start itself.
    if (!startControlApi()) {
        exitCode = 1;
        return false;
    }
    return true;
}

// Without a controller address no API is opened, but the start still completes. It sets no exit
// code; both callers use 1.
bool Engine::startControlApi()
{
    if (!m_controller.isEmpty()) {
        m_api = std::make_unique<ControlApi>(*this);
        QString error;
        if (!m_api->listen(m_controller, error)) {
            m_log.write(EngineLog::Fatal, QStringLiteral("start service: start clash-api: listen tcp %1: bind: %2").arg(m_controller, error));
            return false;
        }
        m_log.write(EngineLog::Info, QStringLiteral("clash-api: restful api listening at %1").arg(m_controller));
    }
    finishStart();
    return true;
}

// Prints "linesAtStart", the started line, then "lines". The delays of the last group count from
// this moment, after any apiDelayMs.
void Engine::finishStart()
{
    if (auto it = m_scenario.find("linesAtStart"); it != m_scenario.end() && it->is_array())
        for (const Json& item : *it) printScenarioLine(item);
    // The time is in seconds with two decimals: 1234 ms prints as 1.23s.
    m_log.write(EngineLog::Info, QStringLiteral("sing-box started (%1s)").arg(double(m_log.elapsedMs()) / 1000.0, 0, 'f', 2));
    if (auto it = m_scenario.find("lines"); it != m_scenario.end() && it->is_array()) {
        for (const Json& item : *it) {
            const qint64 after = jsonInt(item, "afterMs", 0);
            // The item is captured by value because the loop variable is gone when the timer
            // fires. A plain string has no afterMs, so it is printed at once.
            if (after > 0) QTimer::singleShot(int(after), this, [this, item]() { printScenarioLine(item); });
            else printScenarioLine(item);
        }
    }
}

// Uses raw(), so scenario lines appear whatever the log level, even with the log disabled. A
// string goes to standard error with a newline; an object may choose its stream and ending;
// anything else is ignored.
void Engine::printScenarioLine(const Json& item)
{
    if (item.is_string()) {
        m_log.raw(QString::fromStdString(item.get<std::string>()));
        return;
    }
    if (!item.is_object()) return;
    // Tests for the presence of "end" and not for its text, because an empty ending is a valid
    // request for an unfinished line.
    m_log.raw(jsonText(item, "text"), jsonText(item, "stream") == QLatin1String("stdout"),
              item.contains("end") ? jsonText(item, "end") : QStringLiteral("\n"));
}

void Engine::scheduleScenario()
{
    // The default of -1 means no death at all, while 0 is a real delay that fires as soon as the
    // event loop runs. stallAfterMs below works the same way.
    const qint64 dieAfter = jsonInt(m_scenario, "dieAfterMs", -1);
    if (dieAfter >= 0) {
        QTimer::singleShot(int(dieAfter), this, [this]() {
            if (auto it = m_scenario.find("dieLines"); it != m_scenario.end() && it->is_array())
                for (const Json& item : *it) printScenarioLine(item);
            // _exit() does not flush stdio buffers, so this has to happen first.
            fflush(stdout);
            fflush(stderr);
            // A crash: nothing is cleaned up, a TUN adapter stays behind.
            ::_exit(int(jsonInt(m_scenario, "dieExitCode", 1)));
        });
    }
    const qint64 stallAfter = jsonInt(m_scenario, "stallAfterMs", -1);
    if (stallAfter >= 0) QTimer::singleShot(int(stallAfter), this, [this]() { setStalled(true); });

    if (auto drift = m_scenario.find("selectorDrift"); drift != m_scenario.end() && drift->is_object()) {
        // A copy, since the timer callback outlives the iterator of this block.
        const Json d = *drift;
        QTimer::singleShot(int(jsonInt(d, "afterMs", 0)), this, [this, d]() {
            QString group = jsonText(d, "group");
            if (group.isEmpty()) group = QStringLiteral("proxy");
            OutboundState* g = findOutbound(group);
            // Only a selector drifts, not a urltest group. The check for members also keeps the
            // modulo below from dividing by zero.
            if (!g || !g->isSelector() || g->members.isEmpty()) return;
            QString to = jsonText(d, "to");
            // Without a usable "to" the next member is taken, wrapping at the end: with a, b, c
            // and now c, (2 + 1) % 3 gives a. A "now" that is not in the list has index -1, which
            // also leads to the first member.
            if (to.isEmpty() || !g->members.contains(to)) to = g->members.at((g->members.indexOf(g->now) + 1) % g->members.size());
            // Set directly and not through selected(), so a drift neither shows up in selections()
            // nor triggers stallOnSelect.
            g->now = to;
        });
    }
}

bool Engine::startFlood(QByteArrayList lines, long count, long linesPerS, const QString& statsFile)
{
    // Testing and setting the flag in one atomic step means that two callers cannot both start a
    // flood.
    if (m_flooding->exchange(true)) return false;
    // Detached: an engine that ends mid-flood takes the thread with it.
    std::thread([flooding = m_flooding, lines = std::move(lines), count, linesPerS, statsFile]() {
        // The thread must not touch the Engine, which may be destroyed first. It works on its own
        // copies, a shared pointer to the flag, and an output lock that is static and belongs to
        // no engine.
        const FloodStats stats = writeFlood(STDERR_FILENO, lines, count, linesPerS, &EngineLog::outputLock());
        QFile out(statsFile);
        if (out.open(QIODevice::WriteOnly)) out.write(stats.text());
        // Cleared whether or not the figures could be saved, so that a failed stats file does not
        // block later floods.
        flooding->store(false);
    }).detach();
    return true;
}

// May be called more than once: each container is empty afterwards, so a second call finds nothing
// to close or remove.
void Engine::releaseResources()
{
    m_api.reset();
    m_inbounds.clear();
    for (const QString& name : std::as_const(m_tunAdapters)) platform::wintun_standin::removeAdapter(name);
    m_tunAdapters.clear();
}

// QCoreApplication::exit() only works on a running event loop, which is why failures inside
// start() are returned instead. Resources are released first, so the adapters are gone before the
// loop ends.
void Engine::shutdown(int code)
{
    releaseResources();
    QCoreApplication::exit(code);
}

void Engine::onSignal(int signal)
{
    // Only SIGTERM can be ignored; an interrupt still stops an engine that plays deaf to the soft
    // stop, with exit code 0.
    if (signal == SIGTERM && m_ignoreSoftStop) return;
    shutdown(0);
}
