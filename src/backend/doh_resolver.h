#pragma once
// The last-resort report route: the web site's IPv4 address from public DNS-over-HTTPS
// resolvers (JSON API, reached by IP), then one hand-written HTTP/1.1 POST over TLS to that
// address, verified against the web site's name.
#include <QCoroTask>
#include <QList>
#include <QPair>
#include <QSslCertificate>
#include <QString>
#include <QStringList>
#include <stdexcept>

#include "core/clock.h"
#include "core/json.h"

class DohError : public std::runtime_error {
public:
    enum class Kind {
        socket,  // no connection, or the resolution found nothing
        timeout, // a step did not end within its limit
        tls,     // the TLS handshake failed or the certificate was refused
        http,    // a status other than 200 ("DoH 503", "HTTP 401")
        format,  // an answer that cannot be read, or a request that cannot be written
    };
    DohError(Kind kind, const QString& message, QString url = {}, int status = 0);

    Kind kind() const { return m_kind; }
    const QString& message() const { return m_message; }
    const QString& url() const { return m_url; }
    int status() const { return m_status; }

private:
    Kind m_kind;
    QString m_message;
    QString m_url;
    int m_status;
};

// Where the route goes. Constants of the program; tests point them at loopback.
struct DohSettings {
    QStringList resolvers;      // JSON query interfaces, tried in order
    QString domain;             // the name looked up, sent as Host and checked in TLS
    quint16 port = 443;         // of the report POST
    int stepTimeoutMs = 8000;   // applied to every step separately
    QList<QSslCertificate> extraCaCertificates; // trusted with the development CA, in place of the system roots
    Clock* clock = nullptr;     // Clock::system() when null
};

class DohResolver {
public:
    static constexpr const char* kReportPath = "/api/feedback/vpn-broken";

    static DohSettings defaultSettings();
    static DohSettings settings();
    static void setSettings(DohSettings settings);
    static void resetSettings();

    // The web site's IPv4 address as dotted-decimal text; throws the last resolver's error,
    // or DohError socket "DoH resolution failed".
    static QCoro::Task<QString> resolveA();
    // POSTs body to the report path; completes on status 200, throws otherwise
    // (DohError http "HTTP <status>", format "Malformed HTTP response", socket, tls, timeout).
    static QCoro::Task<> postJson(Json body, QList<QPair<QString, QString>> headers);

    static bool _isIpv4(const QString& text);
    // The request head, CR LF line ends and the empty line included. Throws DohError format
    // when a header name or value could break the head (CR, LF, NUL; a name that is no token).
    static QByteArray _requestHead(const QString& domain, qsizetype bodyLength,
                                   const QList<QPair<QString, QString>>& headers);
};
