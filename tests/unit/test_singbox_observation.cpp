/*
 * Feeds engine log lines to the functions that interpret them and compares the results with
 * expected text or numbers. One function turns a single line into an optional observation, others
 * find its level, sum up a list of lines or read a server index from a tag. Most tests are
 * table-driven: a _data method builds named rows, and the method of the same name runs once for
 * each of them. An absent result is replaced by a plain value such as "null" or -1, so it can be
 * compared like the rest. Some rows pick fixture lines by index, so the order of lines in those
 * fixtures matters.
 */
#include <QTest>

#include "fixture_lines.h"
#include "engines/singbox_observation.h"

using Kind = SingboxLogObservationKind;
// Lets QTest carry the optional as a column type; serverIndex_data() needs it to have a row
// without a tag.
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {
// Left open at the end on purpose: the rows append " routed)" or ")" to it.
const QString kTimeoutObs = QStringLiteral("SingboxObs(SingboxLogObservationKind.tcpTimeout tag=香港-自动 sni=null node");
}

class SingboxObservationTest : public QObject {
    Q_OBJECT
private slots:
    // Each row: a line and the observation's text form ("null" when none).
    void classifies_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        // The line also speaks of a failed tls handshake, which in other rows gives tlsFail; the
        // fragment message has to be recognised first.
        QTest::newRow("fragment stats, any case")
            << "ERROR GetPerTcpConnectionEStats failed: tls handshake error"
            << "SingboxObs(SingboxLogObservationKind.tlsFragmentUnsupported tag=null sni=null)";
        // The two flags have different sources: node comes from the outbound's tag, routed from
        // the "connection:" tag. The next row has no such tag and is not routed.
        QTest::newRow("dial timeout with node tag")
            << "ERROR[0131] connection: open connection using outbound/vless[Node-3]: dial tcp 95.40.58.200:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=Node-3 sni=null node routed)";
        // A refusal has no kind of its own: it is a tcpTimeout with the refused flag set.
        QTest::newRow("actively refused")
            << "ERROR outbound/vless[de-1]: dial tcp 1.2.3.4:443: connectex: No connection could be made because the target machine actively refused it."
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=de-1 sni=null node refused)";
        // Without the word dial the refusal is no tcpTimeout, and the line goes on to the tls
        // rules.
        QTest::newRow("refusal without dial word goes on")
            << "ERROR tls handshake: connection refused" << "SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)";
        // direct is a service tag, not a server: the dial is still reported, but without a tag and
        // without the node flag.
        QTest::newRow("service tag direct") << "INFO outbound/direct[direct]: tcp open to 1.1.1.1"
                                            << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null)";
        // The selector's name is not given as a tag, yet the node flag is set, unlike for direct
        // above.
        QTest::newRow("selector proxy is a node") << "INFO outbound/selector[Proxy]: tcp connect ok"
                                                  << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null node)";
        // A tag this long is rejected altogether, so the node flag is missing too, while the dial
        // is still reported.
        QTest::newRow("tag of 65 characters") << "INFO outbound/vless[" + QString(65, u'x') + "]: tcp dial"
                                              << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null)";
        QTest::newRow("tag of blanks") << "INFO outbound/vless[   ]: tcp dial"
                                       << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null)";
        // The tag runs to the closing bracket, so blanks, a bar and characters outside ASCII stay
        // in it.
        QTest::newRow("cyrillic tag, reality")
            << "error using outbound/vless[Эстония TCP-Vin_Maks|⏳31D]: reality verification failed"
            << "SingboxObs(SingboxLogObservationKind.realityFail tag=Эстония TCP-Vin_Maks|⏳31D sni=null node)";
        // A server name needs a dot to be accepted; without one the handshake is reported with
        // sni=null.
        QTest::newRow("sni without dot") << "INFO tls handshake done server_name=localhost"
                                         << "SingboxObs(SingboxLogObservationKind.tlsHandshakeOk tag=null sni=null)";
        // Server names are lowered, unlike tags, which keep their case as in the row "upper case"
        // below.
        QTest::newRow("sni with key") << "INFO tls handshake done server_name=WWW.Example.com ok"
                                      << "SingboxObs(SingboxLogObservationKind.tlsHandshakeOk tag=null sni=www.example.com)";
        // The timeout stops "tcp open" from counting as a successful dial, and without the word
        // dial it is no tcpTimeout either.
        QTest::newRow("tcp open with timeout") << "WARN tcp open timeout" << "null";
        QTest::newRow("handshake error beats done") << "tls handshake done with error"
                                                    << "SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)";
        QTest::newRow("empty") << "" << "null";
        QTest::newRow("nothing") << "INFO sing-box started (0.12s)" << "null";
        QTest::newRow("certificate not verified")
            << "+0330 2025-08-04 09:52:43 ERROR [3020983053 1.2s] connection: open connection to 1.2.3.4:443 using "
               "outbound/vless[node-1]: tls: failed to verify certificate: x509: certificate signed by unknown authority"
            << "SingboxObs(SingboxLogObservationKind.tlsFail tag=node-1 sni=null node routed)";
        // No outbound is named here, so tag and node are missing; the "connection:" tag alone
        // makes it routed.
        QTest::newRow("dial timeout under the connection tag")
            << "ERROR[0005] [1234 5.0s] connection: open outbound connection: dial tcp 1.2.3.4:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null routed)";
        QTest::newRow("timestamped dial timeout under the connection tag")
            << "+0330 2025-08-04 09:52:43 ERROR [1234 5.0s] connection: open outbound connection: dial tcp 1.2.3.4:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null routed)";
        // A direct outbound cancels the routed flag that the "connection:" tag would otherwise
        // give.
        QTest::newRow("direct outbound under the connection tag")
            << "ERROR[0005] [1234 5.0s] connection: open connection to 1.1.1.1:443 using outbound/direct[direct]: dial tcp 1.1.1.1:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null)";
        // The codes stand between the level and its counter and inside the bracket with the
        // connection number; the second has several parameters.
        QTest::newRow("coloured dial timeout")
            << "\x1b[31mERROR\x1b[0m[0131] [\x1b[38;5;33m3020983053\x1b[0m 5.0s] connection: open outbound connection: dial tcp 1.2.3.4:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null routed)";
        // "[m" without an escape character is ordinary text: a bare code needs digits, as in
        // "[0m". Removing it here would break the tag msk-1.
        QTest::newRow("tag starting with m is no colour code")
            << "ERROR[0131] [12 5.0s] connection: open connection using outbound/vless[msk-1]: dial tcp 95.40.58.200:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=msk-1 sni=null node routed)";
        // A word that only a removed colour code or the lower case makes whole still counts.
        QTest::newRow("colour code inside the dial word")
            << "ERROR connection: open outbound connection: di[0mal tcp 1.2.3.4:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null routed)";
        // After an escape character the digits may be missing, so "[m" is removed and the two
        // halves join to "reality".
        QTest::newRow("escaped colour code inside the reality words")
            << "ERROR using outbound/vless[de-1]: real\x1b[mity verification failed"
            << "SingboxObs(SingboxLogObservationKind.realityFail tag=de-1 sni=null node)";
        QTest::newRow("upper case") << "ERROR OUTBOUND/VLESS[DE-1]: DIAL TCP 1.2.3.4:443: I/O TIMEOUT"
                                    << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=DE-1 sni=null node)";
        QTest::newRow("connection lines tell nothing")
            << "+0300 2026-12-15 18:01:02 INFO [1 0ms] inbound/tun[tun-in]: inbound connection to api.telegram.org:443" << "null";
        // Taking out "[12m" leaves a single closing bracket in the line, which must not disturb
        // the search for the outbound tag.
        QTest::newRow("a bracketed number before m is a colour code")
            << "INFO [12m] outbound/vless[de-1]: tcp dial" << "SingboxObs(SingboxLogObservationKind.tcpDial tag=de-1 sni=null node)";
        // All three lines describe a dial timeout of one node; the middle one, reported by the
        // outbound itself, is not routed.
        const QStringList syslog = fixtureLines("singbox_syslog_dial_timeout.log");
        QTest::newRow("syslog: listen packet connection") << syslog.at(0) << kTimeoutObs + " routed)";
        QTest::newRow("syslog: outbound") << syslog.at(1) << kTimeoutObs + ")";
        QTest::newRow("syslog: open connection") << syslog.at(2) << kTimeoutObs + " routed)";
        QTest::newRow("gui view: reality") << fixtureLines("singbox_reality_failed_gui_view.log").at(0)
            << "SingboxObs(SingboxLogObservationKind.realityFail tag=Эстония TCP-Vin_Maks|⏳31D sni=null node routed)";
    }
    void classifies()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        const auto obs = parseSingboxLine(line);
        QCOMPARE(obs ? obs->toString() : QStringLiteral("null"), expected);
    }

    // The same lines wherever they stand in a longer line: after a run of blanks of every
    // length up to two blocks of the scan, with or without a character beyond ASCII in it.
    void classifiesWherever_data() { classifies_data(); }
    void classifiesWherever()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        // Each line is tried in 18 positions, twice in each. With no blanks there is no place for
        // the wide character, so those two passes are the same.
        for (int blanks = 0; blanks <= 17; ++blanks) {
            for (const bool wide : {false, true}) {
                QString padded = QString(blanks, u' ') + line;
                // Replaces a blank instead of adding a character, so the line starts at the same
                // offset in both passes: with 5 blanks, index 2 is changed.
                if (wide && blanks > 0) padded[blanks / 2] = u'é';
                const auto obs = parseSingboxLine(padded);
                // The message names the padding, because the row name alone would not tell which
                // of the variants failed.
                QVERIFY2((obs ? obs->toString() : QStringLiteral("null")) == expected,
                         qPrintable(QStringLiteral("%1 blanks%2").arg(blanks).arg(wide ? ", one wide" : "")));
            }
        }
    }

    // Each row: a line reported under an inbound, the inbounds of the running configuration,
    // and the observation: routed only under one of those.
    void routedUnderOwnInboundsOnly_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("ownInbounds");
        QTest::addColumn<QString>("expected");
        const QString refused = QStringLiteral("SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null refused");
        const QString linux = "ERROR[0020] inbound/mixed[0]: process connection from 127.0.0.1:43466: dial tcp 3.0.71.95:443: connect: connection refused";
        // An inbound without a tag is printed by its index, here inbound/mixed[0], so the set has
        // to contain "0" for the line to be routed.
        QTest::newRow("untagged inbound by its index, ours") << linux << QStringList{"0"} << refused + " routed)";
        // With an empty set no inbound is known as ours, so the same line keeps refused but loses
        // routed.
        QTest::newRow("untagged inbound, configuration unknown") << linux << QStringList{} << refused + ")";
        QTest::newRow("systemd: refused under our inbound")
            << fixtureLines("singbox_systemd_inbound_refused.log").at(1) << QStringList{"mixed-in", "0"} << refused + " routed)";
        const QStringList server = fixtureLines("singbox_server_reality_invalid_docker.log");
        // The expected kind is tlsFail, not realityFail, and it is not routed although the set
        // names two inbounds.
        QTest::newRow("server log: REALITY refusal under its own inbound")
            << server.at(0) << QStringList{"mixed-in", "tun-in"} << "SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)";
        QTest::newRow("server log: the same later") << server.at(2) << QStringList{"mixed-in"}
                                                    << "SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)";
        QTest::newRow("server log: accepted connection") << server.at(1) << QStringList{"mixed-in"} << "null";
        // socks-lan is not in the set, so the timeout is reported without routed; the next row
        // differs in having mixed-in there.
        QTest::newRow("dial timeout under another inbound")
            << "ERROR[0131] [3020983053 5.0s] inbound/socks[socks-lan]: process connection from 10.0.0.5:5000: dial tcp 95.40.58.200:443: i/o timeout"
            << QStringList{"mixed-in", "tun-in"} << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null)";
        QTest::newRow("dial timeout under our mixed inbound")
            << "+0330 2025-08-04 09:52:43 ERROR [3020983053 5.0s] inbound/mixed[mixed-in]: process connection from 127.0.0.1:5000: dial tcp 95.40.58.200:443: i/o timeout"
            << QStringList{"mixed-in", "tun-in"} << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null routed)";
        // The set matters for lines under an inbound; the "connection:" tag makes a line routed
        // even when the set is empty.
        QTest::newRow("the connection tag needs no inbound")
            << "ERROR[0005] [1234 5.0s] connection: open outbound connection: dial tcp 1.2.3.4:443: i/o timeout" << QStringList{}
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null routed)";
    }
    void routedUnderOwnInboundsOnly()
    {
        QFETCH(QString, line);
        QFETCH(QStringList, ownInbounds);
        QFETCH(QString, expected);
        const auto obs = parseSingboxLine(line, QSet<QString>(ownInbounds.begin(), ownInbounds.end()));
        QCOMPARE(obs ? obs->toString() : QStringLiteral("null"), expected);
    }

    void inboundTagsOfAConfiguration()
    {
        // The index is the position in the whole array, tagged entries included: the tun entry has
        // no tag and becomes "1", the blank tag of the third counts as missing and gives "2".
        const Json config = parseJson(QStringLiteral(R"({"inbounds":[{"type":"mixed","tag":"mixed-in"},{"type":"tun"},{"type":"socks","tag":" "}]})"));
        QCOMPARE(configInboundTags(config), (QSet<QString>{"mixed-in", "1", "2"}));
        // Input of the wrong shape, an object for inbounds or an array for the whole
        // configuration, gives an empty set and no error.
        QCOMPARE(configInboundTags(parseJson(QStringLiteral(R"({"inbounds":{}})"))), QSet<QString>{});
        QCOMPARE(configInboundTags(Json::array()), QSet<QString>{});
    }

    void kindOrder()
    {
        // Pins the numeric values at both places, so a kind inserted between them or before them
        // shows up here.
        QCOMPARE(int(Kind::tcpDial), 0);
        QCOMPARE(int(Kind::tlsFragmentUnsupported), 5);
        QCOMPARE(toString(Kind::tlsFail), QStringLiteral("SingboxLogObservationKind.tlsFail"));
    }

    void serverIndex_data()
    {
        QTest::addColumn<std::optional<QString>>("tag");
        QTest::addColumn<int>("expected"); // -1: none
        // Tags count from 1 and the index from 0, so "vless-3" gives 2. A number of 0 therefore
        // has no index.
        QTest::newRow("3") << std::optional<QString>("vless-3") << 2;
        QTest::newRow("1 and blanks") << std::optional<QString>("node 1  ") << 0;
        QTest::newRow("0") << std::optional<QString>("node0") << -1;
        QTest::newRow("1000") << std::optional<QString>("node1000") << -1;
        // 999 still gives an index, while 1000 above gives none.
        QTest::newRow("999") << std::optional<QString>("n999") << 998;
        QTest::newRow("proxy") << std::optional<QString>("proxy") << -1;
        QTest::newRow("null") << std::optional<QString>() << -1;
    }
    void serverIndex()
    {
        QFETCH(std::optional<QString>, tag);
        QFETCH(int, expected);
        // -1 can stand for none because the smallest real index is 0.
        QCOMPARE(parseServerIdxFromTag(tag).value_or(-1), expected);
    }

    void summary_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("expected"); // "null" for none
        // Denied access is looked for in the whole list, in any case, and wins over the FATAL line
        // that follows it.
        QTest::newRow("access denied anywhere")
            << QStringList{"INFO start", "ERROR open: ACCESS IS Denied", "FATAL wintun in use"} << kNeedsAdminMarker;
        QTest::newRow("fatal already exists")
            << QStringList{"FATAL[0016] start service: initialize inbound/tun[tun-in]: configure tun interface: Cannot create a file when that file already exists."}
            << kAdapterBusyMarker;
        // The name wintun alone is not enough: the line must also say that the adapter is in use
        // or exists, otherwise it is returned as it is.
        QTest::newRow("missing wintun.dll is no conflict")
            << QStringList{"ERROR failed to load wintun.dll"} << "ERROR failed to load wintun.dll";
        // The wording would fit a busy adapter, but a line at info level is no reason for a
        // failure.
        QTest::newRow("info line about tun in use") << QStringList{"INFO tun adapter in use"} << "null";
        // Severity goes before age: the warning is newer, yet the error is returned.
        QTest::newRow("error before warn") << QStringList{"ERROR boom", "WARN later"} << "ERROR boom";
        QTest::newRow("warn wintun in use") << QStringList{"warn: wintun in use"} << kAdapterBusyMarker;
        // Among lines of the same level the last one wins, and the ERROR between them does not
        // count against a FATAL.
        QTest::newRow("newest fatal") << QStringList{"FATAL first", "ERROR x", "FATAL second", "INFO y"} << "FATAL second";
        QTest::newRow("info only") << QStringList{"INFO a", "debug b"} << "null";
        QTest::newRow("empty") << QStringList{} << "null";
        // This line has no level word at all, and the marker is still found.
        QTest::newRow("russian access") << QStringList{"Отказано в доступе."} << kNeedsAdminMarker;
        QTest::newRow("colour remnant, tun exists") << fixtureLines("singbox_tun_exists_colour_remnant.log") << kAdapterBusyMarker;
        QTest::newRow("linux tun exists")
            << QStringList{"FATAL[0000] start service: initialize inbound/tun[tun-in]: configure tun interface: file exists"}
            << kAdapterBusyMarker;
        // A slow adapter start is a warning while the engine goes on; no line says why it failed.
        QTest::newRow("slow tun open as printed") << fixtureLines("singbox_tun_slow_windows.log") << "null";
        // The warning about the slow start is passed over, and the info line does not count, so
        // nothing is left to report.
        QTest::newRow("slow tun open, older wording, counter form")
            << QStringList{"INFO[0000] router: updated default interface Ethernet, index 4",
                           "WARN[0010] inbound/tun[tun-in]: open interface take too much time to finish!"}
            << "null";
        // The skipped warning must not hide the real cause that follows it, here the adapter that
        // already exists.
        QTest::newRow("slow tun open, then the adapter that exists")
            << QStringList{"WARN[0010] inbound/tun[tun-in]: open tun interface take too much time to finish!",
                           "FATAL[0012] start service: initialize inbound/tun[tun-in]: configure tun interface: Cannot create a file when that file already exists."}
            << kAdapterBusyMarker;
        // The error is returned whole, with its time stamp, and not the earlier warning about the
        // same inbound.
        QTest::newRow("slow tun open, then an error")
            << QStringList{"+0800 2024-03-08 20:34:42 WARN inbound/tun[0]: open tun interface take too much time to finish!",
                           "+0800 2024-03-08 20:34:52 ERROR inbound/tun[0]: open interface: The system cannot find the file specified."}
            << "+0800 2024-03-08 20:34:52 ERROR inbound/tun[0]: open interface: The system cannot find the file specified.";
        QTest::newRow("deprecation fatal after its error")
            << fixtureLines("singbox_deprecated_fatal.log")
            << "FATAL[0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_SPECIAL_OUTBOUNDS=true";
        QTest::newRow("deprecation fatal, colour remnant")
            << fixtureLines("singbox_deprecated_fatal_colour_remnant.log")
            << "FATAL [0000] to continuing using this feature, set environment variable ENABLE_DEPRECATED_LEGACY_DNS_SERVERS=true";
        // The level stands behind a time-zone stamp, with a plus or a minus, and has to be found
        // there for these lines to be ignored.
        QTest::newRow("timestamped info and debug only")
            << QStringList{"+0330 2025-08-04 09:52:41 INFO router: updated default interface Wi-Fi, index 11",
                           "+0330 2025-08-04 09:52:42 DEBUG dns: exchange www.example.com. IN A",
                           "-0700 2025-08-04 09:52:43 INFO inbound/mixed[mixed-in]: tcp server started at 127.0.0.1:2080"}
            << "null";
        QTest::newRow("timestamped error among info")
            << QStringList{"+0330 2025-08-04 09:52:43 ERROR [3020983053 5.0s] connection: open outbound connection: dial tcp 1.2.3.4:443: i/o timeout",
                           "+0330 2025-08-04 09:52:44 INFO sing-box started (1.100s)"}
            << "+0330 2025-08-04 09:52:43 ERROR [3020983053 5.0s] connection: open outbound connection: dial tcp 1.2.3.4:443: i/o timeout";
        // Here a syslog or container prefix comes before the level; without looking past it the
        // lines would seem to have no level.
        QTest::newRow("wrapped info lines only")
            << QStringList{"Tue Sep  8 18:28:14 2026 daemon.info sing-box[15310]: INFO[0000] sing-box started (0.88s)",
                           "sing-box-1  | DEBUG[0001] dns: cached www.example.com."}
            << "null";
        // A panic has no level word. Its first line is returned, not the signal, the blank line or
        // the stack trace after it.
        QTest::newRow("go panic")
            << QStringList{"INFO[0000] sing-box started (0.12s)",
                           "panic: runtime error: invalid memory address or nil pointer dereference",
                           "[signal SIGSEGV: segmentation violation code=0x1 addr=0x0 pc=0x0]", "",
                           "goroutine 1 [running]:", "github.com/sagernet/sing-box/route.(*Router).Start(0xc000123)",
                           "\t/build/route/router.go:120 +0x1d"}
            << "panic: runtime error: invalid memory address or nil pointer dereference";
    }
    void summary()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, expected);
        QCOMPARE(summariseEngineLines(lines).value_or(QStringLiteral("null")), expected);
    }

    // Each row: a line as an engine, a wrapper or a paste gives it, and its level.
    void level_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected"); // "none" when the line has none
        const QStringList slow = fixtureLines("singbox_tun_slow_windows.log");
        QTest::newRow("time-zone stamp, info") << slow.at(0) << "info";
        QTest::newRow("time-zone stamp, warn") << slow.at(2) << "warn";
        QTest::newRow("negative zone, error") << "-0700 2006-01-02 15:04:05 ERROR [1234 5.5s] connection: boom" << "error";
        // Both colour-remnant rows need the code between level and counter taken out first, or the
        // level would not stand next to its counter.
        QTest::newRow("colour remnant before the counter") << fixtureLines("singbox_tun_exists_colour_remnant.log").at(1) << "fatal";
        QTest::newRow("reset between level and counter") << fixtureLines("singbox_deprecated_fatal_colour_remnant.log").at(0)
                                                          << "error";
        // The code before INFO ends in the letter m, so it must be removed whole or the level
        // would read as part of a longer word.
        QTest::newRow("escape sequences") << "\x1b[36mINFO\x1b[0m[0000] sing-box started (0.00s)" << "info";
        QTest::newRow("syslog prefix") << fixtureLines("singbox_syslog_dial_timeout.log").at(0) << "error";
        QTest::newRow("systemd prefix") << fixtureLines("singbox_systemd_inbound_refused.log").at(1) << "error";
        QTest::newRow("systemd line without level") << fixtureLines("singbox_systemd_inbound_refused.log").at(0) << "none";
        QTest::newRow("gui view, tab separated") << fixtureLines("singbox_reality_failed_gui_view.log").at(0) << "error";
        QTest::newRow("docker prefix") << "sing-box-1  | ERROR[2638] [3158112543 10.2s] inbound/vless[in]: boom" << "error";
        // The level can also be given as a key, level=debug, with no counter or bracket after it.
        QTest::newRow("key form") << "time=\"2025-08-04\" level=debug msg=\"dns: exchange\"" << "debug";
        // The counter in the brackets may grow beyond its usual four digits in a long run.
        QTest::newRow("counter past four digits") << "WARN[12345] outbound/vless[a]: slow" << "warn";
        // Text without a level word gives no level, even when it names the engine.
        QTest::newRow("command line") << "sing-box -c config.json run" << "none";
    }
    void level()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        QCOMPARE(engineLineLevel(line).value_or(QStringLiteral("none")), expected);
    }
};

QTEST_GUILESS_MAIN(SingboxObservationTest)
#include "test_singbox_observation.moc"
