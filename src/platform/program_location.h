#pragma once
// Where programs may be started from with administrator rights: below a Program Files
// folder, which only administrators can write to. Also the long form of 8.3 short paths.
#include <QString>
#include <QStringList>
#include <optional>

namespace platform {

struct ProgramFilesRoots {
    std::optional<QString> programFiles;    // ProgramFilesDir
    std::optional<QString> programW6432;    // ProgramW6432Dir
    std::optional<QString> programFilesX86; // ProgramFilesDir (x86)
};

// HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Windows\CurrentVersion; none when the key cannot
// be read (error then says why). A missing value gives no root.
std::optional<ProgramFilesRoots> programFilesRootsFromRegistry(QString* error = nullptr);

// The lower-cased pieces of an absolute drive path; none for an empty path, a "%", a path
// without a drive letter (network paths), a ".", ".." or "..." piece, or a second colon.
// A leading "\\?\" is dropped; "/" counts as "\".
std::optional<QStringList> pathSegments(const QString& path);

// Whether path lies below one of the roots. A root counts only when it has a drive and a
// folder and fewer pieces than path.
bool isUnderProgramFiles(const QString& path, const ProgramFilesRoots& roots);

// The path in the system's own form, as the rules above read it. On Windows the path
// itself; on this machine an absolute path "/a/b" reads as "Z:\a\b".
QString systemPathForm(const QString& nativePath);

// Whether the file, with its links resolved, lies in the trusted location.
bool isTrustedProgram(const QString& nativePath);

// GetLongPathNameW: with a buffer too small (or none) the needed length in UTF-16 units
// with the terminator; else the length written without it; 0 on failure (error says why).
// Throws std::runtime_error when the system call cannot be reached.
quint32 longPathName(const QString& path, char16_t* buffer, quint32 bufferLength, QString* error = nullptr);

}
