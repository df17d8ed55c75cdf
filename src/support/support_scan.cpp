/*
 * Measures the network with a series of probes and writes the results as a text digest for
 * support. SupportScan::run copies the connection's state into a ScanDigestInput, awaits the
 * probes one after another and passes the whole to formatScanDigest, which does no network work
 * itself. Probes go through a local proxy port when there is one and otherwise by the system's
 * route, while one trace is sent around the tunnel so that the two exit addresses can be compared.
 * Waits on raw sockets and system lookups are bounded by runStep, HTTP requests by the timeouts of
 * probeOptions. A failed probe is returned as a result, so the remaining probes still run.
 */
#include "support/support_scan.h"

#include <QHostInfo>
#include <QNetworkInterface>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QUrl>
#include <QtEndian>
#include <memory>

#include "net/http_client.h"
#include "net/http_error.h"
#include "net/trust_store.h"
#include "privacy/report_redaction.h"
#include "profiles/channel_display.h"
#include "core/dev_override.h"
#include "core/gate.h"
#include "core/swallowed.h"

namespace {

// These limits apply to a step, not to a whole probe: runScanProbeBound waits for up to four steps
// of 6000 ms, so it can take about 24 seconds.
constexpr int kTraceStepMs = 6000;
constexpr int kVolumeStepMs = 12000;
constexpr int kSiteStepMs = 8000;
constexpr int kDohStepMs = 8000;
constexpr qint64 kSystemLookupMs = 6000;
constexpr qint64 kUdpWaitMs = 5000;
// The same number stands as text in the addresses and queries of probeVolume; the two must be
// changed together.
constexpr qint64 kVolumeBytes = 65536;
const QString kUserAgent = QStringLiteral("trevalune-desktop");

// One waited step: opened by the first of pass, fail or the clock running out.
struct Step {
    Gate gate;
    bool ok = false;
    void pass()
    {
        // The first outcome wins. Without this test a signal that arrives after a failure or a
        // timeout could turn ok to true before the waiting code resumes and reads it.
        if (gate.isOpen()) return;
        ok = true;
        gate.open();
    }
    // ok is left alone: it starts false, and after an earlier pass it has to stay true.
    void fail() { gate.open(); }
};

// Runs arm (which wires the step's signals with ctx as context and starts the action) and
// waits for the step within ms of the clock.
template<typename Arm>
QCoro::Task<bool> runStep(Clock& clock, qint64 ms, Arm arm)
{
    // Shared between the waiting code, the timer and the signal handlers, each of which may hold
    // it longest.
    auto step = std::make_shared<Step>();
    // Ends with the step and takes the connections made with it as context along, so the handlers
    // of one step do not fire during the next step on the same socket.
    QObject ctx;
    auto timer = clock.createTimer([step] { step->fail(); }, true);
    // Started before arm, so the time arm itself takes counts too. The action may also finish or
    // fail inside arm, as a short write in runScanProbeBound does.
    timer->start(ms);
    arm(&ctx, step);
    co_await step->gate;
    timer->stop();
    co_return step->ok;
}

HttpClientOptions probeOptions(int stepMs, std::optional<int> proxyPort, const ScanTargets& targets)
{
    HttpClientOptions o;
    // The same limit is set for connecting, sending and receiving separately, so one request can
    // last longer than stepMs.
    o.connectTimeoutMs = stepMs;
    o.sendTimeoutMs = stepMs;
    o.receiveTimeoutMs = stepMs;
    // Accepts any status, so an answer such as 404 or 503 comes back as a response for the probe
    // to judge and not as an HttpError.
    o.validateStatus = [](int) { return true; };
    o.responseType = ResponseType::bytes;
    // Without a port the proxy option keeps its default; run relies on this for the trace that
    // goes around a local proxy.
    if (proxyPort) o.proxy = HttpProxyRule::loopback(static_cast<quint16>(*proxyPort));
    o.extraCaCertificates = targets.extraCaCertificates;
    return o;
}

// Rounds down, so 65535 bytes read as 63 and a transfer just short of the goal is not shown as 64.
QString kb(qint64 bytes) { return QString::number(bytes / 1024); }

QString traceLine(const QString& tag, const ScanProbeResult& r)
{
    const QString head = QStringLiteral("Проба сети [") + tag + QStringLiteral("]");
    // ok requires status 200, so an answer with another status also gets the line for a page that
    // did not answer.
    if (r.ok) return head + QStringLiteral(": страница ответила за %1 мс.").arg(r.elapsedMs);
    return head + QStringLiteral(": страница НЕ ответила (ждали %1 мс).").arg(r.elapsedMs);
}

// A server that keeps the connection open despite "Connection: close" has answered in full
// once the body its headers announce is there.
bool responseComplete(const QByteArray& raw)
{
    const qsizetype headEnd = raw.indexOf("\r\n\r\n");
    // False means "keep reading" to the caller, not that the answer is bad.
    if (headEnd < 0) return false;
    const QByteArray head = raw.left(headEnd).toLower();
    const qsizetype bodyBytes = raw.size() - headEnd - 4;
    // A chunked body announces no total length; it ends with a chunk of size zero.
    if (head.contains("transfer-encoding: chunked")) return raw.endsWith("\r\n0\r\n\r\n") || raw.endsWith("\r\n\r\n0\r\n\r\n");
    const qsizetype at = head.indexOf("\r\ncontent-length:");
    // With neither header only the closing of the connection marks the end, and the reading step
    // passes on that signal by itself.
    if (at < 0) return false;
    const qsizetype end = head.indexOf("\r\n", at + 2);
    bool ok = false;
    // The match is 17 characters long, line break included, so the value starts at at + 17. For
    // the last header end is negative, because head stops before the blank line, and the -1 then
    // takes the rest.
    const qlonglong length = head.mid(at + 17, end < 0 ? -1 : end - at - 17).trimmed().toLongLong(&ok);
    return ok && bodyBytes >= length;
}

bool loopbackHost(const QString& host)
{
    // QHostAddress parses literal addresses and looks nothing up, so the name "localhost" gives a
    // null address and is refused.
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

}

// The words go into reason, not detail: probeLine prints reason for a result that was not measured
// and detail for the other two states. No time is set either.
ProbeResult ProbeResult::skipped(const QString& reason)
{
    ProbeResult r;
    r.state = ProbeState::notMeasured;
    r.reason = reason;
    return r;
}

ProbeResult ProbeResult::okWith(const QString& detail, std::optional<qint64> ms)
{
    ProbeResult r;
    r.state = ProbeState::ok;
    r.detail = detail;
    r.elapsedMs = ms;
    return r;
}

ProbeResult ProbeResult::failedWith(const QString& detail, std::optional<qint64> ms)
{
    ProbeResult r;
    r.state = ProbeState::failed;
    r.detail = detail;
    r.elapsedMs = ms;
    return r;
}

QString measuredViaLabel(MeasuredVia via)
{
    switch (via) {
    case MeasuredVia::tunnel: return QStringLiteral("через ВПН");
    case MeasuredVia::around: return QStringLiteral("мимо ВПН");
    case MeasuredVia::system: return QStringLiteral("путём системы");
    }
    return {};
}

QString ScanTargets::resolverBase() const
{
    QString base = QStringLiteral("https://") + resolverHost;
    // The default HTTPS port is left out, while 8443 would be appended as ":8443".
    if (resolverHttpsPort != 443) base += QStringLiteral(":%1").arg(resolverHttpsPort);
    return base;
}

ScanTargets ScanTargets::standard()
{
    ScanTargets t;
    // In a build without the override the environment is not read at all and the default targets
    // stand.
    if (!DevOverride::compiledIn()) return t;
    const QString base = qEnvironmentVariable("TREVALUNE_DEV_SCAN_BASE").trimmed();
    if (!base.isEmpty()) {
        const QUrl url(base, QUrl::StrictMode);
        // The base must be https on a literal loopback address and have no path. If one condition
        // fails, the default targets are kept as a whole rather than changed in part.
        if (url.isValid() && url.scheme() == QStringLiteral("https") && loopbackHost(url.host()) && url.path().isEmpty()) {
            const QString clean = base.endsWith(QLatin1Char('/')) ? base.chopped(1) : base;
            t.resolverHost = url.host();
            // A base without a port means 443.
            t.resolverHttpsPort = static_cast<quint16>(url.port(443));
            t.speedBase = t.noContentBase = t.testServiceBase = clean;
            t.videoSiteBase = t.imageCdnBase = t.exampleBase = clean;
            t.systemLookupHost = QStringLiteral("localhost");
        } else {
            qWarning("TREVALUNE_DEV_SCAN_BASE is not an https base on a loopback address; ignored");
        }
    }
    const QString dns = qEnvironmentVariable("TREVALUNE_DEV_SCAN_DNS_PORT").trimmed();
    if (!dns.isEmpty()) {
        bool ok = false;
        const uint port = dns.toUInt(&ok);
        // The host tested here is the one the block above may have set, so the base has to be
        // handled before the DNS port.
        if (ok && port > 0 && port < 65536 && loopbackHost(t.resolverHost))
            t.resolverDnsPort = static_cast<quint16>(port);
        else
            qWarning("TREVALUNE_DEV_SCAN_DNS_PORT needs a port and a loopback scan base; ignored");
    }
    t.extraCaCertificates = DevOverride::caCertificates();
    return t;
}

QString scanVerdictWords(const std::optional<QString>& code)
{
    if (!code) return QStringLiteral("попыток подключения ещё не было");
    // A new code needs a row here; until then the digest says that the outcome was not recognised.
    // The match is exact and case-sensitive.
    static const std::pair<const char*, const char*> words[] = {
        {"connected", "подключение прошло успешно"},
        {"silent_tun_failure", "подключение установилось, но трафик через него не пошёл"},
        {"proxy_not_capturing", "режим прокси не смог пропустить трафик"},
        {"xray_proxy_not_capturing", "режим прокси не смог пропустить трафик"},
        {"xray_tun_not_capturing", "подключение установилось в запасной схеме, но трафик через неё не пошёл"},
        {"needs_admin", "не хватило прав на создание сетевого адаптера"},
        {"tls_fragment_unsupported", "на этом компьютере не срабатывает дополнительная защита соединения"},
        {"start_failed", "не удалось запустить подключение"},
        {"engine_rejected_config", "настройки подключения не подошли этой версии приложения"},
        {"no_allowed_engine", "этот профиль не поддерживается на этом компьютере"},
        {"device_limit", "превышен лимит устройств"},
        {"subscription_expired", "подписка не активна"},
        {"config_fetch_failed", "не удалось получить настройки с сервера"},
        {"config_parse_failed", "не удалось разобрать настройки сервера"},
    };
    for (const auto& [key, text] : words)
        if (*code == QLatin1String(key)) return QString::fromUtf8(text);
    return QStringLiteral("итог не распознан");
}

QString probeLine(const QString& name, const ProbeResult& result, std::optional<MeasuredVia> via)
{
    // Returns before the route label and the time are added, since neither has a meaning for
    // something that was not measured.
    if (result.state == ProbeState::notMeasured)
        return name + QStringLiteral(": не измерено — ") + result.reason.value_or(QString()) + QStringLiteral(".");
    QString line = name;
    if (via) line += QStringLiteral(" [") + measuredViaLabel(*via) + QStringLiteral("]");
    if (result.state == ProbeState::ok)
        line += QStringLiteral(": ✅ ") + result.detail.value_or(QStringLiteral("в порядке"));
    else
        line += QStringLiteral(": 🔴 ") + result.detail.value_or(QStringLiteral("не прошла"));
    // A finished line looks like "UDP [путём системы]: ✅ ответ получен (35 мс)."
    if (result.elapsedMs) line += QStringLiteral(" (%1 мс)").arg(*result.elapsedMs);
    return line + QStringLiteral(".");
}

QString formatScanDigest(const ScanDigestInput& in)
{
    const QString around = measuredViaLabel(MeasuredVia::around);
    QStringList lines;
    lines << QStringLiteral("Проверка связи, выполнена приложением:");
    // Three cases: a working connection, a connection attempted for this check that did not come
    // up, and a check of the ordinary network. The order matters, because connectedForCheck can be
    // true in the first case as well.
    if (in.connected)
        lines << QStringLiteral("Что измерено: ВПН-подключение") + (in.proxyMode ? QStringLiteral(" (режим прокси)") : QString())
                     + QStringLiteral(".");
    else if (in.connectedForCheck)
        lines << QStringLiteral("⚠ Что измерено: попытка ВПН-подключения — подключиться не удалось.");
    else
        lines << QStringLiteral("⚠ Что измерено: ОБЫЧНАЯ сеть — ВПН-подключение сейчас выключено.");

    // The channel name is used only while connected and the error message only while not; the
    // message goes through redactEngineLine before it enters the digest.
    if (in.connected && in.channelName)
        lines << QStringLiteral("Состояние: подключено через «") + *in.channelName + QStringLiteral("».");
    else if (in.connected)
        lines << QStringLiteral("Состояние: подключено.");
    else if (in.errorMessage && !in.errorMessage->isEmpty())
        lines << QStringLiteral("Состояние: не подключено — ") + redactEngineLine(*in.errorMessage);
    else
        lines << QStringLiteral("Состояние: не подключено.");

    // The same trace is labelled by what it went through: the tunnel when connected, otherwise the
    // system's own route.
    if (in.traceThrough)
        lines << traceLine(measuredViaLabel(in.connected ? MeasuredVia::tunnel : MeasuredVia::system), *in.traceThrough);

    // No trace at all means that no adapter address was found; a trace that is present but not ok
    // means the attempt itself failed. The two get different lines, and without a connection
    // neither appears.
    if (in.traceAround && in.traceAround->ok)
        lines << traceLine(around, *in.traceAround);
    else if (in.connected && in.traceThrough) {
        if (!in.traceAround)
            lines << QStringLiteral("Проба сети [мимо ВПН]: не измерено — не нашли, через какую сетевую карту уйти мимо.");
        else
            lines << QStringLiteral("Проба сети [мимо ВПН]: замер мимо ВПН на этой системе невозможен (ждали %1 мс).")
                         .arg(in.traceAround->elapsedMs);
    }

    // Compares where the two traces came out. Equal exit addresses mean that the lines marked as
    // going through the VPN were in fact measured around it, so the digest warns against reading
    // them as a check of it. Different ones confirm the path. A missing trace or address allows no
    // conclusion, and those cases are tested first because the comparison dereferences both
    // addresses.
    if (in.connected && in.traceThrough && in.traceThrough->ok) {
        if (!in.traceAround || !in.traceAround->ok)
            lines << QStringLiteral("Проверка пути: сравнить не с чем — мимо ВПН измерить не удалось.");
        else if (!in.traceThrough->exitIp || !in.traceAround->exitIp)
            lines << QStringLiteral("Проверка пути: сравнить не с чем — тот конец не назвал адрес.");
        else if (*in.traceThrough->exitIp == *in.traceAround->exitIp)
            lines << QStringLiteral("🔴 Проверка пути: строки «через ВПН» измерены МИМО ВПН — адрес на выходе тот же, что и без "
                                    "него. Читать их как проверку ВПН нельзя.");
        else
            lines << QStringLiteral("Проверка пути: подтверждено — через ВПН выход с другого адреса.");
    }

    lines << QStringLiteral("Итог последней попытки: ") + scanVerdictWords(in.verdictCode) + QStringLiteral(".");
    lines << in.probeLines;

    // The mode is always among the parts, so the joined line is never empty; the version and the
    // fragment note appear only when they apply.
    QStringList parts;
    if (in.appVersion && !in.appVersion->isEmpty()) parts << QStringLiteral("версия ") + *in.appVersion;
    parts << (in.proxyMode ? QStringLiteral("режим прокси") : QStringLiteral("обычный режим"));
    if (in.tlsFragmentOff) parts << QStringLiteral("дополнительная защита соединения отключена");
    lines << QStringLiteral("Приложение: ") + parts.join(QStringLiteral(" · ")) + QStringLiteral(".");
    return lines.join(QLatin1Char('\n'));
}

std::optional<QString> traceExitIp(const QString& body)
{
    const QStringList lines = body.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        // The first line starting with "ip=" decides: if its value is empty the result is none and
        // later lines are not tried. trimmed also removes the carriage return that a split at line
        // feeds leaves behind.
        if (!line.startsWith(QStringLiteral("ip="))) continue;
        const QString ip = line.mid(3).trimmed();
        if (ip.isEmpty()) return std::nullopt;
        return ip;
    }
    return std::nullopt;
}

QString decodeChunkedText(const QString& text)
{
    // Given "4\r\nabcd\r\n0\r\n\r\n", the first round reads size 4, copies "abcd" and moves pos to
    // 9; the second reads size 0 and stops, which gives "abcd".
    QString out;
    qsizetype pos = 0;
    // Each round takes one chunk; a chunk is at least one character, so this ends.
    while (pos < text.size()) {
        const qsizetype lineEnd = text.indexOf(QStringLiteral("\r\n"), pos);
        if (lineEnd < 0) break;
        QString sizeText = text.mid(pos, lineEnd - pos);
        // A chunk's size may be followed by an extension, so "4;x=1" is cut to "4" before it is
        // read as a hexadecimal number.
        const qsizetype semicolon = sizeText.indexOf(QLatin1Char(';'));
        if (semicolon >= 0) sizeText.truncate(semicolon);
        bool ok = false;
        const qlonglong size = sizeText.trimmed().toLongLong(&ok, 16);
        if (!ok || size <= 0) break;
        const qsizetype start = lineEnd + 2;
        // A chunk that was cut off is dropped, and the chunks decoded before it are still
        // returned.
        if (start + size > text.size()) break;
        out += text.mid(start, size);
        // The extra 2 steps over the line break that follows the chunk's data.
        pos = start + size + 2;
    }
    return out;
}

QByteArray dnsQueryFor(const QString& domain)
{
    QByteArray q;
    // Writes the high byte first, the order DNS uses: 0x0100 becomes the bytes 01 00.
    const auto u16 = [&q](quint16 v) {
        q.append(char(v >> 8));
        q.append(char(v & 0xff));
    };
    u16(0x1234); // id
    u16(0x0100); // recursion desired
    u16(1);      // one question
    // The three zeros are the counts of answer, authority and additional records, which complete
    // the 12-byte header.
    u16(0);
    u16(0);
    u16(0);
    // Each label is written as a length byte and its characters: "example.com" becomes 7 "example"
    // 3 "com", closed by the zero below, and the whole query takes 29 bytes. Empty parts are
    // skipped because a zero length would end the name early.
    for (const QString& label : domain.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        // DNS allows at most 63 bytes in a label; larger values of the length byte have another
        // meaning.
        const QByteArray bytes = label.toLatin1().left(63);
        q.append(char(bytes.size()));
        q.append(bytes);
    }
    q.append(char(0));
    u16(1); // A
    u16(1); // IN
    return q;
}

std::optional<QHostAddress> physicalBindAddress(const QList<ScanInterface>& interfaces)
{
    for (const ScanInterface& i : interfaces) {
        // A socket bound to an adapter of this name would not measure a path around the tunnel, so
        // its addresses are passed over.
        if (i.name.contains(QStringLiteral("Trevalune"), Qt::CaseInsensitive)) continue;
        for (const QHostAddress& a : i.addresses) {
            // Within the remaining adapters the first address that passes the tests is taken, so
            // the order of the list decides. Loopback and self-assigned 169.254 addresses do not
            // lead out to the internet.
            if (a.isNull() || a.isLoopback()) continue;
            const QString text = a.toString();
            if (text.startsWith(QStringLiteral("127.")) || text.startsWith(QStringLiteral("169.254."))
                || text.startsWith(QStringLiteral("172.19.0.")))
                continue;
            return a;
        }
    }
    return std::nullopt;
}

std::optional<QHostAddress> physicalBindAddress()
{
    QList<ScanInterface> list;
    for (const QNetworkInterface& ni : QNetworkInterface::allInterfaces()) {
        ScanInterface i;
        // Both names are joined so that the search in the other overload finds its word in either
        // of them.
        i.name = ni.humanReadableName() + QLatin1Char(' ') + ni.name();
        for (const QNetworkAddressEntry& e : ni.addressEntries()) i.addresses << e.ip();
        list << i;
    }
    return physicalBindAddress(list);
}

SupportScan::SupportScan(Clock& clock, ScanTargets targets, BindAddressSource bindAddress)
    : m_clock(clock), m_targets(std::move(targets)), m_bindAddress(std::move(bindAddress))
{
    // An empty source is replaced by the machine's real adapters, so run can call m_bindAddress
    // without testing it.
    if (!m_bindAddress) m_bindAddress = [] { return physicalBindAddress(); };
}

QCoro::Task<ScanProbeResult> SupportScan::runScanProbe(std::optional<int> proxyPort)
{
    const qint64 start = m_clock.monotonicMs();
    ScanProbeResult r;
    try {
        HttpClient client(probeOptions(kTraceStepMs, proxyPort, m_targets), m_clock);
        HttpRequest request;
        request.path = m_targets.traceUrl();
        request.headers.set("User-Agent", kUserAgent);
        const HttpResponse response = co_await client.send(request);
        // Only 200 counts as ok, but the exit address is looked for in the body of an answer with
        // another status too.
        r.ok = response.status == 200;
        r.exitIp = traceExitIp(response.text());
    } catch (const HttpError&) {
        r.ok = false; // no answer: what the probe measures
    } catch (...) {
        swallowed(QStringLiteral("проверка связи: проба выхода"), std::current_exception());
        r.ok = false;
    }
    // Taken after the try block, so a failed probe also reports how long it waited.
    r.elapsedMs = m_clock.monotonicMs() - start;
    co_return r;
}

// Uses a socket of its own so that it can be bound to source before connecting. It then connects,
// encrypts, sends the request and reads the answer in four waited steps, each run only if the one
// before passed, and takes the raw HTTP text apart by hand.
QCoro::Task<ScanProbeResult> SupportScan::runScanProbeBound(QHostAddress source)
{
    const qint64 start = m_clock.monotonicMs();
    RealWork work = m_clock.beginRealWork();
    ScanProbeResult r;
    QSslSocket socket;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    TrustStore::apply(config, m_targets.extraCaCertificates);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    // The socket takes a copy of the configuration, so the trusted certificates and the verify
    // mode have to be set before this line.
    socket.setSslConfiguration(config);
    socket.setPeerVerifyName(m_targets.resolverHost);
    QSslSocket* s = &socket;
    const QString host = m_targets.resolverHost;
    const quint16 port = m_targets.resolverHttpsPort;

    const QByteArray request = QByteArrayLiteral("GET /cdn-cgi/trace HTTP/1.1\r\nHost: ") + host.toUtf8()
                               + QByteArrayLiteral("\r\nUser-Agent: ") + kUserAgent.toUtf8()
                               + QByteArrayLiteral("\r\nConnection: close\r\n\r\n");
    QByteArray raw;
    // The handlers write to raw through this pointer. That works because they are disconnected
    // together with their step's ctx, while raw lives until the function returns.
    QByteArray* rawOut = &raw;
    // While sending or reading, a close by the server is not a failure, since the answer may
    // already be there; another socket error is. The first two steps do not use this, as a close
    // during connecting or the handshake leaves nothing to read.
    const auto closedOk = [s](std::shared_ptr<Step> step) {
        if (s->error() == QAbstractSocket::RemoteHostClosedError) step->pass();
        else step->fail();
    };
    const auto open = [s, host, port](QObject* ctx, std::shared_ptr<Step> step) {
        // This is only the TCP connection; encryption begins in the next step, which gets its own
        // time limit.
        QObject::connect(s, &QAbstractSocket::connected, ctx, [step] { step->pass(); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, ctx, [step] { step->fail(); });
        s->connectToHost(host, port);
    };
    const auto handshake = [s](QObject* ctx, std::shared_ptr<Step> step) {
        QObject::connect(s, &QSslSocket::encrypted, ctx, [step] { step->pass(); });
        // A certificate error fails the step, and no code here tells the socket to ignore such
        // errors.
        QObject::connect(s, &QSslSocket::sslErrors, ctx, [step] { step->fail(); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, ctx, [step] { step->fail(); });
        s->startClientEncryption();
    };
    const auto flush = [s, request, closedOk](QObject* ctx, std::shared_ptr<Step> step) {
        // The signal also comes for partial writes. The request is out only when both buffers, the
        // plain one and the encrypted one, are empty.
        QObject::connect(s, &QSslSocket::encryptedBytesWritten, ctx, [s, step] {
            if (s->bytesToWrite() == 0 && s->encryptedBytesToWrite() == 0) step->pass();
        });
        QObject::connect(s, &QAbstractSocket::errorOccurred, ctx, [step, closedOk] { closedOk(step); });
        if (s->write(request) != request.size()) step->fail();
    };
    const auto readAll = [s, rawOut, closedOk](QObject* ctx, std::shared_ptr<Step> step) {
        // Three things end the reading well: an answer that responseComplete recognises, a
        // disconnect, and an error that says the server closed. Silence until the time limit fails
        // the step.
        QObject::connect(s, &QIODevice::readyRead, ctx, [s, rawOut, step] {
            *rawOut += s->readAll();
            if (responseComplete(*rawOut)) step->pass();
        });
        QObject::connect(s, &QAbstractSocket::disconnected, ctx, [step] { step->pass(); });
        QObject::connect(s, &QAbstractSocket::errorOccurred, ctx, [step, closedOk] { closedOk(step); });
    };

    // Binding has to come before connecting, because it fixes the address the connection leaves
    // from. Port 0 lets the system choose a free port.
    bool ok = socket.bind(source, 0);
    if (ok) ok = co_await runStep(m_clock, kTraceStepMs, open);
    if (ok) ok = co_await runStep(m_clock, kTraceStepMs, handshake);
    if (ok) ok = co_await runStep(m_clock, kTraceStepMs, flush);
    // A server may answer and close while the request is still being flushed. The signals that
    // readAll waits for have then already passed, so the step is left out and the data is taken
    // from the socket's buffer below.
    if (ok && socket.state() != QAbstractSocket::UnconnectedState) ok = co_await runStep(m_clock, kTraceStepMs, readAll);
    if (ok) {
        raw += socket.readAll();
        const QString text = QString::fromUtf8(raw);
        const qsizetype lineEnd = text.indexOf(QStringLiteral("\r\n"));
        const QString statusLine = lineEnd < 0 ? text : text.left(lineEnd);
        const QStringList words = statusLine.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // "HTTP/1.1 200 OK" gives "200" as the second word. A missing or non-numeric word gives 0,
        // which leaves the probe not ok.
        const int status = words.size() > 1 ? words[1].toInt() : 0;
        const qsizetype headEnd = text.indexOf(QStringLiteral("\r\n\r\n"));
        const QString head = headEnd < 0 ? text : text.left(headEnd);
        // Without the blank line after the headers there is no body, and so no exit address.
        QString body = headEnd < 0 ? QString() : text.mid(headEnd + 4);
        // The chunk sizes have to be taken out first, as they could otherwise split the line that
        // holds the address.
        if (head.toLower().contains(QStringLiteral("transfer-encoding: chunked"))) body = decodeChunkedText(body);
        r.ok = status == 200;
        r.exitIp = traceExitIp(body);
    }
    socket.abort();
    r.elapsedMs = m_clock.monotonicMs() - start;
    co_return r;
}

// Tries the targets in order and lets the first one that answers decide; the next is tried only
// when nothing at all came from the one before. The time reported runs from the first attempt, so
// it includes the targets that stayed silent.
QCoro::Task<ProbeResult> SupportScan::probeVolume(std::optional<int> proxyPort)
{
    const qint64 start = m_clock.monotonicMs();
    struct Target {
        QString url;
        QList<QPair<QString, QString>> query;
    };
    const QList<Target> targets = {
        {m_targets.speedBase + QStringLiteral("/__down"), {{QStringLiteral("bytes"), QStringLiteral("65536")}}},
        {m_targets.noContentBase + QStringLiteral("/generate_204"), {{QStringLiteral("pad"), QStringLiteral("65536")}}},
        {m_targets.testServiceBase + QStringLiteral("/bytes/65536"), {}},
    };
    QString lastKind = HttpError::kindName(HttpError::Kind::unknown);
    for (const Target& target : targets) {
        struct Progress {
            qint64 bytes = 0;
            bool enough = false;
        };
        // Held jointly by the loop and the progress callback stored in the request, so both see
        // the same counts after the request has ended.
        auto progress = std::make_shared<Progress>();
        CancelToken cancel;
        HttpRequest request;
        request.path = target.url;
        request.query = target.query;
        request.cancelToken = cancel;
        request.onReceiveProgress = [progress, cancel](qint64 done, qint64) mutable {
            progress->bytes = std::max(progress->bytes, done);
            // Once 65536 bytes are in, the rest is not needed and the request is cancelled. The
            // cancellation can come back as an HttpError, and enough then tells the handler below
            // that it was a success.
            if (done >= kVolumeBytes && !progress->enough) {
                progress->enough = true;
                cancel.cancel(QStringLiteral("enough"));
            }
        };
        std::optional<qint64> answered;
        try {
            HttpClient client(probeOptions(kVolumeStepMs, proxyPort, m_targets), m_clock);
            const HttpResponse response = co_await client.send(request);
            // Takes the larger of the stored body and the progress count.
            answered = std::max<qint64>(response.body.size(), progress->bytes);
        } catch (const HttpError& e) {
            // Bytes that came before an error still count as an answer: a transfer that stalls at
            // 16384 bytes is reported as 16 КБ of 64 КБ instead of moving on to the next target.
            if (progress->enough || progress->bytes > 0) answered = progress->bytes;
            else lastKind = HttpError::kindName(e.kind());
        } catch (...) {
            swallowed(QStringLiteral("проверка связи: проба объёма"), std::current_exception());
            if (progress->bytes > 0) answered = progress->bytes;
            else lastKind = HttpError::kindName(HttpError::Kind::unknown);
        }
        // Empty only when the request ended in an error before the first byte. An answer of any
        // size ends the search here.
        if (!answered) continue;
        const qint64 ms = m_clock.monotonicMs() - start;
        if (*answered >= kVolumeBytes) co_return ProbeResult::okWith(QStringLiteral("пришло ") + kb(*answered) + QStringLiteral(" КБ"), ms);
        co_return ProbeResult::failedWith(
            QStringLiteral("пришло только ") + kb(*answered) + QStringLiteral(" КБ из %1 КБ").arg(kVolumeBytes / 1024), ms);
    }
    co_return ProbeResult::failedWith(QStringLiteral("ни одна из %1 целей не ответила (").arg(targets.size()) + lastKind + QStringLiteral(")"),
                                      m_clock.monotonicMs() - start);
}

QCoro::Task<ProbeResult> SupportScan::probeSites(std::optional<int> proxyPort)
{
    const qint64 start = m_clock.monotonicMs();
    const QList<QPair<QString, QString>> sites = {
        {QStringLiteral("тяжёлый сервис"), m_targets.videoSiteBase + QStringLiteral("/")},
        {QStringLiteral("раздача картинок"), m_targets.imageCdnBase + QStringLiteral("/generate_204")},
        {QStringLiteral("контрольный сайт"), m_targets.exampleBase + QStringLiteral("/")},
    };
    QStringList failed;
    for (const auto& [name, url] : sites) {
        bool opened = false;
        try {
            HttpClient client(probeOptions(kSiteStepMs, proxyPort, m_targets), m_clock);
            const HttpResponse response = co_await client.get(url);
            // Any status below 500 shows that the site was reached, so 403 or 404 counts as opened
            // while 502 does not.
            opened = response.status < 500;
        } catch (const HttpError&) {
            opened = false; // the site did not answer: what the probe measures
        } catch (...) {
            swallowed(QStringLiteral("проверка связи: проба сайтов"), std::current_exception());
            opened = false;
        }
        // Names are collected in the order of the list, and the failure text uses their number:
        // with one failed site it says 2 of 3 opened and names the missing one.
        if (!opened) failed << name;
    }
    const qint64 ms = m_clock.monotonicMs() - start;
    const int total = static_cast<int>(sites.size());
    if (failed.isEmpty()) co_return ProbeResult::okWith(QStringLiteral("открылись все %1").arg(total), ms);
    co_return ProbeResult::failedWith(QStringLiteral("открылись %1 из %2, не ответили: ").arg(total - failed.size()).arg(total)
                                          + failed.join(QStringLiteral(", ")),
                                      ms);
}

QCoro::Task<ProbeResult> SupportScan::probeDnsSystem(bool proxyInUse)
{
    if (proxyInUse) co_return ProbeResult::skipped(QStringLiteral("в режиме прокси имена разрешает система, мимо канала"));
    const qint64 start = m_clock.monotonicMs();
    RealWork work = m_clock.beginRealWork();
    // Stays empty until the lookup's callback fills it.
    auto info = std::make_shared<std::optional<QHostInfo>>();
    int lookupId = -1;
    const QString host = m_targets.systemLookupHost;
    int* idOut = &lookupId;
    // Passing ctx as the receiver ties the callback to the step, so an answer that arrives after
    // the time limit is not delivered.
    const auto lookup = [info, host, idOut](QObject* ctx, std::shared_ptr<Step> step) {
        *idOut = QHostInfo::lookupHost(host, ctx, [info, step](const QHostInfo& i) {
            *info = i;
            step->pass();
        });
    };
    const bool answered = co_await runStep(m_clock, kSystemLookupMs, lookup);
    const qint64 ms = m_clock.monotonicMs() - start;
    if (!answered) {
        // The time limit ends only the waiting. The lookup itself has to be cancelled by the id
        // that the lambda stored through idOut.
        QHostInfo::abortHostLookup(lookupId);
        co_return ProbeResult::failedWith(QStringLiteral("система не ответила"), ms);
    }
    // The callback fills info before it calls pass, so the value is present whenever answered is
    // true.
    const QHostInfo& i = **info;
    if (i.error() == QHostInfo::NoError && !i.addresses().isEmpty()) co_return ProbeResult::okWith(QStringLiteral("система отвечает"), ms);
    // An answer without addresses and an unknown host both read as an empty result; other lookup
    // errors read as no answer from the system.
    if (i.error() == QHostInfo::NoError || i.error() == QHostInfo::HostNotFound)
        co_return ProbeResult::failedWith(QStringLiteral("система вернула пусто"), ms);
    co_return ProbeResult::failedWith(QStringLiteral("система не ответила"), ms);
}

QCoro::Task<ProbeResult> SupportScan::probeDnsEncrypted(std::optional<int> proxyPort)
{
    const qint64 start = m_clock.monotonicMs();
    try {
        HttpClient client(probeOptions(kDohStepMs, proxyPort, m_targets), m_clock);
        HttpRequest request;
        request.path = m_targets.resolverBase() + QStringLiteral("/dns-query");
        request.query = {{QStringLiteral("name"), m_targets.exampleDomain}, {QStringLiteral("type"), QStringLiteral("A")}};
        // Asks for the answer as JSON text, which is what the search for quoted keys below
        // expects.
        request.headers.set("accept", "application/dns-json");
        const HttpResponse response = co_await client.send(request);
        const qint64 ms = m_clock.monotonicMs() - start;
        if (response.status != 200) co_return ProbeResult::failedWith(QStringLiteral("ответ %1").arg(response.status), ms);
        // The body is searched for these keys and not parsed, so a reply that has neither is
        // reported as one without addresses.
        if (response.body.contains("\"Answer\"") || response.body.contains("\"data\""))
            co_return ProbeResult::okWith(QStringLiteral("шифрованный запрос отвечает"), ms);
        co_return ProbeResult::failedWith(QStringLiteral("ответ без адресов"), ms);
    } catch (const HttpError&) {
        // No answer: what the probe measures.
    } catch (...) {
        swallowed(QStringLiteral("проверка связи: шифрованный запрос"), std::current_exception());
    }
    // Reached only after an exception, because each path through the try block returns.
    co_return ProbeResult::failedWith(QStringLiteral("шифрованный запрос не прошёл"), m_clock.monotonicMs() - start);
}

QCoro::Task<ProbeResult> SupportScan::probeUdp(bool proxyInUse)
{
    if (proxyInUse) co_return ProbeResult::skipped(QStringLiteral("в режиме прокси UDP идёт мимо канала — мерить нечего"));
    const qint64 start = m_clock.monotonicMs();
    RealWork work = m_clock.beginRealWork();
    QUdpSocket socket;
    const QByteArray query = dnsQueryFor(m_targets.exampleDomain);
    const QHostAddress server(m_targets.resolverHost);
    // The resolver host must be a literal address here; a name gives a null QHostAddress. This and
    // a failed bind or send count as not measured rather than failed, since no query went out that
    // could show anything about UDP.
    if (server.isNull() || !socket.bind(QHostAddress::AnyIPv4, 0)) {
        socket.close();
        co_return ProbeResult::skipped(QStringLiteral("не удалось открыть UDP-сокет"));
    }
    if (socket.writeDatagram(query, server, m_targets.resolverDnsPort) != query.size()) {
        socket.close();
        co_return ProbeResult::skipped(QStringLiteral("не удалось открыть UDP-сокет"));
    }
    QUdpSocket* s = &socket;
    const auto listen = [s](QObject* ctx, std::shared_ptr<Step> step) {
        QObject::connect(s, &QIODevice::readyRead, ctx, [s, step] {
            // readyRead does not come again while a datagram is left unread, so the queue is
            // emptied on each signal.
            while (s->hasPendingDatagrams()) {
                const QByteArray datagram = s->receiveDatagram().data();
                // A DNS header alone takes 12 bytes, so a reply has to carry more than that to
                // count.
                if (datagram.size() > 12) step->pass();
            }
        });
    };
    // The query has left before readyRead is connected. A fast reply is still not missed, because
    // the signal comes from the event loop, which does not run between the two.
    const bool replied = co_await runStep(m_clock, kUdpWaitMs, listen);
    socket.close();
    const qint64 ms = m_clock.monotonicMs() - start;
    if (replied) co_return ProbeResult::okWith(QStringLiteral("ответ получен"), ms);
    co_return ProbeResult::failedWith(QStringLiteral("ответа нет — канал роняет UDP"), ms);
}

// Sends nothing; it gives the digest a line that states why the packet size is not measured.
ProbeResult SupportScan::probePacketSizes() const
{
    return ProbeResult::skipped(QStringLiteral("нужен низкоуровневый доступ к сети, которого у приложения нет"));
}

QCoro::Task<QString> SupportScan::run(ScanConnection c, bool connectedForCheck)
{
    const qint64 start = m_clock.monotonicMs();
    // The port alone decides how the probes are routed, while proxyMode only changes the digest's
    // wording.
    const bool proxyInUse = c.localProxyPort.has_value();
    ScanDigestInput in;
    in.appVersion = c.appVersion;
    in.connectedForCheck = connectedForCheck;
    in.channelName = c.channelTag ? userFacingChannelName(*c.channelTag) : std::nullopt;
    in.connected = c.connected;
    in.errorMessage = c.errorMessage;
    in.proxyMode = c.proxyMode;
    in.tlsFragmentOff = c.tlsFragmentOff;
    in.verdictCode = c.verdictCode;

    // After an attempt to connect for this check that failed, no probe runs and the digest carries
    // only the state and the verdict. Without a connection and without such an attempt, this one
    // trace measures the ordinary network.
    if (c.connected || !connectedForCheck) {
        const ScanProbeResult through = co_await runScanProbe(c.localProxyPort);
        in.traceThrough = through;
    }
    if (c.connected) {
        // With a local proxy, going around it just means leaving the proxy out. Otherwise the
        // trace has to be bound to a physical adapter; if none is found, traceAround stays empty
        // and the digest says so.
        if (proxyInUse) {
            const ScanProbeResult around = co_await runScanProbe(std::nullopt);
            in.traceAround = around;
        } else if (const std::optional<QHostAddress> source = m_bindAddress()) {
            const ScanProbeResult around = co_await runScanProbeBound(*source);
            in.traceAround = around;
        }
        // The probes are awaited in turn and do not overlap, so their times add up towards the
        // total printed at the end.
        const ProbeResult volume = co_await probeVolume(c.localProxyPort);
        const ProbeResult sites = co_await probeSites(c.localProxyPort);
        const ProbeResult dnsSystem = co_await probeDnsSystem(proxyInUse);
        const ProbeResult dnsEncrypted = co_await probeDnsEncrypted(c.localProxyPort);
        const ProbeResult udp = co_await probeUdp(proxyInUse);
        const ProbeResult packets = probePacketSizes();
        // The labels are fixed per probe. The system lookup and UDP are marked as the system's
        // route because neither of them takes the proxy port.
        in.probeLines << probeLine(QStringLiteral("Проба прокачкой"), volume, MeasuredVia::tunnel)
                      << probeLine(QStringLiteral("Открытие сайтов"), sites, MeasuredVia::tunnel)
                      << probeLine(QStringLiteral("Имена сайтов (система)"), dnsSystem, MeasuredVia::system)
                      << probeLine(QStringLiteral("Имена сайтов (шифрованно)"), dnsEncrypted, MeasuredVia::tunnel)
                      << probeLine(QStringLiteral("UDP"), udp, MeasuredVia::system)
                      << probeLine(QStringLiteral("Размер пакетов"), packets, std::nullopt);
        // Counted from the start of run, so the two traces are included: 12345 ms reads as "12.3
        // с".
        const double seconds = double(m_clock.monotonicMs() - start) / 1000.0;
        in.probeLines << QStringLiteral("Проверка заняла: ") + QString::number(seconds, 'f', 1) + QStringLiteral(" с.");
    }
    co_return formatScanDigest(in);
}
