#pragma once
// Test automation for development builds: with "--automation SOCKET" the app connects to
// the local socket a test listens on and takes one JSON request a line, each answered by
// one JSON line:
//   {"op":"get","object":N,"property":P}                 -> {"ok":true,"value":V}
//   {"op":"set","object":N,"property":P,"value":V}       -> {"ok":true}
//   {"op":"click","object":N}                            -> {"ok":true} (a mouse click at its centre)
//   {"op":"wait","object":N,"property":P,"value":V,"oneOf":[V...],"timeoutMs":T}
//                                                        -> {"ok":true,"value":V} once P equals one
//                                                           of them, else {"ok":false,"error":...};
//                                                           N may appear (or be replaced) meanwhile
//   {"op":"invoke","object":N,"method":M,"arg":S}        -> {"ok":true} once M (with the text S
//                                                           when given) was called
//   {"op":"quit"}                                        -> {"ok":true}, then the app quits
// N is an objectName in the window or of one of the extra objects. The app quits when the socket closes. Builds without
// the development override refuse the option.
#include <QList>
#include <QStringList>

class QObject;
class QQuickWindow;

namespace Automation {

// Whether the arguments ask for automation.
bool asked(const QStringList& args);
// Connects to the socket the arguments name; false (with a message on stderr) when this
// build has no automation or the socket cannot be reached.
// extra: objects outside the window the test may name as well (the tray service).
bool start(QQuickWindow* window, const QStringList& args, const QList<QObject*>& extra = {});

}
