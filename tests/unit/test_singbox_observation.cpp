#include <QTest>

#include "services/singbox_observation.h"

using Kind = SingboxLogObservationKind;
Q_DECLARE_METATYPE(std::optional<QString>)

class SingboxObservationTest : public QObject {
    Q_OBJECT
private slots:
    // Each row: a line and the observation's text form ("null" when none).
    void classifies_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("expected");
        QTest::newRow("fragment stats, any case")
            << "ERROR GetPerTcpConnectionEStats failed: tls handshake error"
            << "SingboxObs(SingboxLogObservationKind.tlsFragmentUnsupported tag=null sni=null)";
        QTest::newRow("dial timeout with node tag")
            << "ERROR[0131] connection: open connection using outbound/vless[Node-3]: dial tcp 95.40.58.200:443: i/o timeout"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=Node-3 sni=null node)";
        QTest::newRow("actively refused")
            << "ERROR outbound/vless[de-1]: dial tcp 1.2.3.4:443: connectex: No connection could be made because the target machine actively refused it."
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=de-1 sni=null node refused)";
        QTest::newRow("refusal without dial word goes on")
            << "ERROR tls handshake: connection refused" << "SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)";
        QTest::newRow("linux refused")
            << "ERROR[0020] inbound/mixed[0]: process connection from 127.0.0.1:43466: dial tcp 3.0.71.95:443: connect: connection refused"
            << "SingboxObs(SingboxLogObservationKind.tcpTimeout tag=null sni=null refused)";
        QTest::newRow("service tag direct") << "INFO outbound/direct[direct]: tcp open to 1.1.1.1"
                                            << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null)";
        QTest::newRow("selector proxy is a node") << "INFO outbound/selector[Proxy]: tcp connect ok"
                                                  << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null node)";
        QTest::newRow("tag of 65 characters") << "INFO outbound/vless[" + QString(65, u'x') + "]: tcp dial"
                                              << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null)";
        QTest::newRow("tag of blanks") << "INFO outbound/vless[   ]: tcp dial"
                                       << "SingboxObs(SingboxLogObservationKind.tcpDial tag=null sni=null)";
        QTest::newRow("cyrillic tag, reality")
            << "error using outbound/vless[Эстония TCP-Vin_Maks|⏳31D]: reality verification failed"
            << "SingboxObs(SingboxLogObservationKind.realityFail tag=Эстония TCP-Vin_Maks|⏳31D sni=null node)";
        QTest::newRow("sni without dot") << "INFO tls handshake done server_name=localhost"
                                         << "SingboxObs(SingboxLogObservationKind.tlsHandshakeOk tag=null sni=null)";
        QTest::newRow("sni with key") << "INFO tls handshake done server_name=WWW.Example.com ok"
                                      << "SingboxObs(SingboxLogObservationKind.tlsHandshakeOk tag=null sni=www.example.com)";
        QTest::newRow("tcp open with timeout") << "WARN tcp open timeout" << "null";
        QTest::newRow("handshake error beats done") << "tls handshake done with error"
                                                    << "SingboxObs(SingboxLogObservationKind.tlsFail tag=null sni=null)";
        QTest::newRow("empty") << "" << "null";
        QTest::newRow("nothing") << "INFO sing-box started (0.12s)" << "null";
    }
    void classifies()
    {
        QFETCH(QString, line);
        QFETCH(QString, expected);
        const auto obs = parseSingboxLine(line);
        QCOMPARE(obs ? obs->toString() : QStringLiteral("null"), expected);
    }

    void kindOrder()
    {
        QCOMPARE(int(Kind::tcpDial), 0);
        QCOMPARE(int(Kind::tlsFragmentUnsupported), 5);
        QCOMPARE(toString(Kind::tlsFail), QStringLiteral("SingboxLogObservationKind.tlsFail"));
    }

    void serverIndex_data()
    {
        QTest::addColumn<std::optional<QString>>("tag");
        QTest::addColumn<int>("expected"); // -1: none
        QTest::newRow("3") << std::optional<QString>("vless-3") << 2;
        QTest::newRow("1 and blanks") << std::optional<QString>("node 1  ") << 0;
        QTest::newRow("0") << std::optional<QString>("node0") << -1;
        QTest::newRow("1000") << std::optional<QString>("node1000") << -1;
        QTest::newRow("999") << std::optional<QString>("n999") << 998;
        QTest::newRow("proxy") << std::optional<QString>("proxy") << -1;
        QTest::newRow("null") << std::optional<QString>() << -1;
    }
    void serverIndex()
    {
        QFETCH(std::optional<QString>, tag);
        QFETCH(int, expected);
        QCOMPARE(parseServerIdxFromTag(tag).value_or(-1), expected);
    }

    void summary_data()
    {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("expected"); // "null" for none
        QTest::newRow("access denied anywhere")
            << QStringList{"INFO start", "ERROR open: ACCESS IS Denied", "FATAL wintun in use"} << kNeedsAdminMarker;
        QTest::newRow("fatal already exists")
            << QStringList{"FATAL[0016] start service: initialize inbound/tun[tun-in]: configure tun interface: Cannot create a file when that file already exists."}
            << kAdapterBusyMarker;
        QTest::newRow("missing wintun.dll is no conflict")
            << QStringList{"ERROR failed to load wintun.dll"} << "ERROR failed to load wintun.dll";
        QTest::newRow("info line about tun in use") << QStringList{"INFO tun adapter in use"} << "null";
        QTest::newRow("error before warn") << QStringList{"ERROR boom", "WARN later"} << "ERROR boom";
        QTest::newRow("warn wintun in use") << QStringList{"warn: wintun in use"} << kAdapterBusyMarker;
        QTest::newRow("newest fatal") << QStringList{"FATAL first", "ERROR x", "FATAL second", "INFO y"} << "FATAL second";
        QTest::newRow("info only") << QStringList{"INFO a", "debug b"} << "null";
        QTest::newRow("empty") << QStringList{} << "null";
        QTest::newRow("russian access") << QStringList{"Отказано в доступе."} << kNeedsAdminMarker;
    }
    void summary()
    {
        QFETCH(QStringList, lines);
        QFETCH(QString, expected);
        QCOMPARE(summariseEngineLines(lines).value_or(QStringLiteral("null")), expected);
    }
};

QTEST_GUILESS_MAIN(SingboxObservationTest)
#include "test_singbox_observation.moc"
