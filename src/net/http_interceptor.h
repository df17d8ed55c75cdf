#pragma once
// A hook of the HTTP client. The client runs its interceptors in the order they were added:
// onRequest before sending (may change the request), onResponse for an accepted answer,
// onError for every failure (the error is thrown after the last one). An exception that
// escapes a hook ends the request as an HttpError of kind unknown with it as inner error.
#include <QCoroTask>

#include "net/http_error.h"
#include "net/http_message.h"

class HttpInterceptor {
public:
    virtual ~HttpInterceptor() = default;
    virtual QCoro::Task<> onRequest(HttpRequest& request);
    virtual QCoro::Task<> onResponse(HttpResponse& response);
    virtual QCoro::Task<> onError(HttpError& error);
};
