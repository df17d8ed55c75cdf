#pragma once
// The environment of a client process a test starts: its data, home, stand-in and runtime
// folders under one root, no keyring, and its own instance-lock port.
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>

namespace test {

inline QProcessEnvironment appProcessEnvironment(const QDir& root, quint16 lockPort,
                                                 QProcessEnvironment base = QProcessEnvironment::systemEnvironment())
{
    base.insert("LOCALAPPDATA", root.filePath("local"));
    base.insert("USERPROFILE", root.filePath("home"));
    base.insert("TREVALUNE_STANDIN_ROOT", root.filePath("standin"));
    base.insert("TREVALUNE_KEYRING", "0");
    base.insert("TREVALUNE_LOCK_PORT", QString::number(lockPort));
    const QString runtime = root.filePath("runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    base.insert("XDG_RUNTIME_DIR", runtime);
    return base;
}

}
