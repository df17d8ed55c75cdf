// The copy that the scheduled task starts: waits for the lock port, takes it, confirms
// after its first frame (TREVALUNE_TEST_COPY_MODE=confirm) or never (silent), and keeps a
// report of what it saw in TREVALUNE_TEST_COPY_REPORT. Ends on "trevalune://quit" or
// after a minute.
#include <QCoreApplication>
#include <QSaveFile>
#include <QTimer>

#include "core/async.h"
#include "core/json.h"
#include "elevation/elevated_task.h"
#include "loopback_lock.h"
#include "windows/windows_admin.h"

namespace {
Json g_report = Json::object();

void save()
{
    QSaveFile f(qEnvironmentVariable("TREVALUNE_TEST_COPY_REPORT"));
    if (!f.open(QIODevice::WriteOnly)) return;
    f.write(jsonBytes(g_report));
    f.commit();
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    g_report["args"] = Json::array();
    for (const QString& a : args) g_report["args"].push_back(toStd(a));
    g_report["elevated"] = WindowsAdmin::isElevated();
    g_report["uris"] = Json::array();
    g_report["bound"] = false;
    g_report["confirmed"] = false;
    save();
    if (!args.contains(QStringLiteral("--after-elevation")) || !args.contains(QStringLiteral("--via-task"))) return 2;

    const bool confirm = qEnvironmentVariable("TREVALUNE_TEST_COPY_MODE") == QLatin1String("confirm");
    LoopbackLock lock(quint16(qEnvironmentVariableIntValue("TREVALUNE_LOCK_PORT")));
    lock.onUri = [&app](const QString& uri) {
        g_report["uris"].push_back(toStd(uri));
        save();
        if (uri == QLatin1String("trevalune://quit")) app.exit(0);
    };

    // The lock is handed over: try for it as a copy started after elevation does.
    int tries = 0;
    QTimer retry;
    retry.setInterval(100);
    QObject::connect(&retry, &QTimer::timeout, &app, [&]() {
        if (!lock.bind()) {
            if (++tries > 100) app.exit(3);
            return;
        }
        retry.stop();
        g_report["bound"] = true;
        save();
        if (!confirm) return;
        // The first frame is drawn on the next turn.
        QTimer::singleShot(0, &app, []() {
            auto confirmAndReport = []() -> QCoro::Task<> {
                co_await ElevatedTask::confirmStarted();
                g_report["confirmed"] = true;
                save();
            };
            startDetached(confirmAndReport(), QStringLiteral("подтверждение запуска"));
        });
    });
    retry.start();
    QTimer::singleShot(60000, &app, [&app]() { app.exit(4); });
    return app.exec();
}
