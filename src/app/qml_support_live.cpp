#include "qml_support_live.h"

#include <QPointer>

#include "backend/device_headers.h"
#include "connection/vpn_service.h"
#include "file_dialog.h"
#include "support/support_chat_service.h"

SupportConnection SupportConnection::of(VpnService& vpn)
{
    SupportConnection c;
    VpnService* v = &vpn;
    c.connected = [v] { return v->state().status == VpnStatus::connected; };
    c.connect = [v] { return v->connect(); };
    c.snapshot = [v] {
        ScanConnection s;
        const ConnectionState state = v->state();
        s.connected = state.status == VpnStatus::connected;
        s.localProxyPort = state.localProxyPort;
        s.proxyMode = state.proxyMode;
        s.tlsFragmentOff = state.tlsFragmentOff;
        s.channelTag = state.displayedChannelTag;
        s.errorMessage = state.errorMessage;
        s.verdictCode = state.verdictCode;
        if (const auto version = DeviceHeaders::headers().find("X-App-Version")) s.appVersion = QString::fromUtf8(*version);
        return s;
    };
    c.changes = v;
    return c;
}

LiveSupport::LiveSupport(SupportChatService& chat, SupportConnection connection, ScanFactory scanFactory, QObject* parent)
    : SupportFacade(parent), m_chat(chat), m_connection(std::move(connection)), m_scanFactory(std::move(scanFactory))
{
    if (!m_scanFactory) m_scanFactory = [] { return std::make_unique<SupportScan>(); };
    // Connections with this as context end with it, whichever side goes first.
    connect(&m_chat, &Observable::changed, this, [this] { follow(); });
    if (m_connection.changes) connect(m_connection.changes, &Observable::changed, this, [this] { emit changed(); });
    follow();
}

void LiveSupport::follow()
{
    State s;
    s.threads = m_chat.threads();
    s.threadsLoaded = m_chat.threadsLoaded();
    s.unreachable = m_chat.unreachable();
    s.busy = m_chat.busy();
    s.outbox = m_chat.outbox();
    s.holdReason = m_chat.outboxHoldReason();
    s.lastRejected = m_chat.lastRejected();
    setState(s);
}

QCoro::Task<> LiveSupport::refreshThreads() { return m_chat.refreshThreads(false); }

QCoro::Task<std::optional<QString>> LiveSupport::createThread(QStringList ids, QString subject, QString text)
{
    return m_chat.createThread(ids, subject, text);
}

QCoro::Task<SupportAttachment> LiveSupport::uploadAttachment(QString path, QString fileName, CancelToken cancel,
                                                             ProgressCallback onProgress, QList<SupportAttachment> attached)
{
    return m_chat.uploadAttachment(path, fileName, cancel, onProgress, attached);
}

QCoro::Task<int> LiveSupport::videosSentToday() { return m_chat.videosSentToday(); }
QCoro::Task<> LiveSupport::noteVideoSent() { return m_chat.noteVideoSent(); }
QCoro::Task<> LiveSupport::openThread(QString id) { return m_chat.openThread(id); }
QCoro::Task<> LiveSupport::pollThread(QString id) { return m_chat.pollThread(id); }
QCoro::Task<> LiveSupport::loadOlder(QString id) { return m_chat.loadOlder(id); }
QCoro::Task<> LiveSupport::reply(QString id, QString text, QStringList ids) { return m_chat.reply(id, text, ids); }
QCoro::Task<> LiveSupport::confirmResolution(QString id, bool resolved) { return m_chat.confirmResolution(id, resolved); }
void LiveSupport::startActivePolling(const QString& id) { m_chat.startActivePolling(id); }
void LiveSupport::stopActivePolling() { m_chat.stopActivePolling(); }
QList<SupportMessage> LiveSupport::messagesOf(const QString& id) const { return m_chat.messagesOf(id); }
QList<SupportOutboxItem> LiveSupport::pendingFor(const QString& id) const { return m_chat.pendingFor(id); }
bool LiveSupport::hasMoreBefore(const QString& id) const { return m_chat.hasMoreBefore(id); }
QCoro::Task<QByteArray> LiveSupport::downloadAttachment(SupportAttachment a) { return m_chat.downloadAttachment(a); }
QCoro::Task<QString> LiveSupport::attachmentPlayLink(SupportAttachment a) { return m_chat.attachmentPlayLink(a); }
bool LiveSupport::vpnConnected() const { return m_connection.connected && m_connection.connected(); }

QCoro::Task<> LiveSupport::connectVpn()
{
    if (m_connection.connect) co_await m_connection.connect();
}
void LiveSupport::reportBannerShown() { m_chat.reportBannerShown(); }
void LiveSupport::reportTelegramOpened() { m_chat.reportTelegramOpened(); }

QCoro::Task<QString> LiveSupport::runScan(bool connectedForCheck)
{
    const ScanConnection c = m_connection.snapshot ? m_connection.snapshot() : ScanConnection();
    std::unique_ptr<SupportScan> scan = m_scanFactory();
    const QString digest = co_await scan->run(c, connectedForCheck);
    co_return digest;
}

QCoro::Task<QString> LiveSupport::chooseFile(FileKind kind)
{
    const std::optional<QString> path = co_await chooseOneFile(QStringLiteral("Выберите файл"), fileFilter(kind));
    co_return path.value_or(QString());
}
