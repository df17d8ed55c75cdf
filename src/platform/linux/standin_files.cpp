#include "platform/linux/standin_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "platform/platform.h"

namespace platform::standin {

QString filePath(const QString& relative) { return joinPath(standInRoot(), relative); }

FileState readJsonFile(const QString& path, Json& out)
{
    QFile f(path);
    if (!f.exists()) return FileState::Missing;
    if (!f.open(QIODevice::ReadOnly)) return FileState::Corrupt;
    try {
        // When parsing throws, the assignment never happens and out keeps its former value.
        out = parseJson(f.readAll());
    } catch (const Json::exception&) {
        return FileState::Corrupt;
    }
    return FileState::Ok;
}

bool writeJsonFile(const QString& path, const Json& value)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath())) return false;
    // The bytes go to a temporary file that commit() renames over the target, so an early return
    // leaves the old file whole.
    QSaveFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    QByteArray bytes;
    try {
        // dump() throws when a string isn't valid UTF-8.
        bytes = QByteArray::fromStdString(value.dump(2));
    } catch (const Json::exception&) {
        return false;
    }
    bytes.append('\n');
    if (f.write(bytes) != bytes.size()) return false;
    return f.commit();
}

}
