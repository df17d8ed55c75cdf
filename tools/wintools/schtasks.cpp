// schtasks stand-in: "/create /tn NAME /xml FILE [/f]", "/query [/tn NAME]",
// "/run /tn NAME", "/delete /tn NAME /f". Tasks live in "tasks.json" under the stand-in
// root (see platform/linux/standin_control.h). The definition is read as the real tool
// reads it: UTF-16 with its byte order mark (UTF-8 without one). A task whose run level
// asks for the highest rights is created and deleted only by an elevated caller, and
// /run starts its command elevated for a member of the Administrators group. With the
// policy IgnoreNew a run while the last copy still runs starts nothing. "schtasks.json"
// {"fail": {"run": 1}} makes a verb fail with that exit code.
#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringDecoder>
#include <QXmlStreamReader>

#include <csignal>
#include <sys/types.h>

#include "platform/elevation.h"
#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"
#include "platform/platform.h"
#include "tool_args.h"

namespace {
using namespace platform;

const QString kTaskNamespace = QStringLiteral("http://schemas.microsoft.com/windows/2004/02/mit/task");
const QString kNotFound = QStringLiteral("ERROR: The system cannot find the file specified.");
const QString kDenied = QStringLiteral("ERROR: Access is denied.");

QString tasksFile() { return standin::filePath(QStringLiteral("tasks.json")); }

int usageError(const QString& message)
{
    printErr(message);
    printErr(QStringLiteral("Type \"SCHTASKS /?\" for usage."));
    return 1;
}

int injectedFailure(const char* verb)
{
    Json doc;
    if (standin::readJsonFile(standin::filePath(QStringLiteral("schtasks.json")), doc) != standin::FileState::Ok ||
        !doc.is_object() || !doc.contains("fail") || !doc["fail"].is_object())
        return 0;
    auto it = doc["fail"].find(verb);
    if (it == doc["fail"].end() || !it->is_number_integer()) return 0;
    return it->get<int>();
}

// Task names are kept without the root folder's "\" and matched without regard to case.
QString plainName(const QString& name) { return name.startsWith(QLatin1Char('\\')) ? name.mid(1) : name; }

std::string findTask(const Json& tasks, const QString& name)
{
    for (auto it = tasks.begin(); it != tasks.end(); ++it)
        if (QString::fromStdString(it.key()).compare(plainName(name), Qt::CaseInsensitive) == 0) return it.key();
    return {};
}

bool alive(qint64 pid)
{
    if (pid <= 0 || ::kill(pid_t(pid), 0) != 0) return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    return close < 0 || text.mid(close + 2, 1) != "Z";
}

bool highest(const Json& task)
{
    const QString level = toQString(task.value("runLevel", std::string()));
    return level == QLatin1String("HighestAvailable") || level == QLatin1String("Highest");
}

// The definition's fields, or an empty object when it is not a task definition.
Json parseDefinition(const QByteArray& bytes)
{
    QString text;
    if (bytes.startsWith("\xFF\xFE")) {
        auto decode = QStringDecoder(QStringDecoder::Utf16LE, QStringDecoder::Flag::Stateless);
        text = decode(bytes.mid(2));
        if (decode.hasError()) return Json::object();
    } else {
        text = QString::fromUtf8(bytes);
    }
    Json task = Json::object();
    task["xml"] = toStd(text);
    task["enabled"] = true;
    task["multipleInstances"] = "IgnoreNew";
    QXmlStreamReader xml(text);
    QStringList path;
    bool sawRoot = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            if (path.isEmpty()) {
                if (xml.name() != QLatin1String("Task") || xml.namespaceUri() != kTaskNamespace) return Json::object();
                sawRoot = true;
            }
            path << xml.name().toString();
            const QString at = path.join(QLatin1Char('/'));
            auto field = [&](const char* key) { task[key] = toStd(xml.readElementText().trimmed()); path.removeLast(); };
            if (at == QLatin1String("Task/Principals/Principal/UserId")) field("userId");
            else if (at == QLatin1String("Task/Principals/Principal/RunLevel")) field("runLevel");
            else if (at == QLatin1String("Task/Settings/MultipleInstancesPolicy")) field("multipleInstances");
            else if (at == QLatin1String("Task/Settings/Enabled")) {
                task["enabled"] = xml.readElementText().trimmed() != QLatin1String("false");
                path.removeLast();
            } else if (at == QLatin1String("Task/Actions/Exec/Command")) field("command");
            else if (at == QLatin1String("Task/Actions/Exec/Arguments")) field("arguments");
            else if (at == QLatin1String("Task/Actions/Exec/WorkingDirectory")) field("workingDirectory");
        } else if (xml.isEndElement()) {
            if (!path.isEmpty()) path.removeLast();
        }
    }
    if (xml.hasError() || !sawRoot || task.value("command", std::string()).empty()) return Json::object();
    return task;
}

struct Options {
    QString name;
    QString xmlFile;
    bool force = false;
};

int readOptions(const QStringList& args, Options& o)
{
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (isSwitch(a, "tn") || isSwitch(a, "xml")) {
            if (i + 1 >= args.size()) return usageError(QStringLiteral("ERROR: Invalid syntax. Value expected for '%1'.").arg(a));
            (isSwitch(a, "tn") ? o.name : o.xmlFile) = args.at(++i);
        } else if (isSwitch(a, "f")) {
            o.force = true;
        } else {
            return usageError(QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(a));
        }
    }
    return 0;
}

int create(const Options& o, Json& tasks)
{
    if (o.name.isEmpty() || o.xmlFile.isEmpty()) return usageError(QStringLiteral("ERROR: Invalid syntax."));
    QFile file(o.xmlFile);
    if (!file.open(QIODevice::ReadOnly)) {
        printErr(kNotFound);
        return 1;
    }
    Json task = parseDefinition(file.readAll());
    if (task.empty()) {
        printErr(QStringLiteral("ERROR: The task XML is malformed."));
        return 1;
    }
    if (highest(task) && !processTokenElevated().value_or(false)) {
        printErr(kDenied);
        return 1;
    }
    const std::string existing = findTask(tasks, o.name);
    if (!existing.empty() && !o.force) {
        printErr(QStringLiteral("ERROR: Cannot create a file when that file already exists."));
        return 1;
    }
    if (!existing.empty()) tasks.erase(existing);
    tasks[toStd(plainName(o.name))] = task;
    if (!standin::writeJsonFile(tasksFile(), tasks)) {
        printErr(kDenied);
        return 1;
    }
    printOut(QStringLiteral("SUCCESS: The scheduled task \"%1\" has successfully been created.").arg(plainName(o.name)));
    return 0;
}

int query(const Options& o, const Json& tasks)
{
    QStringList names;
    if (!o.name.isEmpty()) {
        const std::string key = findTask(tasks, o.name);
        if (key.empty()) {
            printErr(kNotFound);
            return 1;
        }
        names << QString::fromStdString(key);
    } else {
        for (auto it = tasks.begin(); it != tasks.end(); ++it) names << QString::fromStdString(it.key());
    }
    printOut(QString());
    printOut(QStringLiteral("Folder: \\"));
    printOut(QStringLiteral("TaskName                                 Next Run Time          Status"));
    printOut(QStringLiteral("======================================== ====================== ==============="));
    for (const QString& n : names) {
        const Json& t = tasks[toStd(n)];
        const QString status = !t.value("enabled", true) ? QStringLiteral("Disabled")
                             : alive(t.value("lastPid", qint64(0))) ? QStringLiteral("Running")
                                                                    : QStringLiteral("Ready");
        printOut(n.leftJustified(40) + QLatin1Char(' ') + QStringLiteral("N/A").leftJustified(22) + QLatin1Char(' ') + status);
    }
    return 0;
}

int run(const Options& o, Json& tasks)
{
    const std::string key = findTask(tasks, o.name);
    if (o.name.isEmpty() || key.empty()) {
        printErr(kNotFound);
        return 1;
    }
    Json& t = tasks[key];
    const QString shown = QString::fromStdString(key);
    if (!t.value("enabled", true)) {
        printErr(QStringLiteral("ERROR: The task \"%1\" is disabled.").arg(shown));
        return 1;
    }
    if (toQString(t.value("multipleInstances", std::string())) == QLatin1String("IgnoreNew") &&
        alive(t.value("lastPid", qint64(0)))) {
        printOut(QStringLiteral("SUCCESS: Attempted to run the scheduled task \"%1\".").arg(shown));
        return 0;
    }
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TREVALUNE_STANDIN_ROOT"), standInRoot());
    if (highest(t) && standin::adminGroupMember()) env.insert(QStringLiteral("TREVALUNE_STANDIN_ELEVATED"), QStringLiteral("1"));
    else env.remove(QStringLiteral("TREVALUNE_STANDIN_ELEVATED"));
    QProcess process;
    process.setProgram(toQString(t.value("command", std::string())));
    process.setArguments(QProcess::splitCommand(toQString(t.value("arguments", std::string()))));
    const QString dir = toQString(t.value("workingDirectory", std::string()));
    if (!dir.isEmpty()) process.setWorkingDirectory(dir);
    process.setProcessEnvironment(env);
    process.setStandardInputFile(QProcess::nullDevice());
    qint64 pid = 0;
    if (!process.startDetached(&pid)) {
        printErr(QStringLiteral("ERROR: The system cannot find the file specified."));
        return 1;
    }
    t["lastPid"] = pid;
    standin::writeJsonFile(tasksFile(), tasks);
    printOut(QStringLiteral("SUCCESS: Attempted to run the scheduled task \"%1\".").arg(shown));
    return 0;
}

int remove(const Options& o, Json& tasks)
{
    if (o.name.isEmpty() || !o.force) return usageError(QStringLiteral("ERROR: Invalid syntax."));
    const std::string key = findTask(tasks, o.name);
    if (key.empty()) {
        printErr(kNotFound);
        return 1;
    }
    if (highest(tasks[key]) && !processTokenElevated().value_or(false)) {
        printErr(kDenied);
        return 1;
    }
    tasks.erase(key);
    if (!standin::writeJsonFile(tasksFile(), tasks)) {
        printErr(kDenied);
        return 1;
    }
    printOut(QStringLiteral("SUCCESS: The scheduled task \"%1\" was successfully deleted.").arg(QString::fromStdString(key)));
    return 0;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = toolArguments(argc, argv);
    if (args.isEmpty()) return usageError(QStringLiteral("ERROR: Invalid syntax."));
    Options o;
    if (const int rc = readOptions(args, o)) return rc;
    const char* verb = isSwitch(args.first(), "create") ? "create"
                     : isSwitch(args.first(), "query")  ? "query"
                     : isSwitch(args.first(), "run")    ? "run"
                     : isSwitch(args.first(), "delete") ? "delete"
                                                        : nullptr;
    if (!verb) return usageError(QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(args.first()));
    if (const int failure = injectedFailure(verb)) {
        printErr(QStringLiteral("ERROR: The operation failed (stand-in)."));
        return failure;
    }
    Json tasks;
    const auto state = standin::readJsonFile(tasksFile(), tasks);
    if (state == standin::FileState::Corrupt || (state == standin::FileState::Ok && !tasks.is_object())) {
        printErr(QStringLiteral("ERROR: The task image is corrupt or has been tampered with."));
        return 1;
    }
    if (state == standin::FileState::Missing) tasks = Json::object();
    const QString v = QLatin1String(verb);
    if (v == QLatin1String("create")) return create(o, tasks);
    if (v == QLatin1String("query")) return query(o, tasks);
    if (v == QLatin1String("run")) return run(o, tasks);
    return remove(o, tasks);
}
