// The targets of the connection self-check, all on this backend: the bulk-download pages,
// the site pages, a DNS-over-HTTPS answer and, when TREVALUNE_DEV_SCAN_DNS_PORT names a
// port, a name server on 127.0.0.1 that answers every A query with 127.0.0.1. The trace
// page is one of the base routes.
#include <QNetworkDatagram>
#include <QUdpSocket>

#include "dev_backend.h"

namespace {

// Gives the connection self-check local targets whose answers are fixed or made from the request.
// The HTTP routes build their reply in place, and both download routes go through one size-capped
// filler. The name server is separate from them: it reads its port from the environment once,
// while the routes are being added, and then answers datagrams from the event loop for as long as
// the backend lives.
constexpr qint64 kMaxDownBytes = 1024 * 1024;

// A negative, missing or unreadable size ends up as 0 and gives an empty body; a larger one is cut
// to 1 MiB, so a request cannot make the backend allocate without bound.
QByteArray filler(qint64 size) { return QByteArray(static_cast<qsizetype>(std::clamp<qint64>(size, 0, kMaxDownBytes)), 'x'); }

// The question copied back with one answer; nothing for what is not a query.
QByteArray dnsAnswer(const QByteArray& query)
{
    // Twelve bytes is the fixed DNS header. The top bit of byte 2 marks a response, which gets no
    // answer, so two servers cannot keep replying to each other.
    if (query.size() < 12 || (static_cast<uchar>(query[2]) & 0x80)) return {};
    qsizetype end = 12;
    while (end < query.size() && query[end] != 0) end += 1 + static_cast<uchar>(query[end]);
    // For the name "ab.c" the loop stops at 12 + 3 + 2 = 17, and the question ends at 17 + 5 = 22.
    end += 1 + 4; // the root label, type and class
    if (end > query.size()) return {};
    QByteArray a = query.left(end);
    a[2] = char(0x81);
    a[3] = char(0x80);
    a[6] = 0;
    a[7] = 1; // one answer
    // left(end) dropped whatever followed the question, so the authority and additional counts
    // must be zero too.
    a[8] = a[9] = a[10] = a[11] = 0;
    const char answer[] = {char(0xc0), 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 127, 0, 0, 1};
    a.append(answer, sizeof answer);
    return a;
}

void startNameServer(DevBackend& backend)
{
    const QString setting = qEnvironmentVariable("TREVALUNE_DEV_SCAN_DNS_PORT").trimmed();
    if (setting.isEmpty()) return;
    bool ok = false;
    const uint port = setting.toUInt(&ok);
    // The range is checked before the cast to quint16, which would turn 70000 into 4464.
    if (!ok || port == 0 || port > 65535) {
        qWarning("TREVALUNE_DEV_SCAN_DNS_PORT is not a port; no name server");
        return;
    }
    auto* socket = new QUdpSocket(&backend);
    if (!socket->bind(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(port))) {
        qWarning("name server: cannot bind 127.0.0.1:%u", port);
        delete socket;
        return;
    }
    QObject::connect(socket, &QUdpSocket::readyRead, socket, [socket] {
        // Drained in a loop because one readyRead can stand for several datagrams.
        while (socket->hasPendingDatagrams()) {
            const QNetworkDatagram d = socket->receiveDatagram();
            const QByteArray answer = dnsAnswer(d.data());
            if (!answer.isEmpty()) socket->writeDatagram(answer, d.senderAddress(), static_cast<quint16>(d.senderPort()));
        }
    });
}

}

void addScanRoutes(DevBackend& backend)
{
    backend.addRoute("GET", QStringLiteral("/__down"), [](const DevRequest& request) {
        return DevReply::bytes(filler(request.query.queryItemValue(QStringLiteral("bytes")).toLongLong()), "application/octet-stream");
    });
    backend.addRoute("GET", QStringLiteral("/generate_204"), [](const DevRequest&) { return DevReply::empty(204); });
    backend.addRoute("GET", QStringLiteral("/bytes/*"), [](const DevRequest& request) {
        // "/bytes/500" splits into "", "bytes" and "500", so section 2 is the size.
        return DevReply::bytes(filler(request.path.section(QLatin1Char('/'), 2, 2).toLongLong()), "application/octet-stream");
    });
    backend.addRoute("GET", QStringLiteral("/"), [](const DevRequest&) {
        return DevReply::bytes(QByteArrayLiteral("<!doctype html><title>Example</title><p>Example page.</p>"), "text/html; charset=utf-8");
    });
    backend.addRoute("GET", QStringLiteral("/dns-query"), [](const DevRequest& request) {
        const QString name = request.query.queryItemValue(QStringLiteral("name"));
        if (request.header("accept") != QStringLiteral("application/dns-json") || name.isEmpty())
            return DevReply::text(QStringLiteral("bad request"), 400);
        return DevReply::json(Json{{"Status", 0},
                                   {"Question", Json::array({Json{{"name", name.toStdString()}, {"type", 1}}})},
                                   {"Answer", Json::array({Json{{"name", name.toStdString()}, {"type", 1}, {"TTL", 60}, {"data", "127.0.0.1"}}})}});
    });
    startNameServer(backend);
}
