#include "core/swallowed.h"

#include <QDebug>

namespace {
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}

thread_local SwallowedCollector* t_collector = nullptr;

void report(const QString& line)
{
    if (sink()) {
        try { sink()(line); } catch (...) { qDebug().noquote() << line; }
        return;
    }
    qDebug().noquote() << line;
}
}

SwallowedCollector::SwallowedCollector() : m_outer(std::exchange(t_collector, this)) {}
SwallowedCollector::~SwallowedCollector() { t_collector = m_outer; }

void reportSwallowedLines(const QStringList& lines)
{
    for (const QString& line : lines) report(line);
}

void setSwallowedSink(std::function<void(const QString&)> s) { sink() = std::move(s); }

void swallowed(const QString& what, const QString& error)
{
    const QString line = QStringLiteral("[проглочено] ") + what + QStringLiteral(": ") + error;
    if (t_collector) t_collector->add(line);
    else report(line);
}

void swallowed(const QString& what, const std::exception& error)
{
    swallowed(what, QString::fromUtf8(error.what()));
}

void swallowed(const QString& what, const std::exception_ptr& error)
{
    try {
        if (error) std::rethrow_exception(error);
        swallowed(what, QStringLiteral("неизвестная ошибка"));
    } catch (const std::exception& e) {
        swallowed(what, e);
    } catch (...) {
        swallowed(what, QStringLiteral("неизвестная ошибка"));
    }
}

QString errorText(const std::exception_ptr& error)
{
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
    }
    return QStringLiteral("неизвестная ошибка");
}
