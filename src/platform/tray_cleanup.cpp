/*
 * Finds the shell's tray toolbars by window class, then asks each for its buttons and deletes
 * those whose owner window no longer exists. Button data lies in the shell process, so the walk
 * works through a buffer allocated there and reads it back. All window-system access goes through
 * Shell.
 */
#include "platform/tray_cleanup.h"

#include <QDebug>
#include <QList>
#include <QtEndian>

namespace platform::tray {

namespace {
// The main area's toolbar, then the overflow area's; a missing step ends its chain.
QList<quint64> trayToolbars(Shell& shell)
{
    QList<quint64> out;
    if (const quint64 tray = shell.findWindow(QStringLiteral("Shell_TrayWnd"))) {
        if (const quint64 notify = shell.findChild(tray, QStringLiteral("TrayNotifyWnd"))) {
            quint64 parent = shell.findChild(notify, QStringLiteral("SysPager"));
            // The pager window is optional: without it the toolbar is looked for directly under
            // the notification window.
            if (!parent) parent = notify;
            if (const quint64 toolbar = shell.findChild(parent, QStringLiteral("ToolbarWindow32"))) out << toolbar;
        }
    }
    if (const quint64 overflow = shell.findWindow(QStringLiteral("NotifyIconOverflowWindow")))
        if (const quint64 toolbar = shell.findChild(overflow, QStringLiteral("ToolbarWindow32"))) out << toolbar;
    return out;
}
}

// Gives 0 both when nothing was dead and when the shell's process could not be opened or used.
int purgeToolbar(Shell& shell, quint64 toolbar)
{
    const quint32 processId = shell.windowProcessId(toolbar);
    if (processId == 0) return 0;
    const quint64 process = shell.openProcess(processId);
    if (!process) return 0;
    // The toolbar writes the record to an address in its own process, so a local buffer would not
    // do.
    const quint64 remote = shell.allocate(process, kButtonRecordSize);
    if (!remote) {
        shell.closeProcess(process);
        return 0;
    }
    int removed = 0;
    const qint64 count = shell.send(toolbar, kTbButtonCount, 0, 0);
    // From the last button down, so a deletion never moves one still to be visited.
    for (qint64 index = count - 1; index >= 0; --index) {
        // A button that cannot be read is skipped and stays in place.
        if (shell.send(toolbar, kTbGetButton, quint64(index), remote) == 0) continue;
        QByteArray record;
        if (!shell.read(process, remote, kButtonRecordSize, record) || record.size() < kButtonRecordSize) continue;
        // dwData, a pointer in the shell's memory; the first 8 bytes it points to are taken as the
        // owner's window handle.
        const quint64 data = qFromLittleEndian<quint64>(record.constData() + 16);
        if (data == 0) continue;
        QByteArray ownerBytes;
        if (!shell.read(process, data, 8, ownerBytes) || ownerBytes.size() < 8) continue;
        const quint64 owner = qFromLittleEndian<quint64>(ownerBytes.constData());
        if (owner == 0 || shell.isWindow(owner)) continue;
        if (shell.send(toolbar, kTbDeleteButton, quint64(index), 0) != 0) ++removed;
    }
    shell.release(process, remote);
    shell.closeProcess(process);
    return removed;
}

int purgeDeadTrayIcons(Shell& shell)
{
    const QList<quint64> toolbars = trayToolbars(shell);
    int sum = 0;
    for (const quint64 toolbar : toolbars) sum += purgeToolbar(shell, toolbar);
    // Keeps "no toolbar found" (-1) apart from "no dead icon" (0).
    if (toolbars.isEmpty()) {
        qDebug().noquote() << "tray ghost cleaner: tray toolbars not found (unsupported shell?)";
        return -1;
    }
    qDebug().noquote() << QStringLiteral("tray ghost cleaner: removed %1 dead icon(s)").arg(sum);
    return sum;
}

int purgeDeadTrayIcons() { return purgeDeadTrayIcons(systemShell()); }

}
