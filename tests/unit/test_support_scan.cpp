// The self-check's texts: probe lines, verdict words, the digest's lines for each kind of
// measurement, and the pieces the probes read (trace body, chunked body, DNS query,
// interface choice).
#include <QtTest>

#include "support/support_scan.h"

namespace {

// Without an address exitIp stays unset, which is the case of a reply that did not name the exit
// address.
ScanProbeResult trace(bool ok, qint64 ms, std::optional<QString> ip = std::nullopt)
{
    ScanProbeResult r;
    r.ok = ok;
    r.elapsedMs = ms;
    r.exitIp = ip;
    return r;
}

ScanDigestInput connectedBase()
{
    ScanDigestInput in;
    in.connected = true;
    in.appVersion = QStringLiteral("1.4.0");
    in.verdictCode = QStringLiteral("connected");
    in.traceThrough = trace(true, 120, QStringLiteral("203.0.113.7"));
    return in;
}

// split keeps empty parts, so a line feed at the end of the digest would show up as an extra empty
// last line. The tests address digest lines by their position in this list.
QStringList linesOf(const QString& digest) { return digest.split(QLatin1Char('\n')); }

}

// QtTest runs a slot once per row of the slot with the same name plus _data, so such a pair must
// be renamed together. A slot without a partner runs once.
class TestSupportScan : public QObject {
    Q_OBJECT
private slots:
    void probeLineText_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("detail");
        // Zero cannot mean "no time" here, because a time of 0 ms is printed: the "failed without
        // detail" row expects it in brackets.
        QTest::addColumn<qint64>("ms"); // -1: none
        QTest::addColumn<int>("via");   // -1: none
        QTest::addColumn<QString>("expected");
        QTest::newRow("ok with detail and tag") << int(ProbeState::ok) << "пришло 64 КБ" << qint64(35) << int(MeasuredVia::tunnel)
                                                << "Проба прокачкой [через ВПН]: ✅ пришло 64 КБ (35 мс).";
        QTest::newRow("ok without detail or time") << int(ProbeState::ok) << "" << qint64(-1) << -1 << "Проба прокачкой: ✅ в порядке.";
        QTest::newRow("failed without detail") << int(ProbeState::failed) << "" << qint64(0) << int(MeasuredVia::system)
                                               << "Проба прокачкой [путём системы]: 🔴 не прошла (0 мс).";
        // An unmeasured probe loses both the path tag and the time, although the tunnel and 12 ms
        // are passed in. The reason is printed instead.
        QTest::newRow("not measured drops the tag") << int(ProbeState::notMeasured) << "" << qint64(12) << int(MeasuredVia::tunnel)
                                                    << "Проба прокачкой: не измерено — нет причины.";
    }
    void probeLineText()
    {
        QFETCH(int, state);
        QFETCH(QString, detail);
        QFETCH(qint64, ms);
        QFETCH(int, via);
        QFETCH(QString, expected);
        ProbeResult r;
        r.state = ProbeState(state);
        // Detail and time are assigned only when the row has them, so the other rows run with the
        // fields at their defaults, not with an empty text or a negative time.
        if (!detail.isEmpty()) r.detail = detail;
        if (ms >= 0) r.elapsedMs = ms;
        // The expected text of the "not measured" row ends with this reason, so both must change
        // together.
        if (r.state == ProbeState::notMeasured) r.reason = QStringLiteral("нет причины");
        const std::optional<MeasuredVia> tag = via < 0 ? std::nullopt : std::optional<MeasuredVia>(MeasuredVia(via));
        QCOMPARE(probeLine(QStringLiteral("Проба прокачкой"), r, tag), expected);
    }

    void verdictWords_data()
    {
        // A QString column cannot hold a missing code, so a marker text is turned into nullopt in
        // verdictWords. A missing code and an unknown one must give different words: no attempt
        // yet, against a verdict that was not recognised.
        QTest::addColumn<QString>("code"); // "<none>": no code
        QTest::addColumn<QString>("words");
        QTest::newRow("connected") << "connected" << "подключение прошло успешно";
        QTest::newRow("xray proxy") << "xray_proxy_not_capturing" << "режим прокси не смог пропустить трафик";
        QTest::newRow("device limit") << "device_limit" << "превышен лимит устройств";
        QTest::newRow("parse failed") << "config_parse_failed" << "не удалось разобрать настройки сервера";
        QTest::newRow("unknown") << "warp_drive_failed" << "итог не распознан";
        QTest::newRow("none") << "<none>" << "попыток подключения ещё не было";
    }
    void verdictWords()
    {
        QFETCH(QString, code);
        QFETCH(QString, words);
        QCOMPARE(scanVerdictWords(code == QStringLiteral("<none>") ? std::nullopt : std::optional<QString>(code)), words);
    }

    void aroundAndPathLines_data()
    {
        // 0 leaves traceAround unset, while 2 sets a trace with ok false. The two give different
        // probe lines but the same path line, since neither has an address to compare.
        QTest::addColumn<int>("around"); // 0 none, 1 ok, 2 failed
        QTest::addColumn<QString>("aroundIp");
        QTest::addColumn<QString>("aroundLine");
        QTest::addColumn<QString>("pathLine");
        QTest::newRow("no card") << 0 << "" << "Проба сети [мимо ВПН]: не измерено — не нашли, через какую сетевую карту уйти мимо."
                                 << "Проверка пути: сравнить не с чем — мимо ВПН измерить не удалось.";
        QTest::newRow("around failed") << 2 << "" << "Проба сети [мимо ВПН]: замер мимо ВПН на этой системе невозможен (ждали 6001 мс)."
                                       << "Проверка пути: сравнить не с чем — мимо ВПН измерить не удалось.";
        // The address equals the one in connectedBase, so both ways out end at the same place and
        // the digest must warn that the "through the VPN" lines did not go through it.
        QTest::newRow("same exit") << 1 << "203.0.113.7" << "Проба сети [мимо ВПН]: страница ответила за 6001 мс."
                                   << "🔴 Проверка пути: строки «через ВПН» измерены МИМО ВПН — адрес на выходе тот же, что и без него. "
                                      "Читать их как проверку ВПН нельзя.";
        QTest::newRow("other exit") << 1 << "198.51.100.1" << "Проба сети [мимо ВПН]: страница ответила за 6001 мс."
                                    << "Проверка пути: подтверждено — через ВПН выход с другого адреса.";
        // The trace succeeded but named no address. That must not count as a different exit, so
        // the path stays unconfirmed.
        QTest::newRow("no address") << 1 << "" << "Проба сети [мимо ВПН]: страница ответила за 6001 мс."
                                    << "Проверка пути: сравнить не с чем — тот конец не назвал адрес.";
    }
    void aroundAndPathLines()
    {
        QFETCH(int, around);
        QFETCH(QString, aroundIp);
        QFETCH(QString, aroundLine);
        QFETCH(QString, pathLine);
        ScanDigestInput in = connectedBase();
        if (around)
            in.traceAround = trace(around == 1, 6001, aroundIp.isEmpty() ? std::nullopt : std::optional<QString>(aroundIp));
        const QStringList lines = linesOf(formatScanDigest(in));
        QCOMPARE(lines.value(3), QStringLiteral("Проба сети [через ВПН]: страница ответила за 120 мс."));
        QCOMPARE(lines.value(4), aroundLine);
        QCOMPARE(lines.value(5), pathLine);
    }

    void failedConnectHasNoTraceAndRedactsTheError()
    {
        ScanDigestInput in;
        // connected stays false while connectedForCheck is true: a connection was tried for the
        // check and did not come up. No trace is filled in.
        in.connectedForCheck = true;
        in.errorMessage = QStringLiteral("dial tcp: i/o timeout at node.example-vpn.net");
        in.verdictCode = QStringLiteral("start_failed");
        in.tlsFragmentOff = true;
        const QStringList lines = linesOf(formatScanDigest(in));
        // The size is compared first because QCOMPARE leaves the function on failure, and the
        // indexing below needs all five lines. Five also means that no trace or path line was
        // written.
        QCOMPARE(lines.size(), 5);
        QCOMPARE(lines[1], QStringLiteral("⚠ Что измерено: попытка ВПН-подключения — подключиться не удалось."));
        QVERIFY(lines[2].startsWith(QStringLiteral("Состояние: не подключено — ")));
        QCOMPARE(lines[3], QStringLiteral("Итог последней попытки: не удалось запустить подключение."));
        // appVersion is not set, so the line starts with the mode and has no version part; compare
        // the last line in digestHasNoTrailingLineFeed.
        QCOMPARE(lines[4], QStringLiteral("Приложение: обычный режим · дополнительная защита соединения отключена."));
    }

    void stateLines_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("line");
        QTest::newRow("channel") << true << "Нидерланды" << "" << "Состояние: подключено через «Нидерланды».";
        QTest::newRow("no channel") << true << "" << "" << "Состояние: подключено.";
        // An empty error must not leave a dangling dash after "not connected".
        QTest::newRow("empty error") << false << "" << "" << "Состояние: не подключено.";
    }
    void stateLines()
    {
        QFETCH(bool, connected);
        QFETCH(QString, channel);
        QFETCH(QString, error);
        QFETCH(QString, line);
        ScanDigestInput in;
        in.connected = connected;
        // An empty channel name leaves the field unset, whereas the error below is handed over
        // even when it is empty.
        if (!channel.isEmpty()) in.channelName = channel;
        in.errorMessage = error;
        QCOMPARE(linesOf(formatScanDigest(in)).value(2), line);
    }

    void digestHasNoTrailingLineFeed()
    {
        ScanDigestInput in = connectedBase();
        in.proxyMode = true;
        // A probe line is added so that the last line is checked with probes present: the
        // application line still has to close the digest.
        in.probeLines = {QStringLiteral("UDP: не измерено — x.")};
        const QString digest = formatScanDigest(in);
        QVERIFY(!digest.endsWith(QLatin1Char('\n')));
        QCOMPARE(linesOf(digest).value(1), QStringLiteral("Что измерено: ВПН-подключение (режим прокси)."));
        QCOMPARE(linesOf(digest).last(), QStringLiteral("Приложение: версия 1.4.0 · режим прокси."));
    }

    void exitIp_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("ip"); // empty: none
        // The spaces around the address are trimmed, and the key is found although it is not on
        // the first line.
        QTest::newRow("plain") << "fl=1\nip=  198.51.100.4 \nts=1" << "198.51.100.4";
        QTest::newRow("first wins") << "ip=1.2.3.4\nip=5.6.7.8" << "1.2.3.4";
        QTest::newRow("empty") << "ip=\nh=x" << "";
        // "sip=" contains "ip=", so the key has to match from the start of a line and not anywhere
        // in the text.
        QTest::newRow("absent") << "h=x\nsip=1.1.1.1" << "";
    }
    void exitIp()
    {
        QFETCH(QString, body);
        QFETCH(QString, ip);
        // A missing address becomes an empty string, which is how the rows write "none".
        QCOMPARE(traceExitIp(body).value_or(QString()), ip);
    }

    void chunked_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("decoded");
        // Size 4 takes "ip=1", size 6 takes ".2.3.4" with the extension after the semicolon
        // ignored, and size 0 ends the body.
        QTest::newRow("two chunks") << "4\r\nip=1\r\n6;ext=1\r\n.2.3.4\r\n0\r\n\r\n" << "ip=1.2.3.4";
        QTest::newRow("upper hex") << "A\r\n0123456789\r\n0\r\n\r\n" << "0123456789";
        // "zz" is no hexadecimal size, so decoding stops there and keeps what it already has.
        QTest::newRow("bad size stops") << "3\r\nabc\r\nzz\r\nnope\r\n" << "abc";
        // The second chunk announces 9 characters but only 7 are left, counting the line end. The
        // partial chunk is dropped whole.
        QTest::newRow("past the end stops") << "3\r\nabc\r\n9\r\nshort\r\n" << "abc";
    }
    void chunked()
    {
        QFETCH(QString, text);
        QFETCH(QString, decoded);
        QCOMPARE(decodeChunkedText(text), decoded);
    }

    void dnsQueryBytes()
    {
        const QByteArray q = dnsQueryFor(QStringLiteral("example.com"));
        // A DNS query with one question takes 12 header bytes, 13 for this name (a length byte
        // before each of the two labels and a closing zero) and 4 for type and class. The next
        // check fixes every byte, so the query must come out the same on each call.
        QCOMPARE(q.size(), 29);
        QCOMPARE(q.toHex(), QByteArray("123401000001000000000000076578616d706c6503636f6d0000010001"));
    }

    void bindAddressFilters_data()
    {
        QTest::addColumn<QStringList>("interfaces"); // "name=addr,addr"
        QTest::addColumn<QString>("chosen");         // empty: none
        // Loopback is passed over, then the link-local first address of eth0. The second address
        // of the same card wins over wlan0 because it comes earlier.
        QTest::newRow("first usable") << QStringList{"lo=127.0.0.1", "eth0=169.254.3.3,192.168.1.20", "wlan0=10.0.0.5"} << "192.168.1.20";
        QTest::newRow("own adapter by name") << QStringList{"trevalune tunnel=10.9.0.2", "eth0=192.168.1.20"} << "192.168.1.20";
        QTest::newRow("tunnel range") << QStringList{"tun0=172.19.0.1", "eth0=172.20.0.1"} << "172.20.0.1";
        QTest::newRow("only the own adapter") << QStringList{"lo=127.0.0.1,::1", "TREVALUNE=172.19.0.1"} << "";
        // The loopback check has to go beyond the single address 127.0.0.1.
        QTest::newRow("other loopback") << QStringList{"lo2=127.0.0.2"} << "";
    }
    void bindAddressFilters()
    {
        QFETCH(QStringList, interfaces);
        QFETCH(QString, chosen);
        QList<ScanInterface> list;
        for (const QString& entry : interfaces) {
            ScanInterface i;
            // The name is the text before the first equals sign; the rest is split at commas into
            // addresses.
            i.name = entry.section(QLatin1Char('='), 0, 0);
            for (const QString& a : entry.section(QLatin1Char('='), 1).split(QLatin1Char(','))) i.addresses << QHostAddress(a);
            list << i;
        }
        const auto got = physicalBindAddress(list);
        QCOMPARE(got ? got->toString() : QString(), chosen);
    }

    void devTargetsOnLoopbackOnly_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("resolver");
        QTest::newRow("loopback") << "https://127.0.0.1:8443" << "127.0.0.1";
        QTest::newRow("outside refused") << "https://203.0.113.9:8443" << "1.1.1.1";
        QTest::newRow("plain http refused") << "http://127.0.0.1:8080" << "1.1.1.1";
    }
    void devTargetsOnLoopbackOnly()
    {
        QFETCH(QString, base);
        QFETCH(QString, resolver);
        qputenv("TREVALUNE_DEV_SCAN_BASE", base.toUtf8());
        // The message has to be announced before standard() runs. QtTest fails the test if the
        // announced warning never comes, so a refused base must also be reported.
        if (resolver == QStringLiteral("1.1.1.1")) QTest::ignoreMessage(QtWarningMsg, QRegularExpression("TREVALUNE_DEV_SCAN_BASE"));
        const ScanTargets t = ScanTargets::standard();
        // The variable is removed before the comparisons, since a failing QCOMPARE returns at once
        // and would leave it set for the following rows.
        qunsetenv("TREVALUNE_DEV_SCAN_BASE");
        QCOMPARE(t.resolverHost, resolver);
        if (resolver == QStringLiteral("127.0.0.1")) {
            // The trace path is appended to the base with its port, while the example domain keeps
            // its usual value under the override.
            QCOMPARE(t.traceUrl(), QStringLiteral("https://127.0.0.1:8443/cdn-cgi/trace"));
            QCOMPARE(t.exampleDomain, QStringLiteral("example.com"));
        }
    }
};

QTEST_GUILESS_MAIN(TestSupportScan)
#include "test_support_scan.moc"
