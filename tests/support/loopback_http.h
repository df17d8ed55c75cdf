#pragma once
// A plain-HTTP server on a free loopback port for the unit tests of the connection
// manager's parts: one handler answers every request (the trace page, the engine's
// control API), and every request is recorded with the virtual time it arrived at.
#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QList>
#include <QString>
#include <functional>

#include "core/clock.h"
#include "core/json.h"

class LoopbackHttp final : public QAbstractHttpServer {
public:
    struct Request {
        QHttpServerRequest::Method method = QHttpServerRequest::Method::Get;
        QString path;
        QByteArray body;
        QByteArray authorization;
        qint64 atMs = 0; // the clock's monotonic time on arrival
    };
    struct Reply {
        int status = 200;
        QByteArray contentType = "text/plain";
        QByteArray body;

        static Reply json(const Json& value, int status = 200) { return {status, "application/json", jsonBytes(value)}; }
    };
    using Handler = std::function<Reply(const Request&)>;

    explicit LoopbackHttp(Clock& clock, Handler answer = {}) : handler(std::move(answer)), m_clock(clock)
    {
        m_port = listen(QHostAddress(QHostAddress::LocalHost), 0);
    }

    quint16 port() const { return m_port; }
    QString base() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    QString url(const QString& path) const { return base() + path; }

    QList<Request> requests;
    Handler handler;

private:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override
    {
        Request r;
        r.method = request.method();
        r.path = request.url().path();
        r.body = request.body();
        for (const auto& [name, value] : request.headers())
            if (name.compare("Authorization", Qt::CaseInsensitive) == 0) r.authorization = value;
        r.atMs = m_clock.monotonicMs();
        requests << r;
        const Reply reply = handler ? handler(r) : Reply{404, "text/plain", {}};
        makeResponder(request, socket)
            .write(reply.body, reply.contentType, QHttpServerResponder::StatusCode(reply.status));
        return true;
    }
    void missingHandler(const QHttpServerRequest&, QTcpSocket*) override {}

    Clock& m_clock;
    quint16 m_port = 0;
};
