// The sing-box stand-in. Command lines: "version", and "run -c FILE [--disable-color]
// [-D DIR]". A scenario (JSON) comes from the file named by TREVALUNE_FAKE_ENGINE_SCENARIO
// and from the configuration's "trevalune_fake_engine" object (which wins). Members:
//   version          engine version in "version" and GET /version (default 1.12.4)
//   linesAtStart     lines printed before "sing-box started"
//   lines            lines printed after it: a text, or {"text", "afterMs", "stream": "stdout",
//                    "end": what ends it, "\n" unless given ("" for a line split across writes)}
//   refuseSecret     the control API answers 401 to every request
//   apiDelayMs       the control API (and the started line) comes up this late
//   failAtStart      "adapterBusy" | "accessDenied": print that failure and exit;
//                    "tunSlow": the control API comes up, the slow-TUN warning follows
//                    after tunSlowAfterMs and the engine keeps running, never started
//   failExitCode     exit code of failAtStart (default 1)
//   requireEnv       variables that must be "true", else the deprecation ERROR, its FATAL
//                    and exit 1
//   ignoreSoftStop   SIGTERM is ignored (SIGINT still ends the engine)
//   dieAfterMs       crash after this long (no clean-up), exit code dieExitCode (default 1),
//                    printing dieLines first
//   stallAfterMs     stop carrying traffic after this long; stallOnSelect: after a PUT
//                    /proxies/...; POST /fake/stall and /fake/resume do it on demand
//   outboundReadFailures  the first N reads GET /proxies/<tag> answer 503
//   selectorDrift    {"afterMs", "group" (default "proxy"), "to"}: the selector moves by itself
//   dialFrom         local address for loopback destinations (default 127.0.0.2)
//   defaultDelayUrl  the engine's own delay-test address, used when a delay call names
//                    none or a plain-http one (default https://www.gstatic.com/generate_204)
// GET /fake/selections lists every selector choice made through the control API.
#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QSysInfo>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

#include "engine.h"

namespace {
int g_signalPipe[2] = {-1, -1};

void onSignal(int signal)
{
    const char byte = char(signal);
    [[maybe_unused]] const auto n = ::write(g_signalPipe[0], &byte, 1);
}

int usage()
{
    fputs("Usage:\n  sing-box [command]\n\nAvailable Commands:\n  run         Run service\n  version     Print current version of sing-box\n", stderr);
    return 1;
}

QString versionFromScenario()
{
    // The version command reads only the scenario file, as it takes no configuration.
    const QString path = qEnvironmentVariable("TREVALUNE_FAKE_ENGINE_SCENARIO");
    if (!path.isEmpty()) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly)) {
            try {
                const Json s = parseJson(file.readAll());
                const QString v = jsonString(s, "version");
                if (!v.isEmpty()) return v;
            } catch (const std::exception&) {
            }
        }
    }
    return QStringLiteral("1.12.4");
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) return usage();
    const QString command = args.takeFirst();
    if (command == QLatin1String("version")) {
        const QString text = QStringLiteral("sing-box version %1\n\nEnvironment: go1.23.6 linux/%2\n"
                                            "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls,with_reality_server,with_clash_api\n"
                                            "Revision: 0000000000000000000000000000000000000000\nCGO: disabled\n")
                                 .arg(versionFromScenario(), QSysInfo::buildCpuArchitecture() == QLatin1String("x86_64")
                                                                  ? QStringLiteral("amd64")
                                                                  : QSysInfo::buildCpuArchitecture());
        fputs(text.toUtf8().constData(), stdout);
        return 0;
    }
    if (command != QLatin1String("run")) return usage();

    QString configPath;
    bool color = true;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if ((a == QLatin1String("-c") || a == QLatin1String("--config")) && i + 1 < args.size()) configPath = args.at(++i);
        else if (a == QLatin1String("--disable-color")) color = false;
        else if ((a == QLatin1String("-D") || a == QLatin1String("--directory")) && i + 1 < args.size()) ++i;
        else return usage();
    }
    if (configPath.isEmpty()) configPath = QStringLiteral("config.json");

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return 1;
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    Engine engine(configPath, color);
    QSocketNotifier notifier(g_signalPipe[1], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &engine, [&engine]() {
        char byte = 0;
        if (::read(g_signalPipe[1], &byte, 1) == 1) engine.onSignal(int(byte));
    });

    int exitCode = 0;
    if (!engine.start(exitCode)) {
        engine.releaseResources();
        return exitCode;
    }
    const int code = app.exec();
    engine.releaseResources();
    return code;
}
