#include "core/swallowed.h"

#include <QDebug>

namespace {
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
}

void setSwallowedSink(std::function<void(const QString&)> s) { sink() = std::move(s); }

void swallowed(const QString& what, const QString& error)
{
    const QString line = QStringLiteral("[проглочено] ") + what + QStringLiteral(": ") + error;
    if (sink()) {
        try { sink()(line); } catch (...) { qDebug().noquote() << line; }
        return;
    }
    qDebug().noquote() << line;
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
