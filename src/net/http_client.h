#pragma once
// The one way the client talks HTTP: QNetworkAccessManager driven by coroutines, with its
// own time-outs, interceptors, status validation, a per-client proxy rule, the trusted CAs
// and typed errors (HttpError).
#include <QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QSslCertificate>
#include <memory>
#include <vector>

#include "net/http_error.h"
#include "net/http_interceptor.h"
#include "net/http_message.h"
#include "core/clock.h"

// Direct, or through an explicit HTTP proxy on the loopback address. The system's proxy
// settings (and http_proxy / https_proxy in the environment) are never used.
struct HttpProxyRule {
    QHostAddress host; // null = direct
    quint16 port = 0;

    static HttpProxyRule direct() { return {}; }
    static HttpProxyRule loopback(quint16 port) { return {QHostAddress(QHostAddress::LocalHost), port}; }
    bool isDirect() const { return host.isNull(); }
};

// Well above the largest engine bundle (a few hundred KB with every variant).
inline constexpr qint64 kDefaultMaxBodyBytes = 8 * 1024 * 1024;

struct HttpClientOptions {
    QString baseUrl;            // prefix of relative request paths
    int connectTimeoutMs = 0;   // until TCP and TLS are up; 0 = none
    int sendTimeoutMs = 0;      // the request body makes no progress; 0 = none
    int receiveTimeoutMs = 0;   // from the request sent until the answer is complete, without progress; 0 = none
    StatusValidator validateStatus = statusBelow(500);
    ResponseType responseType = ResponseType::json;
    HttpProxyRule proxy;
    // Answers kept in memory larger than this are refused as they arrive (badResponse);
    // 0 = no limit. Downloads to a file take only the request's own limit.
    qint64 maxBodyBytes = kDefaultMaxBodyBytes;
    // Trusted with the development CA (when the override names one) in place of the system
    // roots; with neither, the system roots are looked up as handshakes need them (TrustStore).
    QList<QSslCertificate> extraCaCertificates;
};

class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {}, Clock& clock = Clock::system());
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    const HttpClientOptions& options() const;
    void addInterceptor(std::shared_ptr<HttpInterceptor> interceptor);

    // Sends the request and gives the accepted answer; throws HttpError otherwise.
    // A request in flight keeps what it needs alive, also when the client is destroyed.
    QCoro::Task<HttpResponse> send(HttpRequest request);
    QCoro::Task<HttpResponse> get(const QString& path, HttpHeaders headers = {});
    QCoro::Task<HttpResponse> postJson(const QString& path, Json body, HttpHeaders headers = {});

    // Streams the answer into filePath: written beside it under a temporary name and put in
    // place only when the whole answer arrived and was accepted, so a cancelled or failed
    // download leaves no partial file under that name (and an older file there untouched).
    // File errors end it as HttpError unknown with a FileSystemError as inner error.
    QCoro::Task<HttpResponse> download(HttpRequest request, QString filePath);

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};
