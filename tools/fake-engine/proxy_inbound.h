#pragma once
// A local inbound of the engine stand-in: "mixed" (SOCKS5 or HTTP by the first byte),
// "socks" (SOCKS5, RFC 1928, with RFC 1929 user/password when users are set) or "http"
// (CONNECT and absolute-form requests, Basic proxy authentication when users are set).
// Connections are carried directly, from the engine's dial-from address when the
// destination is a loopback address.
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

class Engine;

class ProxyInbound : public QObject {
    Q_OBJECT
public:
    ProxyInbound(Engine& engine, QString type, QString tag, QList<QPair<QString, QString>> users);
    bool listen(const QHostAddress& address, quint16 port, QString& error);
    quint16 port() const { return m_server.serverPort(); }

    Engine& engine() { return m_engine; }
    const QString& type() const { return m_type; }
    const QString& tag() const { return m_tag; }
    bool needsAuth() const { return !m_users.isEmpty(); }
    bool checkUser(const QString& user, const QString& password) const;

private:
    Engine& m_engine;
    QString m_type;
    QString m_tag;
    QList<QPair<QString, QString>> m_users;
    QTcpServer m_server;
};

class ProxySession : public QObject {
    Q_OBJECT
public:
    ProxySession(ProxyInbound& inbound, QTcpSocket* client);

private:
    enum class Stage { Detect, SocksGreeting, SocksAuth, SocksRequest, HttpHead, Dialling, Relaying, Closing };

    void onClientData();
    void process();
    bool handleSocksGreeting();
    bool handleSocksAuth();
    bool handleSocksRequest();
    bool handleHttpHead();
    void dial(const QString& host, quint16 port);
    void connectTo(const QHostAddress& address);
    void onUpstreamConnected();
    void onUpstreamError();
    void relayFromClient();
    void relayFromUpstream();
    void fail(const QByteArray& reply);
    void finish();
    QString from() const;

    ProxyInbound& m_inbound;
    QPointer<QTcpSocket> m_client;
    QPointer<QTcpSocket> m_upstream;
    Stage m_stage = Stage::Detect;
    bool m_socks = false;
    QByteArray m_buffer;
    QByteArray m_firstUpstreamBytes; // rewritten request head of a plain HTTP request
    QString m_host;
    quint16 m_port = 0;
    bool m_httpConnect = false;
    bool m_timedOut = false;
    quint32 m_id;
    qint64 m_startedMs;
    QTimer m_dialTimer;
};
