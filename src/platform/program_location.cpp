/*
 * Decides whether a program lies below a Program Files folder. isTrustedProgram resolves the
 * file's links, reads the roots from the registry and compares both as lists of lower-cased
 * pieces. Anything that can't be resolved, read or parsed ends in a refusal.
 */
#include "platform/program_location.h"

#include <QFileInfo>

#include "platform/registry.h"

namespace platform {

std::optional<ProgramFilesRoots> programFilesRootsFromRegistry(QString* error)
{
    using namespace registry;
    const QString path = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion");
    Key key;
    if (const long rc = Key::open(Root::LocalMachine, path, access::Read, key)) {
        if (error) *error = keyName(Root::LocalMachine, path) + QStringLiteral(": ") + statusText(rc);
        return std::nullopt;
    }
    auto read = [&](const QString& name) -> std::optional<QString> {
        Value v;
        // Expandable strings pass here too, but a root that still holds a "%" is dropped later by
        // pathSegments.
        if (key.query(name, v) != status::Success || !v.isString()) return std::nullopt;
        return v.text;
    };
    ProgramFilesRoots roots;
    roots.programFiles = read(QStringLiteral("ProgramFilesDir"));
    roots.programW6432 = read(QStringLiteral("ProgramW6432Dir"));
    roots.programFilesX86 = read(QStringLiteral("ProgramFilesDir (x86)"));
    return roots;
}

std::optional<QStringList> pathSegments(const QString& path)
{
    QString p = path.trimmed();
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (p.isEmpty() || p.contains(QLatin1Char('%'))) return std::nullopt;
    // The slashes are already turned, so "//?/C:/x" loses its prefix as well.
    if (p.startsWith(QLatin1String("\\\\?\\"))) p = p.mid(4);
    QStringList pieces;
    for (const QString& piece : p.split(QLatin1Char('\\'), Qt::SkipEmptyParts)) pieces << piece.toLower();
    if (pieces.isEmpty()) return std::nullopt;
    const QString& drive = pieces.first();
    // "\\server\share" is refused here, as its first piece is "server".
    if (drive.size() != 2 || !drive.at(0).isLetter() || drive.at(1) != QLatin1Char(':')) return std::nullopt;
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        QString bare = pieces.at(i);
        bare.remove(QLatin1Char('.'));
        bare.remove(QLatin1Char(' '));
        // A piece of only dots and spaces, such as ".. ", is refused, since it could lead out of
        // the folder that the comparison sees.
        if (bare.isEmpty() || pieces.at(i).contains(QLatin1Char(':'))) return std::nullopt;
    }
    return pieces;
}

bool isUnderProgramFiles(const QString& path, const ProgramFilesRoots& roots)
{
    const auto exe = pathSegments(path);
    if (!exe) return false;
    for (const auto& root : {roots.programFiles, roots.programW6432, roots.programFilesX86}) {
        if (!root || root->trimmed().isEmpty()) continue;
        const auto r = pathSegments(*root);
        // A bare drive as root would cover everything on it, so two pieces are the least. The root
        // folder itself doesn't count as below itself.
        if (!r || r->size() < 2 || r->size() >= exe->size()) continue;
        bool under = true;
        // Whole pieces are compared, so "C:\Program Files2\a.exe" isn't below "C:\Program Files".
        for (qsizetype i = 0; i < r->size() && under; ++i) under = r->at(i) == exe->at(i);
        if (under) return true;
    }
    return false;
}

bool isTrustedProgram(const QString& nativePath)
{
    // Links are resolved before the comparison, so a link inside the folder is judged by its
    // target. A file that doesn't exist gives an empty path.
    const QString resolved = QFileInfo(nativePath).canonicalFilePath();
    if (resolved.isEmpty()) return false;
    const auto roots = programFilesRootsFromRegistry();
    return roots && isUnderProgramFiles(systemPathForm(resolved), *roots);
}

}
