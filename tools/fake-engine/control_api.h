#pragma once
// The Clash-compatible control API of the engine stand-in, in sing-box's answer shapes:
// GET /, /version, /proxies, /proxies/{name}, PUT /proxies/{name},
// GET /proxies/{name}/delay, GET /group/{name}/delay; POST /fake/stall, /fake/resume to stop
// and resume forwarding, POST /fake/slow?ms=N to answer every later call N ms late (an
// engine on a loaded machine), and GET /fake/delays for the addresses the delay tests ran
// against.
//
// The delay tests as the engine runs them: "timeout" is required, a whole number of
// milliseconds (16 bits for one outbound, 32 for a group; else 400 "Body invalid"); "url"
// is the address, but an empty or plain-http one is replaced by the engine's own https
// address, and a urltest group always uses the address of its configuration; "expected" is
// not read. One HEAD request is made, any HTTP answer counts, redirects are not followed.
#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <QNetworkAccessManager>
#include <QStringList>
#include <functional>
#include <optional>

class Engine;

class ControlApi : public QAbstractHttpServer {
    Q_OBJECT
public:
    class Answer;
    explicit ControlApi(Engine& engine);
    // address is "host:port" as in external_controller.
    bool listen(const QString& address, QString& error);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    // late: with the answer delay POST /fake/slow set.
    Answer answerTo(const QHttpServerRequest& request, QTcpSocket* socket, bool late = true);
    void proxyDelay(const QString& tag, const QHttpServerRequest& request, QTcpSocket* socket);
    void groupDelay(const QString& group, const QHttpServerRequest& request, QTcpSocket* socket);
    // The address a test asked for with "url" actually dials.
    QString testAddress(const QString& requested) const;
    // Tests the address once; done gets the delay in milliseconds, or none with whether
    // the deadline passed first.
    void urlTest(const QString& address, qint64 timeoutMs, std::function<void(std::optional<qint64>, bool)> done);

    Engine& m_engine;
    QNetworkAccessManager m_network;
    QStringList m_delayUrls;
    qint64 m_answerDelayMs = 0;
};
