#include "tray_service.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QPointer>

#include "core/async.h"
#include "core/clock.h"
#include "core/swallowed.h"
#include "qml_update_flow.h"

namespace {
void trayDebugLine(const QString& line) { qDebug().noquote() << line; }
}

QString trayMenuSignature(bool working, const std::optional<QString>& offeredVersion)
{
    return (working ? QStringLiteral("working") : QStringLiteral("idle")) + QLatin1Char('|')
        + (offeredVersion ? *offeredVersion : QStringLiteral("-"));
}

TrayService::TrayService(std::unique_ptr<TrayIcon> icon, TrayWindow& window, Clock& clock, QObject* parent)
    : QObject(parent), m_icon(std::move(icon)), m_window(window), m_clock(clock)
{
    setObjectName(QStringLiteral("trayService"));
}

TrayService::~TrayService()
{
    if (m_listeningToWindow) m_window.setListener(nullptr);
}

QCoro::Task<> TrayService::bootstrap(TrayConnection vpn, TrayUpdates updates)
{
    if (m_started) co_return;
    m_vpn = std::move(vpn);
    m_updates = std::move(updates);
    m_started = true;
    if (!m_listeningToWindow) {
        m_listeningToWindow = true;
        m_window.setListener(this);
        m_window.setClosePrevention(true);
    }

    const QString ico = QDir(iconFolder).filePath(QStringLiteral("app_icon.ico"));
    const QString png = QDir(iconFolder).filePath(QStringLiteral("mascot.png"));
    const QString file = QFileInfo::exists(ico) ? ico : QFileInfo::exists(png) ? png : QString();
    if (file.isEmpty()) {
        trayDebugLine(QStringLiteral("TrayService: neither ") + ico + QStringLiteral(" nor ") + png
                  + QStringLiteral(" exists; tray will be skipped"));
        m_started = false;
        emit stateChanged();
        co_return;
    }
    try {
        m_icon->init(file);
    } catch (const std::exception& e) {
        trayDebugLine(QStringLiteral("TrayService: initSystemTray failed — ") + QString::fromUtf8(e.what()));
        m_started = false;
        emit stateChanged();
        co_return;
    }
    _rebuildMenu();
    QPointer<TrayService> self(this);
    m_icon->onEvent = [self](const QString& name) {
        if (self) self->iconEvent(name);
    };
    if (m_vpn->events) m_vpnListener = m_vpn->events->addListener([this] { _rebuildMenu(); }, this);
    if (m_updates->events) m_updateListener = m_updates->events->addListener([this] { _rebuildMenu(); }, this);
    m_trayActive = true;
    emit stateChanged();
}

void TrayService::iconEvent(const QString& name)
{
    if (name == QLatin1String("click") || name == QLatin1String("double-click")) _showWindow();
    else if (name == QLatin1String("right-click")) m_icon->popUpMenu();
}

void TrayService::_rebuildMenu()
{
    if (!m_vpn || !m_vpn->status) return;
    std::optional<UpdateCheckResult> offer;
    if (m_updates && m_updates->lastResult) {
        offer = m_updates->lastResult();
        if (offer && !offer->hasUpdate()) offer.reset();
    }
    const VpnStatus status = m_vpn->status();
    const bool connected = status == VpnStatus::connected;
    const bool working = connected || status == VpnStatus::connecting;
    const QString signature = trayMenuSignature(working, offer ? std::optional<QString>(offer->latest) : std::nullopt);
    if (m_menuSignature == signature) {
        _setTooltip(connected, status == VpnStatus::connecting, offer.has_value());
        return;
    }
    m_menuSignature = signature;

    QPointer<TrayService> self(this);
    QList<TrayIcon::Item> items;
    if (offer) items.append({QStringLiteral("Обновить до ") + offer->latest, [self] { if (self) self->_showWindow(); }});
    const TrayConnection vpn = *m_vpn;
    if (working)
        items.append({QStringLiteral("Отключить"), [vpn] { startDetached(vpn.disconnect(), QStringLiteral("трей: отключить")); }});
    else
        items.append({QStringLiteral("Подключить"), [vpn] { startDetached(vpn.connect(), QStringLiteral("трей: подключить")); }});
    items.append({QStringLiteral("Открыть"), [self] { if (self) self->_showWindow(); }});
    items.append({QStringLiteral("Выйти"), [self, working] {
                      if (self) startDetached(self->quit(working), QStringLiteral("трей: выход"));
                  }});
    ++m_menuBuilds;
    try {
        m_icon->setMenu(items);
        m_items = items;
        m_labels.clear();
        for (const TrayIcon::Item& item : items) m_labels << item.label;
    } catch (const std::exception& e) {
        trayDebugLine(QStringLiteral("TrayService: setContextMenu failed — ") + QString::fromUtf8(e.what()));
    }
    _setTooltip(connected, status == VpnStatus::connecting, offer.has_value());
    emit stateChanged();
}

void TrayService::_setTooltip(bool connected, bool connecting, bool offered)
{
    QString text = QStringLiteral("Тревалун ВПН — ")
        + (connected ? QStringLiteral("подключено") : connecting ? QStringLiteral("подключение…") : QStringLiteral("не подключено"));
    if (offered) text += QStringLiteral(" · есть обновление");
    try {
        m_icon->setToolTip(text);
    } catch (...) {
        swallowed(QStringLiteral("трей: подсказка"), std::current_exception());
    }
    if (text != m_toolTip) {
        m_toolTip = text;
        emit stateChanged();
    }
}

bool TrayService::choose(const QString& label)
{
    for (const TrayIcon::Item& item : m_items)
        if (item.label == label) {
            if (item.onClick) item.onClick();
            return true;
        }
    return false;
}

QCoro::Task<> TrayService::quit(bool wasWorking)
{
    QPointer<TrayService> self(this);
    if (wasWorking && m_vpn && m_vpn->disconnect) {
        try {
            const bool inTime = co_await awaitWithin(m_vpn->disconnect(), kQuitDisconnectLimitMs, m_clock);
            if (!inTime) trayDebugLine(QStringLiteral("TrayService: выход без чистого отключения — TimeoutException after 5 s"));
        } catch (...) {
            trayDebugLine(QStringLiteral("TrayService: выход без чистого отключения — ") + errorText(std::current_exception()));
        }
        if (!self) co_return;
    }
    co_await dispose();
    if (!self) co_return;
    m_window.setClosePrevention(false);
    m_window.destroy();
}

void TrayService::_showWindow()
{
    m_window.show();
    m_window.focus();
    _notifyShown();
}

void TrayService::_notifyShown()
{
    if (!onShown) return;
    try {
        onShown();
    } catch (...) {
        swallowed(QStringLiteral("трей: проверка входа при показе окна"), std::current_exception());
    }
}

void TrayService::onWindowEvent(const QString& name)
{
    if (name == QLatin1String("show") || name == QLatin1String("restore")) _notifyShown();
}

void TrayService::onWindowClose() { startDetached(closeWindow(), QStringLiteral("закрытие окна")); }

QCoro::Task<> TrayService::closeWindow()
{
    if (!m_window.closePrevention() || m_closing) co_return;
    m_closing = true;
    QPointer<TrayService> self(this);
    if (m_trayActive) {
        if (m_vpn && m_vpn->proxyCaptureActive && m_vpn->proxyCaptureActive() && beforeHide) {
            try {
                co_await beforeHide();
            } catch (...) {
                swallowed(QStringLiteral("закрытие окна: перед скрытием"), std::current_exception());
            }
            if (!self) co_return;
        }
        m_window.hide();
        m_closing = false;
        co_return;
    }
    std::optional<bool> answer;
    if (confirmClose) answer = co_await confirmClose();
    if (!self) co_return;
    if (answer && !*answer) {
        if (m_vpn && m_vpn->status && m_vpn->disconnect) {
            const VpnStatus status = m_vpn->status();
            if (status == VpnStatus::connected || status == VpnStatus::connecting) {
                try {
                    co_await m_vpn->disconnect();
                } catch (...) {
                    swallowed(QStringLiteral("закрытие окна: отключение"), std::current_exception());
                }
                if (!self) co_return;
            }
        }
        co_await dispose();
        if (!self) co_return;
        m_window.setClosePrevention(false);
        m_window.destroy();
        co_return;
    }
    // Without an icon a hidden window could not be brought back: it goes to the task bar.
    m_window.minimize();
    m_closing = false;
}

QCoro::Task<> TrayService::dispose()
{
    if (!m_started) co_return;
    m_started = false;
    m_trayActive = false;
    if (m_vpnListener && m_vpn && m_vpn->events) m_vpn->events->removeListener(*m_vpnListener);
    if (m_updateListener && m_updates && m_updates->events) m_updates->events->removeListener(*m_updateListener);
    m_vpnListener.reset();
    m_updateListener.reset();
    m_window.setListener(nullptr);
    m_listeningToWindow = false;
    try {
        m_icon->destroy();
    } catch (...) {
        swallowed(QStringLiteral("трей: снять значок"), std::current_exception());
    }
    emit stateChanged();
    co_return;
}
