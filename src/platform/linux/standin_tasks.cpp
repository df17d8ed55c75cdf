// Task Scheduler stand-in state: the tasks schtasks registered, and the failures asked of it.
#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"

namespace platform::standin {

Json scheduledTasks()
{
    Json doc;
    if (readJsonFile(filePath(QStringLiteral("tasks.json")), doc) != FileState::Ok || !doc.is_object()) return Json::object();
    return doc;
}

// Reads, changes and rewrites the whole file, so failures set for other verbs stay. Verbs are
// stored in lower case: "Create" and "create" share one entry.
bool setSchtasksFailure(const QString& verb, int exitCode)
{
    const QString file = filePath(QStringLiteral("schtasks.json"));
    Json doc;
    // An unreadable or non-object file is replaced by a fresh object instead of failing the call.
    if (readJsonFile(file, doc) != FileState::Ok || !doc.is_object()) doc = Json::object();
    if (!doc.contains("fail") || !doc["fail"].is_object()) doc["fail"] = Json::object();
    // Erasing a verb that has no entry does nothing, so clearing twice is harmless.
    if (exitCode == 0) doc["fail"].erase(verb.toLower().toStdString());
    else doc["fail"][verb.toLower().toStdString()] = exitCode;
    return writeJsonFile(file, doc);
}

}
