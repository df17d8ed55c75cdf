// Long paths and path forms on this machine. There are no 8.3 names here; the stand-in's
// "long_paths.json" under the stand-in root maps short paths to their long forms, and a
// path that is not listed is its own long form when it exists.
#include <QFileInfo>
#include <cstring>

#include "platform/linux/standin_files.h"
#include "platform/program_location.h"

namespace platform {

QString systemPathForm(const QString& nativePath)
{
    if (!nativePath.startsWith(QLatin1Char('/'))) return nativePath;
    QString p = nativePath;
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return QStringLiteral("Z:") + p;
}

quint32 longPathName(const QString& path, char16_t* buffer, quint32 bufferLength, QString* error)
{
    QString longForm;
    Json map;
    if (standin::readJsonFile(standin::filePath(QStringLiteral("long_paths.json")), map) == standin::FileState::Ok &&
        map.is_object()) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->is_string() && QString::fromStdString(it.key()).compare(path, Qt::CaseInsensitive) == 0)
                longForm = QString::fromStdString(it->get<std::string>());
        }
    }
    if (longForm.isEmpty()) {
        if (!QFileInfo::exists(path)) {
            if (error) *error = QStringLiteral("2 (the system cannot find the file specified)");
            return 0;
        }
        longForm = path;
    }
    const quint32 needed = quint32(longForm.size()) + 1;
    if (!buffer || bufferLength < needed) return needed;
    std::memcpy(buffer, longForm.utf16(), size_t(longForm.size()) * sizeof(char16_t));
    buffer[longForm.size()] = u'\0';
    return needed - 1;
}

}
