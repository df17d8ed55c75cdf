#pragma once
// Removes the notification-area buttons whose owning window is gone (left by processes that
// were killed), whichever program they belonged to: the shell's toolbars are walked from
// the last button to the first and each button's owner read from the shell's memory.
#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace platform::tray {

inline constexpr quint32 kTbDeleteButton = 0x416;
inline constexpr quint32 kTbGetButton = 0x417;
inline constexpr quint32 kTbButtonCount = 0x418;
inline constexpr int kButtonRecordSize = 32; // TBBUTTON on 64 bits; dwData at 16

// The window-system calls the walk makes; handles are 64-bit values, 0 for none.
class Shell {
public:
    virtual ~Shell() = default;
    virtual quint64 findWindow(const QString& className) = 0;
    virtual quint64 findChild(quint64 parent, const QString& className) = 0;
    virtual quint32 windowProcessId(quint64 window) = 0;
    // With the access to allocate in and read the process; 0 when refused.
    virtual quint64 openProcess(quint32 processId) = 0;
    virtual quint64 allocate(quint64 process, int size) = 0;
    virtual void release(quint64 process, quint64 address) = 0;
    virtual void closeProcess(quint64 process) = 0;
    virtual bool read(quint64 process, quint64 address, int size, QByteArray& out) = 0;
    virtual qint64 send(quint64 window, quint32 message, quint64 wParam, quint64 lParam) = 0;
    virtual bool isWindow(quint64 window) = 0;
};

// This machine's shell.
Shell& systemShell();

// Buttons removed from one toolbar.
int purgeToolbar(Shell& shell, quint64 toolbar);
// Buttons removed over every toolbar found, or -1 when none was found.
int purgeDeadTrayIcons(Shell& shell);
int purgeDeadTrayIcons();

}
