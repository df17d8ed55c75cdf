#pragma once
// The real app and the local backend started for one test in a temp folder of its own, and
// the app driven through its automation link as a person would. A test class derives from
// it, calls begin() in init() and end() in cleanup().
#include <QEventLoop>
#include <QList>
#include <QLocalServer>
#include <QMap>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

#include "core/json.h"
#include "object_names.h"

class AppDriver {
public:
    // Blocks in an event loop until done() holds, a watched signal arrives after which it
    // does, or the time is up; also looks every 100 ms, for what no signal announces.
    static bool waitUntil(const std::function<bool()>& done, int ms, const std::function<void(QEventLoop&)>& watch = {});
    static void stop(QProcess& p);
    static QString program(const char* name);
    // Fails the test when the app, the backend or the engine stand-in is not built.
    static void requirePrograms();
    // Skips the test case in a build without the development override, then the above;
    // called last in initTestCase().
    static void requireAutomation();

    // The current user's proxy settings key, and its ProxyEnable, ProxyServer and
    // ProxyOverride as "name=value" lines.
    static QString internetSettingsKey();
    static QStringList proxyValues();

    // A new temp folder as this computer's stand-in root.
    void begin();
    // Asks the app to quit, stops both programs and kills the engine stand-ins left.
    void end();

    QString path(const QString& relative) const { return m_dir->filePath(relative); }
    QString rootPath() const { return m_dir->path(); }
    QProcess& app() { return m_app; }
    QProcess& backend() { return m_backend; }
    const QMap<QString, QString>& backendEnv() const { return m_backendEnv; }
    // The end of everything the app has written to its error output so far, this start and
    // the ones before it.
    QString appOutput();

    // Starts the local backend as the demo script does (with extraArgs after its own) and
    // reads the env file it writes.
    bool startBackend(const QStringList& extraArgs = {});
    // The environment the app runs in: the test's folders and the backend's override,
    // offscreen unless extraEnv (set last) says otherwise.
    QProcessEnvironment appEnvironment(const QMap<QString, QString>& extraEnv = {}) const;
    // Starts the app with the test's folders and the backend's override (offscreen unless
    // extraEnv, set last, says otherwise) and takes its automation connection.
    bool startApp(const QMap<QString, QString>& extraEnv = {});
    // Ends the app at once, as a crash or the task manager would (SIGKILL), and lets its
    // automation link go, so that startApp starts it again on the same folders.
    void killApp();

    // One automation request and its answer; an empty object when none came.
    Json ask(const Json& request, int answerMs = 15000);
    static bool ok(const Json& answer) { return answer.is_object() && answer.value("ok", false); }
    // Objects by their names in the tables of object_names.h (names::home::connectButton).
    Json get(const ObjectName& object, const char* property);
    bool set(const ObjectName& object, const char* property, const Json& value);
    bool click(const ObjectName& object);
    bool invoke(const ObjectName& object, const char* method, const QString& arg = {});
    QString textOf(const ObjectName& object) { return textForm(get(object, "text")); }
    // The first of the values the property reaches; null when none within the time.
    Json reach(const ObjectName& object, const char* property, const Json& oneOf, int ms);
    bool waitFor(const ObjectName& object, const char* property, const Json& value, int ms);
    // Until the connection ends one way or another: the status area's kind.
    QString connectOutcome(int ms);
    // What the app says went wrong, for failure messages.
    QByteArray why();
    static QString textForm(const Json& j);

    // Engine stand-ins started for this test's folders, still running (not zombies).
    QList<qint64> enginePids() const;
    // The engine configuration the app runs now; empty when none is there.
    QString runningConfig() const;

    // Signs in the demo account on the sign-in screen and closes the what's-new sheet.
    void signIn();
    // From home to the settings screen, scrolled so that the part is in view.
    void openSettingsAt(const ObjectName& part);
    // Whether the app has stored its device registration (its signed requests are known then).
    bool deviceRegistered() const;
    // Proxy mode on from the settings screen, as a person would, and back home.
    void chooseProxyMode();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QProcess m_backend;
    QProcess m_app;
    QByteArray m_appOutput;
    QLocalServer m_server;
    QLocalSocket* m_link = nullptr;
    QMap<QString, QString> m_backendEnv;
};
