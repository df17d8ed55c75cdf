/*
 * Builds a list of synthetic log lines by drawing weighted random choices and filling them into
 * fixed templates. One generator, seeded once per call, feeds the helpers and the templates alike,
 * so the text depends on the seed and on the sequence of draws: a draw added, removed or moved
 * changes the lines after it. Each pass of the loop first draws the values that many formats
 * share, then a number that picks the format, and the chosen branch draws whatever else its text
 * needs.
 */
#pragma once
// Engine output lines for the benchmarks, shaped like what sing-box and xray print in a
// real session (connection lines above all, and now and then a line that carries what the
// redaction exists for: hosts, IPv4 and IPv6 addresses, UUIDs, share links, personal
// subscription links, user-home paths and tokens). Deterministic for a seed.
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

namespace benchlines {

// The lines carry no line ending, so a caller that writes them to a stream adds its own. A count
// of zero gives an empty list. Lines are drawn one after another from a single sequence, so with
// the same seed a shorter list is the beginning of a longer one.
inline QStringList realisticMix(int count, quint32 seed = 20261216)
{
    QRandomGenerator rng(seed);
    const QStringList hosts = {"www.google.com", "i.ytimg.com", "rr3---sn-4g5e6nzz.googlevideo.com", "api.telegram.org",
                               "fonts.googleapis.com", "github.com", "api.trevalune.app", "graph.instagram.com",
                               "yandex.ru", "mc.yandex.ru", "static.xx.fbcdn.net", "update.googleapis.com",
                               "de1.node-example.net", "ocsp.digicert.com", "web.whatsapp.com", "vk.com",
                               "пример.рф", "discord.gg", "s3.eu-central-1.amazonaws.com", "mg.facico.top"};
    // Tags hold spaces, a pipe, an emoji and Cyrillic or Chinese letters, so code that reads the
    // lines can't take the text between the brackets for one ASCII word.
    const QStringList tags = {"proxy", "direct", "vless-reality", "DE-1 Франкфурт", "auto", "Эстония TCP-Vin_Maks|⏳31D",
                              "香港-自动", "nl-ams-03"};
    // The name with a space matters in the path templates below, where the user's directory does
    // not end at the first blank.
    const QStringList users = {"Иван Петров", "ivan", "a.smirnova", "Olga", "user"};
    // The upper bound of bounded() is exclusive: the first octet runs from 1 to 223, the middle
    // two from 0 to 255 and the last from 1 to 254.
    auto ip = [&] {
        return QStringLiteral("%1.%2.%3.%4").arg(rng.bounded(1, 224)).arg(rng.bounded(256)).arg(rng.bounded(256)).arg(rng.bounded(1, 255));
    };
    // Groups are printed in hex without padding, so a drawn 26 appears as 1a and the length of the
    // address varies from line to line.
    auto ip6 = [&] {
        return QStringLiteral("2a02:6b8:%1:%2::%3").arg(rng.bounded(0x10000), 0, 16).arg(rng.bounded(0x10000), 0, 16).arg(rng.bounded(1, 0xffff), 0, 16);
    };
    auto hex = [&](int n) {
        QString s;
        for (int k = 0; k < n; ++k) s += QChar(u"0123456789abcdef"[rng.bounded(16)]);
        return s;
    };
    // The alphabet has exactly 64 characters, the URL-safe base64 set, and bounded(64) indexes it
    // without reaching the terminator. The result is random text of n characters, without padding,
    // and not the encoding of some value.
    auto b64 = [&](int n) {
        static const char16_t* a = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
        QString s;
        for (int k = 0; k < n; ++k) s += QChar(a[rng.bounded(64)]);
        return s;
    };
    // Only the 8-4-4-4-12 layout is kept; the version and variant digits are random like the
    // others.
    auto uuid = [&] { return hex(8) + u'-' + hex(4) + u'-' + hex(4) + u'-' + hex(4) + u'-' + hex(12); };
    // The list must not be empty, as there would be no valid index to draw.
    auto pick = [&](const QStringList& l) { return l.at(rng.bounded(l.size())); };
    QStringList out;
    out.reserve(count);
    for (int n = 0; n < count; ++n) {
        // Date and hour are fixed and only minutes and seconds are drawn, padded to two digits (7
        // becomes 07). Successive lines are therefore not in time order.
        const QString stamp = QStringLiteral("+0300 2026-12-15 18:%1:%2")
                                  .arg(rng.bounded(60), 2, 10, QChar(u'0'))
                                  .arg(rng.bounded(60), 2, 10, QChar(u'0'));
        const QString id = QStringLiteral("[%1 %2ms]").arg(rng.generate()).arg(rng.bounded(900));
        // Host and port are drawn on every pass, even for formats that use neither, so these draws
        // don't depend on the kind.
        const QString host = pick(hosts);
        // bounded(4) is zero once in four, so about three quarters of the ports are 443.
        const int port = rng.bounded(4) ? 443 : 80;
        // Each of the 40 values weighs 2.5 percent, and the width of a branch's range is its
        // share. The first three branches cover 0 to 15, or 40 percent; a 17 fails kind < 16,
        // passes kind < 18 and gives the DNS exchange line, a 5 percent share. A new format has to
        // take its values from an existing range or raise the 40.
        const int kind = rng.bounded(40);
        if (kind < 6) {
            out << QStringLiteral("%1 INFO %2 inbound/tun[tun-in]: inbound connection from 172.19.0.1:%3").arg(stamp, id).arg(rng.bounded(40000, 60000));
        } else if (kind < 11) {
            out << QStringLiteral("%1 INFO %2 inbound/tun[tun-in]: inbound connection to %3:%4").arg(stamp, id, host).arg(port);
        } else if (kind < 16) {
            out << QStringLiteral("%1 INFO %2 outbound/vless[%3]: outbound connection to %4:%5").arg(stamp, id, pick(tags), host).arg(port);
        } else if (kind < 18) {
            out << QStringLiteral("%1 DEBUG dns: exchanged A %2. 300 IN A %3").arg(stamp, host, ip());
        } else if (kind < 19) {
            out << QStringLiteral("%1 DEBUG dns: lookup succeed for %2: %3 %4").arg(stamp, host, ip(), ip6());
        } else if (kind < 21) {
            out << QStringLiteral("%1 ERROR %2 connection: open connection to %3:443 using outbound/vless[%4]: reality verification failed")
                       .arg(stamp, id, ip(), pick(tags));
        } else if (kind < 22) {
            out << QStringLiteral("%1 WARN %2 outbound/urltest[auto]: dial tcp [%3]:443: connect: network is unreachable").arg(stamp, id, ip6());
        } else if (kind < 23) {
            // This format has neither the common stamp nor the drawn id; its prefix is constant
            // and only the port and the address vary.
            out << QStringLiteral("ERROR[0020] [1882335306] inbound/mixed[mixed-in]: process connection from 127.0.0.1:%1: dial tcp %2:443: connect: connection refused")
                       .arg(rng.bounded(40000, 60000)).arg(ip());
        } else if (kind < 24) {
            out << QStringLiteral("Tue Sep  8 18:28:14 2026 daemon.err sing-box[15310]: ERROR[0131] [3020983053 5.0s] connection: listen packet connection using  using outbound/urltest[香港-自动]: dial tcp %1:443: i/o timeout")
                       .arg(ip());
        } else if (kind < 25) {
            out << QStringLiteral("%1 INFO router: found process path: C:\\Users\\%2\\AppData\\Roaming\\Telegram Desktop\\Telegram.exe").arg(stamp, pick(users));
        } else if (kind < 26) {
            out << QStringLiteral("%1 DEBUG outbound/urltest[auto]: outbound %2 available: %3ms").arg(stamp, pick(tags)).arg(rng.bounded(20, 400));
        } else if (kind < 28) {
            out << QStringLiteral("2026/12/15 18:06:52.340711 from tcp:127.0.0.1:%1 accepted tcp:%2:%3 [socks-in -> proxy] email: %4@trevalune")
                       .arg(rng.bounded(40000, 60000)).arg(host).arg(port).arg(uuid());
        } else if (kind < 29) {
            // QString::arg gives its values to the lowest-numbered markers. The six values here
            // use up %1 to %6, so the %20 in the fragment stays as literal text. The server is a
            // name, an IPv4 address or a bracketed IPv6 address, the brackets keeping the port
            // apart from the address.
            out << QStringLiteral("%1 ERROR import: parse share link vless://%2@%3:443?encryption=none&flow=xtls-rprx-vision&security=reality&sni=%4&fp=chrome&pbk=%5&sid=%6&type=tcp#DE-1%20Франкфурт: unknown transport")
                       .arg(stamp, uuid(), pick({"de1.node-example.net", "203.0.113.7", "[2001:bc8:32d7:302::10]"}), host, b64(43), hex(8));
        } else if (kind < 30) {
            out << QStringLiteral("%1 WARN subscription: fetch https://api.trevalune.app/sub/u/%2/singbox?mode=auto&device_id=%3: context deadline exceeded")
                       .arg(stamp, b64(24), uuid());
        } else if (kind < 31) {
            out << QStringLiteral("FATAL[0000] decode config at C:\\Users\\%1\\AppData\\Local\\Trevalune\\config\\current.json: outbounds[3].uuid: invalid user id %2")
                       .arg(pick(users), uuid());
        } else if (kind < 32) {
            out << QStringLiteral("%1 ERROR open /home/%2/.local/share/trevalune/logs/sing-box.log: permission denied").arg(stamp, pick(users));
        } else if (kind < 33) {
            out << QStringLiteral("%1 WARN clash-api: unauthorized request from 127.0.0.1:%2, Authorization: Bearer %3")
                       .arg(stamp).arg(rng.bounded(40000, 60000)).arg(b64(32));
        } else if (kind < 34) {
            // Secrets appear here in two notations on one line: as quoted JSON members and as a
            // bare token= pair at the end.
            out << QStringLiteral("%1 DEBUG outbound/vless[%2]: handshake {\"uuid\":\"%3\",\"password\":\"%4\",\"public_key\":\"%5\"} token=%6")
                       .arg(stamp, pick(tags), uuid(), b64(16), b64(43), b64(40));
        } else if (kind < 35) {
            // The one format with nothing to fill in, so its text is identical each time it is
            // drawn.
            out << QStringLiteral("WARN[0000] legacy DNS servers is deprecated in sing-box 1.12.0 and will be removed in sing-box 1.14.0, checkout documentation for migration: https://sing-box.sagernet.org/migration/#migrate-to-new-dns-server-formats");
        } else if (kind < 36) {
            out << QStringLiteral("2022/04/16 13:43:48 [Warning] [1883459213] v2ray.com/core/app/proxyman/outbound: failed to process outbound traffic > v2ray.com/core/proxy/vless/outbound: failed to find an available destination > v2ray.com/core/common/retry: [v2ray.com/core/transport/internet/websocket: failed to dial WebSocket > v2ray.com/core/transport/internet/websocket: failed to dial to (wss://%1/%2/):  > dial tcp %3:443: i/o timeout] > v2ray.com/core/common/retry: all retry attempts failed")
                       .arg(host, hex(12), ip());
        } else if (kind < 37) {
            out << QStringLiteral("%1 INFO clash-api: restful api listening at 127.0.0.1:9090").arg(stamp);
        } else if (kind < 38) {
            out << QStringLiteral("%1 INFO %2 connection: connection upload finished").arg(stamp, id);
        } else if (kind < 39) {
            out << QStringLiteral("%1 ERROR %2 inbound/mixed[mixed-in]: process connection from 127.0.0.1:%3: download: websocket: close 1005 (no status)")
                       .arg(stamp, id).arg(rng.bounded(40000, 60000));
        } else {
            // Reached for kind 39 alone.
            out << QStringLiteral("%1 INFO %2 outbound/direct[direct]: outbound packet connection to [%3]:53").arg(stamp, id, ip6());
        }
    }
    return out;
}

}
