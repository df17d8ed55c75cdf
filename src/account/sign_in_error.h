#pragma once
// The text the sign-in screen shows for what a sign-in threw.
#include <QString>
#include <exception>

// Wrong credentials, an answer the client cannot read, no connection, or the backend's own text.
QString signInErrorText(const std::exception_ptr& error);
