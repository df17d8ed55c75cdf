#pragma once
#include <QString>
#include <exception>
#include <functional>

// The one logger for an error a component decided to ignore:
// "[проглочено] " + what + ": " + the error's text.
void swallowed(const QString& what, const QString& error);
void swallowed(const QString& what, const std::exception& error);
void swallowed(const QString& what, const std::exception_ptr& error);

// The text of an error: what() of a standard exception, else "неизвестная ошибка".
QString errorText(const std::exception_ptr& error);

// Tests capture the lines through this hook; null restores the debug output.
void setSwallowedSink(std::function<void(const QString& line)> sink);
