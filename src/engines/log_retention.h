#pragma once
// Daily engine logs ("sing-box-" or "xray-" + local date + ".log") are deleted once they
// are more than seven days older than today.
#include <QCoroTask>
#include <QDateTime>
#include <QStringList>

QStringList engineLogsToPrune(const QStringList& names, const QDateTime& now);
QCoro::Task<> pruneEngineLogs(QString folder);
