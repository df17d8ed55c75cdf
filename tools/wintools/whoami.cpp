// whoami stand-in: "whoami", "/user" and "/groups", each with "/fo csv|table|list" and
// "/nh". The user is this process's owner; its SID comes from the session facts of the
// platform stand-in ("accounts" in session.json). Membership in the Administrators group
// is the member "adminGroupMember" of session.json, else true for root and for members
// of sudo, wheel or admin. Elevation is the stand-in's mark (platform/elevation.h).
#include <QCoreApplication>
#include <QFile>
#include <QSysInfo>

#include "platform/elevation.h"
#include "platform/linux/standin_control.h"
#include "platform/linux/standin_files.h"
#include "platform/session_info.h"
#include "tool_args.h"

namespace {
QString csvField(const QString& v)
{
    QString q = v;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

void printTable(const QString& title, const QStringList& headers, const QList<QStringList>& rows,
                const QString& format, bool noHeader)
{
    if (format == QLatin1String("CSV")) {
        auto line = [](const QStringList& f) {
            QStringList q;
            for (const QString& v : f) q << csvField(v);
            return q.join(QLatin1Char(','));
        };
        if (!noHeader) printOut(line(headers));
        for (const QStringList& r : rows) printOut(line(r));
        return;
    }
    if (format == QLatin1String("LIST")) {
        for (const QStringList& r : rows) {
            printOut(QString());
            for (qsizetype i = 0; i < headers.size(); ++i) printOut(headers.at(i) + QStringLiteral(": ") + r.value(i));
        }
        return;
    }
    QList<qsizetype> widths;
    for (qsizetype i = 0; i < headers.size(); ++i) {
        qsizetype w = headers.at(i).size();
        for (const QStringList& r : rows) w = qMax(w, r.value(i).size());
        widths << w;
    }
    auto line = [&](const QStringList& f) {
        QStringList cells;
        for (qsizetype i = 0; i < widths.size(); ++i) cells << f.value(i).leftJustified(widths.at(i));
        return cells.join(QLatin1Char(' ')).trimmed();
    };
    printOut(QString());
    printOut(title);
    printOut(QString(title.size(), QLatin1Char('-')));
    printOut(QString());
    if (!noHeader) {
        printOut(line(headers));
        QStringList rules;
        for (qsizetype w : widths) rules << QString(w, QLatin1Char('='));
        printOut(rules.join(QLatin1Char(' ')));
    }
    for (const QStringList& r : rows) printOut(line(r));
}

int usageError(const QString& message)
{
    printErr(message);
    printErr(QStringLiteral("Type \"WHOAMI /?\" for usage."));
    return 1;
}
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = toolArguments(argc, argv);
    bool user = false;
    bool groups = false;
    bool noHeader = false;
    QString format = QStringLiteral("TABLE");
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args.at(i);
        if (isSwitch(a, "user")) {
            user = true;
        } else if (isSwitch(a, "groups")) {
            groups = true;
        } else if (isSwitch(a, "nh")) {
            noHeader = true;
        } else if (isSwitch(a, "fo")) {
            if (i + 1 >= args.size()) return usageError(QStringLiteral("ERROR: Invalid syntax. Value expected for '/FO'."));
            format = args.at(++i).toUpper();
            if (format != QLatin1String("CSV") && format != QLatin1String("TABLE") && format != QLatin1String("LIST"))
                return usageError(QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(args.at(i)));
        } else {
            return usageError(QStringLiteral("ERROR: Invalid argument/option - '%1'.").arg(a));
        }
    }
    if (noHeader && format == QLatin1String("LIST"))
        return usageError(QStringLiteral("ERROR: /NH switch cannot be used with the LIST format."));

    using namespace platform;
    const QString account = standin::defaultDomainName() + QLatin1Char('\\') + standin::defaultUserName();
    if (!user && !groups) {
        printOut(account.toLower());
        return 0;
    }
    if (user) {
        QString sid;
        session::LookupStep step = session::LookupStep::Lookup;
        quint32 lastError = 0;
        if (!session::lookupAccountSid(account, sid, step, lastError)) {
            printErr(QStringLiteral("ERROR: Unable to get user name (error %1).").arg(lastError));
            return 1;
        }
        printTable(QStringLiteral("USER INFORMATION"), {QStringLiteral("User Name"), QStringLiteral("SID")},
                   {{account.toLower(), sid}}, format, noHeader);
    }
    if (groups) {
        const bool elevated = processTokenElevated().value_or(false);
        const QString enabled = QStringLiteral("Mandatory group, Enabled by default, Enabled group");
        QList<QStringList> rows;
        rows << QStringList{QStringLiteral("Everyone"), QStringLiteral("Well-known group"), QStringLiteral("S-1-1-0"), enabled};
        if (platform::standin::adminGroupMember()) {
            rows << QStringList{QStringLiteral("BUILTIN\\Administrators"), QStringLiteral("Alias"), QStringLiteral("S-1-5-32-544"),
                                elevated ? enabled + QStringLiteral(", Group owner") : QStringLiteral("Group used for deny only")};
        }
        rows << QStringList{QStringLiteral("BUILTIN\\Users"), QStringLiteral("Alias"), QStringLiteral("S-1-5-32-545"), enabled};
        rows << QStringList{QStringLiteral("NT AUTHORITY\\INTERACTIVE"), QStringLiteral("Well-known group"), QStringLiteral("S-1-5-4"), enabled};
        rows << QStringList{QStringLiteral("NT AUTHORITY\\Authenticated Users"), QStringLiteral("Well-known group"), QStringLiteral("S-1-5-11"), enabled};
        if (elevated)
            rows << QStringList{QStringLiteral("Mandatory Label\\High Mandatory Level"), QStringLiteral("Label"), QStringLiteral("S-1-16-12288"), QString()};
        else
            rows << QStringList{QStringLiteral("Mandatory Label\\Medium Mandatory Level"), QStringLiteral("Label"), QStringLiteral("S-1-16-8192"), QString()};
        if (user) printOut(QString()); // a new section after an empty line
        printTable(QStringLiteral("GROUP INFORMATION"),
                   {QStringLiteral("Group Name"), QStringLiteral("Type"), QStringLiteral("SID"), QStringLiteral("Attributes")},
                   rows, format, noHeader);
    }
    return 0;
}
