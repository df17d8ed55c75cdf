// Runs the start-up's lock steps as the client does and reports on stdout:
//   "outcome acquired", "outcome coexisting" or "outcome exit N" (then ends with N);
//   while it holds the lock: "show" for a forwarded show command, "uri <masked>" for
//   other URIs. Commands on stdin, one a line: "suspend" gives the port up ("suspended"),
//   "quit" ends.
#include <QCoreApplication>
#include <QSocketNotifier>
#include <cstdio>
#include <iostream>
#include <string>

#include "account/deeplink_auth_service.h"
#include "core/async.h"
#include "instance_start.h"

namespace {
void say(const QString& line)
{
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    SingleInstanceLock lock;
    const InstanceStart start = InstanceStart::runBlocking(lock, app.arguments().mid(1));
    if (start.exitCode) {
        say(QStringLiteral("outcome exit %1").arg(*start.exitCode));
        return *start.exitCode;
    }
    say(start.acquired ? QStringLiteral("outcome acquired") : QStringLiteral("outcome coexisting"));
    if (start.acquired) {
        QObject::connect(lock.listen(), &ForwardedUris::received, &app, [](const QUrl& uri) {
            say(InstanceStart::isShowCommand(uri) ? QStringLiteral("show")
                                                  : QStringLiteral("uri ") + DeeplinkAuthService::maskAuthUri(uri));
        });
    }
    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&lock, &input] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            input.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        if (line == "suspend") {
            auto task = [](SingleInstanceLock& l) -> QCoro::Task<> {
                co_await l.suspend();
                say(QStringLiteral("suspended"));
            };
            startDetached(task(lock), QStringLiteral("probe: suspend"));
        }
    });
    return app.exec();
}
