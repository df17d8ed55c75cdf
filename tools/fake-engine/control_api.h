#pragma once
// The Clash-compatible control API of the engine stand-in, in sing-box's answer shapes:
// GET /, /version, /proxies, /proxies/{name}, PUT /proxies/{name},
// GET /group/{name}/delay; POST /fake/stall, /fake/resume to stop and resume forwarding,
// POST /fake/slow?ms=N to answer every later call N ms late (an engine on a loaded machine),
// and GET /fake/delays for the test addresses the delay calls named.
#include <QAbstractHttpServer>
#include <QHttpServerResponder>
#include <QNetworkAccessManager>
#include <QStringList>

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
    void groupDelay(const QString& group, const QHttpServerRequest& request, QTcpSocket* socket);

    Engine& m_engine;
    QNetworkAccessManager m_network;
    QStringList m_delayUrls;
    qint64 m_answerDelayMs = 0;
};
