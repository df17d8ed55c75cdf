#pragma once
// Small helpers shared by the tool stand-ins: Windows-style switches and console output.
#include <QString>
#include <QStringList>

// "/NAME" or "-NAME", letter case ignored.
bool isSwitch(const QString& arg, const char* name);
// One line to standard output or standard error, ended with CR LF as the Windows tools do.
void printOut(const QString& line);
void printErr(const QString& line);
// The program's arguments without the program name.
QStringList toolArguments(int argc, char** argv);
