// The installer stand-in. Behaviour comes from the environment:
//   TREVALUNE_FAKE_INSTALLER_LOG       file that gets one JSON line per run at start and at
//                                      the end (default: <stand-in root>/fake-installer.jsonl)
//   TREVALUNE_FAKE_INSTALLER_DELAY_MS  time it runs before ending (default 0)
//   TREVALUNE_FAKE_INSTALLER_EXIT      its exit code (default 0)
//   TREVALUNE_FAKE_INSTALLER_VERSION   "DisplayVersion" of the uninstall entry it writes on
//                                      success (default 1.1.0); "none" writes no entry
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include "platform/platform.h"
#include "platform/registry.h"
#include "update/all_users_install.h"
#include "core/json.h"

namespace {
void record(const QString& logFile, Json line)
{
    line["pid"] = QCoreApplication::applicationPid();
    line["at_ms"] = QDateTime::currentMSecsSinceEpoch();
    QDir().mkpath(QFileInfo(logFile).absolutePath());
    QFile f(logFile);
    if (f.open(QIODevice::Append)) f.write(jsonBytes(line) + '\n');
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QString logFile = qEnvironmentVariable("TREVALUNE_FAKE_INSTALLER_LOG");
    if (logFile.isEmpty()) logFile = platform::joinPath(platform::standInRoot(), QStringLiteral("fake-installer.jsonl"));
    const int delayMs = qEnvironmentVariableIntValue("TREVALUNE_FAKE_INSTALLER_DELAY_MS");
    const int exitCode = qEnvironmentVariableIntValue("TREVALUNE_FAKE_INSTALLER_EXIT");
    QString version = qEnvironmentVariable("TREVALUNE_FAKE_INSTALLER_VERSION");
    if (version.isEmpty()) version = QStringLiteral("1.1.0");

    Json args = Json::array();
    for (const QString& a : app.arguments().mid(1)) args.push_back(a.toStdString());
    record(logFile, Json{{"event", "started"}, {"args", args}});

    if (delayMs > 0) QThread::msleep(delayMs);

    if (exitCode == 0 && version != QLatin1String("none")) {
        namespace reg = platform::registry;
        reg::Key key;
        long rc = reg::Key::create(reg::Root::LocalMachine, allUsersUninstallKey(), reg::access::AllAccess, key);
        if (rc == reg::status::Success) rc = key.set(QStringLiteral("DisplayVersion"), reg::Value::sz(version));
        if (rc == reg::status::Success) rc = key.set(QStringLiteral("DisplayName"), reg::Value::sz(QStringLiteral("Trevalune")));
        if (rc != reg::status::Success) record(logFile, Json{{"event", "registry_failed"}, {"status", rc}});
    }
    record(logFile, Json{{"event", "finished"}, {"exit_code", exitCode}});
    return exitCode;
}
