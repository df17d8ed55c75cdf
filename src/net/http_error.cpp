#include "net/http_error.h"

HttpError::HttpError(Kind kind, QString message, HttpRequest request, std::optional<HttpResponse> response,
                     std::exception_ptr inner)
    : m_kind(kind), m_message(std::move(message)), m_request(std::move(request)), m_response(std::move(response)),
      m_inner(std::move(inner))
{
    updateWhat();
}

QString HttpError::innerText() const
{
    if (!m_inner) return {};
    try {
        std::rethrow_exception(m_inner);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

void HttpError::setMessage(const QString& message)
{
    m_message = message;
    updateWhat();
}

QString HttpError::kindName(Kind kind)
{
    switch (kind) {
    case Kind::connectTimeout: return QStringLiteral("connectTimeout");
    case Kind::sendTimeout: return QStringLiteral("sendTimeout");
    case Kind::receiveTimeout: return QStringLiteral("receiveTimeout");
    case Kind::badCertificate: return QStringLiteral("badCertificate");
    case Kind::badResponse: return QStringLiteral("badResponse");
    case Kind::cancel: return QStringLiteral("cancel");
    case Kind::connectionError: return QStringLiteral("connectionError");
    case Kind::unknown: return QStringLiteral("unknown");
    }
    return QStringLiteral("unknown");
}

void HttpError::updateWhat()
{
    m_what = (QStringLiteral("HttpError [") + kindName(m_kind) + QStringLiteral("]: ") + m_message).toUtf8();
}
