#pragma once
// The one error of the HTTP client. Its kind tells how the request ended; a bad response
// carries the answer, every error the request as it was sent.
#include <QNetworkReply>
#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>

#include "net/http_message.h"

class HttpError : public std::exception {
public:
    enum class Kind {
        connectTimeout,  // the connection (TCP and TLS) was not up in time
        sendTimeout,     // the request body made no progress in time
        receiveTimeout,  // the answer made no progress in time
        badCertificate,  // the server's certificate is not trusted
        badResponse,     // the status validation refused the answer (see response())
        cancel,          // cancelled through the request's CancelToken
        connectionError, // no connection: refused, unreachable, unknown host, closed while connecting
        unknown,         // anything else; inner() or message() tells more
    };

    HttpError(Kind kind, QString message, HttpRequest request = {}, std::optional<HttpResponse> response = {},
              std::exception_ptr inner = {});

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    const HttpRequest& request() const { return m_request; }
    const std::optional<HttpResponse>& response() const { return m_response; }
    // The status of the answer, or 0 when there is none.
    int status() const { return m_response ? m_response->status : 0; }

    // The error that caused this one (an interceptor's error, a file error, ...), or null.
    std::exception_ptr inner() const { return m_inner; }
    // The inner error's text, empty without one.
    QString innerText() const;
    // The inner error as E, or null when there is none or it has another type.
    template<typename E>
    const E* innerAs() const
    {
        if (!m_inner) return nullptr;
        try {
            std::rethrow_exception(m_inner);
        } catch (const E& e) {
            return &e;
        } catch (...) {
        }
        return nullptr;
    }

    // Qt's code for a transport failure, NoError otherwise.
    QNetworkReply::NetworkError networkError() const { return m_networkError; }
    void setNetworkError(QNetworkReply::NetworkError e) { m_networkError = e; }

    // Interceptors may replace the text.
    void setMessage(const QString& message);

    // The bare kind name: "connectTimeout", "badResponse", ...
    static QString kindName(Kind kind);
    // "HttpError [kind]: message"
    const char* what() const noexcept override { return m_what.constData(); }

private:
    void updateWhat();

    Kind m_kind;
    QString m_message;
    HttpRequest m_request;
    std::optional<HttpResponse> m_response;
    std::exception_ptr m_inner;
    QNetworkReply::NetworkError m_networkError = QNetworkReply::NoError;
    QByteArray m_what;
};

// A file could not be opened, written or put in place (downloads wrap it as the inner
// error of an HttpError of kind unknown).
class FileSystemError : public std::runtime_error {
public:
    FileSystemError(const QString& path, const QString& message)
        : std::runtime_error((message + QStringLiteral(": ") + path).toStdString()), m_path(path)
    {
    }
    const QString& path() const { return m_path; }

private:
    QString m_path;
};
