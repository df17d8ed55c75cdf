#include "platform/wintun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <map>
#include <stdexcept>

#include "platform/platform.h"

namespace platform {

namespace {
// The name becomes a file name, so separators, "." and ".." are refused to keep it inside the
// adapters folder. 127 UTF-16 units pass, 128 don't.
bool validAdapterName(const QString& name)
{
    if (name.isEmpty() || name.size() > 127) return false;
    if (name == QLatin1String(".") || name == QLatin1String("..")) return false;
    return !name.contains(QLatin1Char('/')) && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
}

QString adapterFile(const QString& name) { return QDir(wintun_standin::adaptersDir()).filePath(name); }

class StandInWintun final : public WintunLibrary {
public:
    Adapter openAdapter(const QString& name) override
    {
        if (!validAdapterName(name) || !QFileInfo(adapterFile(name)).isFile()) return 0;
        // Handles count up from 1 and aren't reused after a close, which leaves 0 free to mean
        // failure.
        const Adapter handle = ++m_lastHandle;
        m_open.emplace(handle, name);
        return handle;
    }

    void closeAdapter(Adapter adapter) override
    {
        auto it = m_open.find(adapter);
        if (it == m_open.end()) throw std::runtime_error("invalid adapter handle");
        const QString name = it->second;
        // The handle is spent before the file is removed, so a failed removal throws but can't be
        // retried with it. A file already gone is no error, as when two handles were open for one
        // name.
        m_open.erase(it);
        QFile file(adapterFile(name));
        if (file.exists() && !file.remove())
            throw std::runtime_error(("cannot release adapter: " + file.errorString()).toStdString());
    }

private:
    Adapter m_lastHandle = 0;
    std::map<Adapter, QString> m_open;
};
}

QString wintunLibraryFileName() { return QStringLiteral("wintun.dll"); }

std::unique_ptr<WintunLibrary> loadWintunLibrary(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(("cannot open " + path + ": " + file.errorString()).toStdString());
    const QByteArray marker = wintun_standin::libraryMarker();
    // Only the start of the file is compared; a file shorter than the marker fails too.
    if (file.read(marker.size()) != marker)
        throw std::runtime_error(("not a Wintun library: " + path).toStdString());
    return std::make_unique<StandInWintun>();
}

namespace wintun_standin {

// The build writes the same text into bin/wintun.dll (tools/wintools/CMakeLists.txt).
QByteArray libraryMarker() { return QByteArrayLiteral("TREVALUNE-WINTUN-STANDIN 1"); }

QString adaptersDir() { return joinPath(standInRoot(), QStringLiteral("wintun")); }

bool createAdapter(const QString& name, qint64 ownerPid)
{
    if (!validAdapterName(name)) return false;
    if (!QDir().mkpath(adaptersDir())) return false;
    const QString path = adapterFile(name);
    // An existing adapter keeps its file and its owner_pid; the second create fails.
    if (QFileInfo::exists(path)) return false;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // The result needs no check here, because commit() fails after a write error.
    file.write("owner_pid=" + QByteArray::number(ownerPid) + "\n");
    return file.commit();
}

bool adapterExists(const QString& name) { return validAdapterName(name) && QFileInfo(adapterFile(name)).isFile(); }

bool removeAdapter(const QString& name)
{
    // True means that no such adapter is left, and an invalid name can't have one.
    if (!validAdapterName(name)) return true;
    QFile file(adapterFile(name));
    return !file.exists() || file.remove();
}

}

}
