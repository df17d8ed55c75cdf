// devbackend: the local backend for demo runs.
//   devbackend [--port N] [--state-dir DIR] [--seed-conversation N]
// Prints its base URL, then a line per accepted telemetry event; with --state-dir writes the CA, the signing key and an env file
// for the client's development override into DIR.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>
#include <cstdio>

#include "dev_backend.h"
#include "dev_devices.h"
#include "dev_accounts.h"
#include "dev_feedback.h"
#include "dev_support.h"
#include "dev_telemetry.h"
#include "routes_subscription.h"

// Parses the command line, brings up the backend with its per-feature state objects, publishes its
// address and then stays in the event loop. Each feature's state is reached through a static
// of(backend), so the backend must exist first and outlive the loop. Seeding and the state folder
// come after start(), and the base URL is printed after those, so a caller that waits for that
// line finds the setup done. A bad option value ends the run with code 2, an exception with code
// 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("devbackend"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local HTTPS backend for development and tests"));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (0 = any free port)."),
                                        QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
                                         QStringLiteral("Folder for ca.pem, signing-keys, base-url and env."),
                                         QStringLiteral("dir"));
    const QCommandLineOption seedOption(QStringLiteral("seed-conversation"),
                                        QStringLiteral("A support conversation of N messages for the demo account (benchmarks)."),
                                        QStringLiteral("n"));
    const QCommandLineOption nodesOption(QStringLiteral("subscription-nodes"),
                                         QStringLiteral("Subscriptions of N nodes per variant (benchmarks)."), QStringLiteral("n"));
    parser.addOption(portOption);
    parser.addOption(nodesOption);
    parser.addOption(stateOption);
    parser.addOption(seedOption);
    parser.process(app);

    bool ok = false;
    // toUInt clears ok for text such as "abc" or "-1". The upper bound matters because the value
    // is narrowed to quint16 below: 65536 would wrap to 0 and silently mean any free port.
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "devbackend: bad --port value\n");
        return 2;
    }

    QTextStream out(stdout);
    try {
        DevBackend backend;
        // The demo's client signs its subscription requests; an unsigned one is refused here.
        DevDevices::of(backend).requireSignature = true;
        backend.start(quint16(port));
        DevFeedback::of(backend).startOrigins();
        if (parser.isSet(seedOption)) {
            // toInt yields 0 for text that is not a number, so the single test for values of 0 or
            // less refuses both bad text and useless counts.
            const int messages = parser.value(seedOption).toInt();
            const DevAccounts::Account* demo = DevAccounts::of(backend).byLogin(QStringLiteral("demo"));
            if (messages <= 0 || !demo) {
                std::fprintf(stderr, "devbackend: bad --seed-conversation value\n");
                return 2;
            }
            DevSupport::of(backend).seedThread(demo->id, messages, QStringLiteral("Длинная переписка"));
        }
        if (parser.isSet(nodesOption)) {
            const int nodes = parser.value(nodesOption).toInt();
            if (nodes <= 0) {
                std::fprintf(stderr, "devbackend: bad --subscription-nodes value\n");
                return 2;
            }
            serveNodes(backend, nodes);
        }
        if (parser.isSet(stateOption)) backend.writeStateDir(parser.value(stateOption));
        // Qt::endl also flushes, so a process reading this output through a pipe gets the URL at
        // once.
        out << backend.baseUrl() << Qt::endl;
        // Then one line "telemetry: <type>" per accepted event, for demo runs and their tests.
        QTimer telemetryLines;
        // Index of the first event not yet printed, kept between ticks because acceptedEvents()
        // returns the whole list. With 3 printed and 5 accepted, the next tick prints indexes 3
        // and 4.
        qsizetype printed = 0;
        QObject::connect(&telemetryLines, &QTimer::timeout, &app, [&] {
            const QList<Json> events = DevTelemetry::of(backend).acceptedEvents();
            for (; printed < events.size(); ++printed)
                out << "telemetry: " << QString::fromStdString(events.at(printed).value("type", "")) << Qt::endl;
        });
        // Captured locals stay valid for the timer, since app.exec() runs inside this scope.
        telemetryLines.start(500);
        return app.exec();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
