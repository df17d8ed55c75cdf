// WinINet stand-in: every call is one line in "wininet.log" under the stand-in root.
#include <QFile>
#include <QSaveFile>
#include <QDir>
#include <QFileInfo>
#include <stdexcept>

#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"
#include "platform/wininet.h"

namespace platform {

namespace {
QString logFile() { return standin::filePath(QStringLiteral("wininet.log")); }
}

namespace wininet {

// Appends by rewriting the whole log through QSaveFile, so a failed write throws but keeps the
// earlier lines.
bool internetSetOption(quint32 option)
{
    QByteArray log;
    QFile in(logFile());
    if (in.exists()) {
        // A log that exists but can't be opened must stop the call, or the rewrite would drop its
        // lines.
        if (!in.open(QIODevice::ReadOnly)) throw std::runtime_error("wininet log cannot be read");
        log = in.readAll();
    }
    log += QByteArray::number(option) + '\n';
    QDir().mkpath(QFileInfo(logFile()).absolutePath());
    QSaveFile out(logFile());
    if (!out.open(QIODevice::WriteOnly) || out.write(log) != log.size() || !out.commit())
        throw std::runtime_error("wininet log cannot be written");
    return true;
}

}

namespace standin {

// The text "39\n37\n" gives two entries, since the empty piece after the last newline is skipped.
// A log not yet written gives an empty list.
QStringList wininetCalls()
{
    QFile in(logFile());
    if (!in.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(in.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}

}
