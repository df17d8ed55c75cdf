// Writes to a sealed store in a loop and reports each committed write on stdout,
// until it is killed. Used to show that a kill mid-write loses nothing committed.
#include <QCoreApplication>
#include <QCoroTask>
#include <cstdio>

#include "platform/sealed_file_store.h"
#include "core/async.h"

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3) return 2;
    SealedFileStore store(QString::fromLocal8Bit(argv[1]), std::make_unique<KeyFileProvider>(QString::fromLocal8Bit(argv[2])));
    auto loop = [&]() -> QCoro::Task<> {
        for (int i = 0; i < 100000; ++i) {
            co_await store.write(QStringLiteral("k%1").arg(i % 20), QStringLiteral("value-%1-").arg(i) + QString(200, QLatin1Char('x')));
            std::printf("committed %d\n", i);
            std::fflush(stdout);
        }
        QCoreApplication::exit(0);
    };
    startDetached(loop(), "writer");
    return app.exec();
}
