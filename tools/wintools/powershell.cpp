// powershell stand-in: runs only the command lines the client uses, and says so clearly
// for anything else (exit code 1). Known: the running-programs query
//   Get-Process | Select-Object Name,MainWindowTitle | ConvertTo-Csv -NoTypeInformation
// optionally preceded by the statement that switches the console to UTF-8.
#include <QCoreApplication>
#include <algorithm>

#include "proc_table.h"
#include "tool_args.h"

namespace {
const QString kUtf8Statement =
    QStringLiteral("try{[Console]::OutputEncoding=(New-Object System.Text.UTF8Encoding $false)}catch{};");
const QString kProcessQuery =
    QStringLiteral("Get-Process | Select-Object Name,MainWindowTitle | ConvertTo-Csv -NoTypeInformation");

QString csvField(const QString& v)
{
    QString q = v;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

int processQuery()
{
    QList<ProcEntry> rows = ownProcesses();
    std::sort(rows.begin(), rows.end(), [](const ProcEntry& a, const ProcEntry& b) {
        const int c = a.image.compare(b.image, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.pid < b.pid;
    });
    printOut(QStringLiteral("\"Name\",\"MainWindowTitle\""));
    for (const ProcEntry& e : rows) {
        QString name = e.image;
        if (name.endsWith(QLatin1String(".exe"), Qt::CaseInsensitive)) name.chop(4);
        // No window titles on this machine: every program counts as windowless.
        printOut(csvField(name) + QLatin1Char(',') + csvField(QString()));
    }
    return 0;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = toolArguments(argc, argv);
    QString command;
    bool haveCommand = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (isSwitch(a, "NoProfile") || isSwitch(a, "NonInteractive") || isSwitch(a, "NoLogo")) continue;
        if (isSwitch(a, "Command")) {
            command = args.mid(i + 1).join(QLatin1Char(' '));
            haveCommand = true;
            break;
        }
        printErr(QStringLiteral("powershell stand-in: unsupported parameter: %1").arg(a));
        return 1;
    }
    if (!haveCommand) {
        printErr(QStringLiteral("powershell stand-in: only -Command with a known command is supported"));
        return 1;
    }
    QString body = command.trimmed();
    if (body.startsWith(kUtf8Statement)) body = body.mid(kUtf8Statement.size()).trimmed();
    if (body == kProcessQuery) return processQuery();
    printErr(QStringLiteral("powershell stand-in: unsupported command: %1").arg(command));
    return 1;
}
