// Drives the connection manager's system-proxy steps over the real store and the registry
// stand-in, so a test can kill it at any point:
//   proxy_client STORE KEYFILE connect PORT   apply, print "applied", wait until killed
//   proxy_client STORE KEYFILE start          the start-up clean-up, print "reverted 0|1"
//   proxy_client STORE KEYFILE disconnect     the restore at disconnect, print "restored"
#include <QCoreApplication>
#include <QCoroTask>
#include <cstdio>

#include "platform/sealed_file_store.h"
#include "storage/storage_service.h"
#include "windows/system_proxy_guard.h"
#include "core/async.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 4) return 2;
    SealedFileStore store(QString::fromLocal8Bit(argv[1]), std::make_unique<KeyFileProvider>(QString::fromLocal8Bit(argv[2])));
    StorageService storage(store);
    SystemProxyGuard guard(storage, [](const QString& line) { std::fprintf(stderr, "%s\n", line.toUtf8().constData()); });
    const QByteArray mode = argv[3];
    const int port = argc > 4 ? QByteArray(argv[4]).toInt() : 0;
    auto run = [&]() -> QCoro::Task<> {
        int code = 0;
        try {
            if (mode == "connect") {
                const PerSessionMap<bool> results = co_await guard.apply(port);
                bool ok = false;
                for (const auto& [key, applied] : results) ok = ok || applied;
                std::printf(ok ? "applied\n" : "failed\n");
                std::fflush(stdout);
                co_return; // stays until killed
            }
            if (mode == "start") std::printf("reverted %d\n", int(co_await guard.cleanupOrphan()));
            else if (mode == "disconnect") {
                co_await guard.restore();
                std::printf("restored\n");
            } else code = 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            code = 3;
        }
        std::fflush(stdout);
        QCoreApplication::exit(code);
    };
    startDetached(run(), "proxy client");
    return app.exec();
}
