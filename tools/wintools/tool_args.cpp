#include "tool_args.h"

#include <cstdio>

bool isSwitch(const QString& arg, const char* name)
{
    if (arg.size() < 2 || (arg.at(0) != QLatin1Char('/') && arg.at(0) != QLatin1Char('-'))) return false;
    return arg.mid(1).compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

void printOut(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + "\r\n";
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

void printErr(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + "\r\n";
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
}

QStringList toolArguments(int argc, char** argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return args;
}
