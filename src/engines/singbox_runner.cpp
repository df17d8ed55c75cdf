#include "engines/singbox_runner.h"

#include <stdexcept>

#include "engines/local_inbound_auth.h"
#include "privacy/report_redaction.h"
#include "storage/singbox_paths.h"
#include "core/json_memo.h"
#include "core/swallowed.h"
#include "windows/wintun_cleaner.h"
#include "core/async.h"

namespace {
constexpr qint64 kLeftoverPauseMs = 500;

Json takeObject(Json& parent, const char* key)
{
    auto it = parent.find(key);
    if (it == parent.end() || it->is_null()) return Json::object();
    if (!it->is_object()) throw std::runtime_error(std::string(key) + " is not an object");
    return *it;
}

bool isAdapterBusyFailure(const std::optional<QString>& error)
{
    const QString text = error.value_or(QString());
    if (text == kAdapterBusyMarker) return true;
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("already exists"));
}
}

SingboxRunner::SingboxRunner(QString exePath, Clock& clock, QString controlAddress)
    : EngineProcessRunner(std::move(exePath), QStringLiteral("sing-box"), clock),
      m_controlAddress(std::move(controlAddress))
{
    HttpClientOptions options;
    options.baseUrl = QStringLiteral("http://") + m_controlAddress;
    options.connectTimeoutMs = 1000;
    options.sendTimeoutMs = 1000;
    options.receiveTimeoutMs = 1000;
    options.validateStatus = statusBelow(500);
    m_http = std::make_unique<HttpClient>(options, clock);
}

SingboxRunner::~SingboxRunner() = default;

QString SingboxRunner::configFilePath() const { return SingboxPaths::currentConfigFile(); }

QString SingboxRunner::ensureClashApi(const QString& config)
{
    Json root = jsonmemo::take(config);
    addClashApi(root);
    return jsonText(root);
}

QString SingboxRunner::prepareRunConfig(const QString& config)
{
    // The patches before the start leave the decoded configuration behind: no second decoding.
    Json root = jsonmemo::take(config);
    return toQString(runConfigText(root));
}

QByteArray SingboxRunner::prepareRunConfig(Json& root) { return QByteArray::fromStdString(runConfigText(root)); }

std::string SingboxRunner::runConfigText(Json& root)
{
    addClashApi(root);
    m_ownInbounds = configInboundTags(root);
    return root.dump();
}

void SingboxRunner::addClashApi(Json& root)
{
    if (!root.is_object()) throw std::runtime_error("config root is not an object");
    Json experimental = takeObject(root, "experimental");
    Json clashApi = takeObject(experimental, "clash_api");
    // Readiness asks controlAddress, so the engine must listen there.
    clashApi["external_controller"] = toStd(m_controlAddress);
    const QString secret = LocalInboundAuth::random().secret;
    m_clashSecret = secret;
    clashApi["secret"] = toStd(secret);
    experimental["clash_api"] = std::move(clashApi);
    root["experimental"] = std::move(experimental);
}

QCoro::Task<bool> SingboxRunner::start(QString config) { return startConfig(EngineConfig{std::move(config), nullptr}); }

QCoro::Task<bool> SingboxRunner::startConfig(EngineConfig config)
{
    const Alive runner = alive();
    for (int n = 1;; ++n) {
        const bool started = co_await startAttempt(config);
        if (!*runner) co_return false;
        if (started) co_return true;
        if (!isAdapterBusyFailure(m_lastError) || n == kMaxAttempts) co_return false;
        const qint64 pauseS = 5 * n;
        m_recentLines.append(QStringLiteral("wintun adapter still locked, retrying in %1s (attempt %2/3)").arg(pauseS).arg(n));
        while (m_recentLines.size() > kMaxRecentLines) m_recentLines.removeFirst();
        co_await m_clock.sleep(pauseS * 1000);
        if (!*runner) co_return false;
    }
}

QCoro::Task<std::optional<EngineProcessRunner::LaunchPlan>> SingboxRunner::prepareLaunch(EngineConfig config)
{
    QByteArray prepared;
    std::optional<QString> parseError;
    try {
        // The text as UTF-8 straight from the encoder: the file's bytes, without a detour
        // through a QString.
        if (config.value) {
            prepared = prepareRunConfig(*config.value);
        } else {
            Json root = jsonmemo::take(config.text);
            prepared = prepareRunConfig(root);
        }
    } catch (const std::exception& e) {
        parseError = QString::fromUtf8(e.what());
    }
    if (parseError) {
        m_lastError = QStringLiteral("Не удалось разобрать конфиг: ") + *parseError;
        co_await nextTurn();
        co_return std::nullopt;
    }

    const Alive runner = alive();
    if (!co_await saveConfigOrReport(std::move(prepared), QStringLiteral("Не удалось сохранить конфиг: "))) co_return std::nullopt;
    if (!*runner) co_return std::nullopt;

    openDayLog();

    try {
        const std::optional<int> code = co_await killLeftovers();
        if (!*runner) co_return std::nullopt;
        if (code) {
            appendAppNote(QStringLiteral("перед запуском: принудительное снятие остатков, код %1").arg(*code));
            WintunCleaner::deleteAdapter();
            co_await m_clock.sleep(kLeftoverPauseMs);
        }
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("снятие остатков движка"), e);
    }
    if (!*runner) co_return std::nullopt;

    LaunchPlan plan;
    plan.environment = QProcessEnvironment::systemEnvironment();
    plan.environment.insert(QStringLiteral("ENABLE_DEPRECATED_LEGACY_DNS_SERVERS"), QStringLiteral("true"));
    plan.environment.insert(QStringLiteral("ENABLE_DEPRECATED_MISSING_DOMAIN_RESOLVER"), QStringLiteral("true"));
    plan.arguments = QStringList{QStringLiteral("run"), QStringLiteral("-c"), SingboxPaths::currentConfigFile(),
                                 QStringLiteral("--disable-color")};
    co_return plan;
}

QCoro::Task<bool> SingboxRunner::waitUntilReady(QProcess* process)
{
    const Alive runner = alive();
    const qint64 deadline = m_clock.monotonicMs() + kReadinessDeadlineMs;
    for (;;) {
        if (m_clock.monotonicMs() >= deadline || !m_process || m_process != process) co_return false;
        const std::optional<int> status = co_await fetchVersion(m_clashSecret);
        if (!*runner) co_return false;
        if (status == 200 && m_process == process) {
            // Ours refuses a wrong secret; an engine that takes any is another program's.
            const std::optional<int> stranger = co_await fetchVersion(QStringLiteral("wrong-") + LocalInboundAuth::random().secret);
            if (!*runner) co_return false;
            if (stranger == 401) co_return m_process == process;
            if (stranger == 200) {
                m_engineVersion.reset(); // that answer was not our engine's
                m_lastError = foreignControllerText();
                co_return false;
            }
        }
        co_await m_clock.sleep(kProbePauseMs);
        if (!*runner) co_return false;
    }
}

std::optional<QString> SingboxRunner::summariseRecentLines() const { return ::summariseEngineLines(m_recentLines); }

QString SingboxRunner::notReadyText() const { return QStringLiteral("sing-box не ответил по управляющему каналу"); }

QString SingboxRunner::foreignControllerText() const
{
    return QStringLiteral("Порт управления %1 занят другой программой").arg(m_controlAddress);
}

QCoro::Task<std::optional<int>> SingboxRunner::fetchVersion(std::optional<QString> secret)
{
    HttpHeaders headers;
    if (secret && !secret->isEmpty()) headers.set("Authorization", QStringLiteral("Bearer ") + *secret);
    try {
        const HttpResponse response = co_await m_http->get(QStringLiteral("/version"), headers);
        if (response.status != 200) co_return response.status;
        // Only our engine's answer names the version.
        if (secret != m_clashSecret) co_return 200;
        std::optional<Json> body = response.json;
        if (!body && !response.body.isEmpty()) {
            try {
                body = parseJson(response.body);
            } catch (const std::exception&) {
            }
        }
        const QString version = body ? jsonString(*body, "version") : QString();
        if (!version.isEmpty()) m_engineVersion = version;
        co_return 200;
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
}

QCoro::Task<bool> SingboxRunner::isRunning()
{
    // The process decides: a control API that answers late, or not at all under load, is
    // slow, not gone.
    co_await nextTurn();
    co_return engineLives();
}

void SingboxRunner::onEngineLine(const QString& line)
{
    try {
        if (const auto parsed = parseSingboxLine(line, m_ownInbounds)) emit observation(*parsed);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("обработчик наблюдений движка"), e);
    } catch (...) {
        swallowed(QStringLiteral("обработчик наблюдений движка"), std::current_exception());
    }
}

void SingboxRunner::appendAppNote(const QString& note)
{
    if (!hasDayLog()) return;
    try {
        writeDayLog(logTime() + QStringLiteral(" [приложение] ") + maskPersonalLinks(note));
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("заметка в журнал движка"), e);
    }
}

void SingboxRunner::writeStopNote(const QString& note) { appendAppNote(note); }

void SingboxRunner::afterStop() { WintunCleaner::deleteAdapter(); }
