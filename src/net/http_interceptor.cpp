#include "net/http_interceptor.h"

QCoro::Task<> HttpInterceptor::onRequest(HttpRequest&) { co_return; }
QCoro::Task<> HttpInterceptor::onResponse(HttpResponse&) { co_return; }
QCoro::Task<> HttpInterceptor::onError(HttpError&) { co_return; }
