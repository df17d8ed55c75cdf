// Engine-line redaction throughput on one thread, over two mixes: the realistic one
// (bench_lines.h: connection lines with hosts and addresses, and the lines that carry
// UUIDs, share links, personal links, home folders and tokens) and a plain one of
// connection lines. Prints lines per second and a digest of the outputs over each mix, so
// two builds can be checked for identical results.
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTextStream>
#include <cstdio>

#include "bench_lines.h"
#include "privacy/report_redaction.h"

namespace {

QStringList lineMix(int count)
{
    QRandomGenerator rng(20261215);
    const QStringList hosts = {"www.google.com", "i.ytimg.com", "rr3---sn-4g5e6nzz.googlevideo.com", "api.telegram.org",
                               "cp.cloudflare.com", "github.com", "api.trevalune.app", "graph.instagram.com",
                               "yandex.ru", "mc.yandex.ru", "static.xx.fbcdn.net", "update.googleapis.com",
                               "de1.node-example.net", "ocsp.digicert.com", "clients4.google.com", "vk.com"};
    const QStringList tags = {"proxy", "direct", "vless-reality", "DE-1 Франкфурт", "auto"};
    auto ip = [&] {
        return QStringLiteral("%1.%2.%3.%4").arg(rng.bounded(1, 224)).arg(rng.bounded(256)).arg(rng.bounded(256)).arg(rng.bounded(1, 255));
    };
    auto pick = [&](const QStringList& l) { return l.at(rng.bounded(l.size())); };
    QStringList out;
    for (int n = 0; n < count; ++n) {
        const QString stamp = QStringLiteral("+0300 2026-12-15 18:%1:%2")
                                  .arg(rng.bounded(60), 2, 10, QChar(u'0'))
                                  .arg(rng.bounded(60), 2, 10, QChar(u'0'));
        const QString id = QStringLiteral("[%1 %2ms]").arg(rng.generate()).arg(rng.bounded(900));
        const QString host = pick(hosts);
        const int port = rng.bounded(4) ? 443 : 80;
        switch (rng.bounded(12)) {
        case 0: case 1:
            out << QStringLiteral("%1 INFO %2 inbound/mixed[mixed-in]: inbound connection from 127.0.0.1:%3").arg(stamp, id).arg(rng.bounded(40000, 60000));
            break;
        case 2: case 3:
            out << QStringLiteral("%1 INFO %2 inbound/mixed[mixed-in]: inbound connection to %3:%4").arg(stamp, id, host).arg(port);
            break;
        case 4: case 5:
            out << QStringLiteral("%1 INFO %2 outbound/vless[%3]: outbound connection to %4:%5").arg(stamp, id, pick(tags), host).arg(port);
            break;
        case 6:
            out << QStringLiteral("%1 DEBUG dns: exchanged A %2. 300 IN A %3").arg(stamp, host, ip());
            break;
        case 7:
            out << QStringLiteral("%1 ERROR %2 connection: open outbound connection: dial tcp %3:443: i/o timeout").arg(stamp, id, ip());
            break;
        case 8:
            out << QStringLiteral("%1 INFO %2 connection: connection upload finished").arg(stamp, id);
            break;
        case 9:
            out << QStringLiteral("%1 INFO router: found process path: C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe").arg(stamp);
            break;
        case 10:
            out << QStringLiteral("2026/12/15 18:06:52.340711 from tcp:127.0.0.1:%1 accepted tcp:%2:%3 [socks-in -> proxy] email: user@example.org")
                       .arg(rng.bounded(40000, 60000)).arg(host).arg(port);
            break;
        default:
            out << QStringLiteral("%1 WARN %2 outbound/urltest[auto]: dial tcp [2001:db8::%3]:443: connect: network is unreachable").arg(stamp, id).arg(rng.bounded(1, 999));
            break;
        }
    }
    return out;
}

template<typename F>
void measure(const char* name, const QStringList& lines, double seconds, F&& fn)
{
    QCryptographicHash digest(QCryptographicHash::Sha256);
    for (const QString& l : lines) digest.addData(fn(l).toUtf8());
    qint64 done = 0;
    QElapsedTimer t;
    t.start();
    while (t.nsecsElapsed() < qint64(seconds * 1e9)) {
        for (const QString& l : lines) {
            const QString r = fn(l);
            done += r.isEmpty() ? 0 : 1;
        }
    }
    const double rate = done / (t.nsecsElapsed() / 1e9);
    std::printf("%-32s %10.0f lines/s   digest %s\n", name, rate, digest.result().toHex().left(16).constData());
}

}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 3.0;
    const QStringList realistic = benchlines::realisticMix(4000);
    const QStringList lines = lineMix(2000);
    const RedactionContext ctx({QStringLiteral("de1.node-example.net")}, {QStringLiteral("WORKSTN-7"), QStringLiteral("ivanov")});
    measure("realistic/engine-line", realistic, seconds, [](const QString& l) { return redactEngineLine(l); });
    measure("realistic/disk-line", realistic, seconds, [](const QString& l) { return redactLogLineForDisk(l); });
    measure("realistic/engine-line+context", realistic, seconds, [&](const QString& l) { return redactEngineLine(l, ctx); });
    measure("plain/engine-line", lines, seconds, [](const QString& l) { return redactEngineLine(l); });
    measure("plain/disk-line", lines, seconds, [](const QString& l) { return redactLogLineForDisk(l); });
    measure("plain/engine-line+context", lines, seconds, [&](const QString& l) { return redactEngineLine(l, ctx); });
    return 0;
}
