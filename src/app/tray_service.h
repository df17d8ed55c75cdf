#pragma once
// The program's notification-area icon (its menu, tooltip and clicks) and the window-close
// policy that goes with it: while the icon works the close button hides the window and
// "Выйти" in the menu is the one proper way to quit; without an icon closing asks.
#include <QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

#include "connection/vpn_service.h"
#include "core/observable.h"
#include "update/update_check_result.h"

class Clock;
class TrayService;

// The notification-area icon facility.
class TrayIcon {
public:
    struct Item {
        QString label;
        std::function<void()> onClick;
    };
    virtual ~TrayIcon() = default;
    // Shows the icon from the file; throws std::runtime_error when it cannot.
    virtual void init(const QString& iconFile) = 0;
    // Throws std::runtime_error when the menu cannot be set.
    virtual void setMenu(const QList<Item>& items) = 0;
    virtual void popUpMenu() = 0;
    virtual void setToolTip(const QString& text) = 0;
    virtual void destroy() = 0;
    // "click", "double-click", "right-click".
    std::function<void(const QString& name)> onEvent;
};

// The window as the close policy needs it; its close button raises the close event.
class TrayWindow {
public:
    virtual ~TrayWindow() = default;
    // The window manager's listener: onWindowClose and onWindowEvent of the service, or none.
    virtual void setListener(TrayService* service) = 0;
    virtual void setClosePrevention(bool on) = 0;
    virtual bool closePrevention() const = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
    // Down to the task bar, where the window's button brings it back.
    virtual void minimize() = 0;
    // The window goes and the process ends.
    virtual void destroy() = 0;
};

// What the service reads of the connection and of the update check.
struct TrayConnection {
    Observable* events = nullptr;
    std::function<VpnStatus()> status;
    std::function<QCoro::Task<>()> connect;
    std::function<QCoro::Task<>()> disconnect;
    std::function<bool()> proxyCaptureActive;
};
struct TrayUpdates {
    Observable* events = nullptr;
    std::function<std::optional<UpdateCheckResult>()> lastResult;
};

// "working" or "idle", "|", the offered version or "-".
QString trayMenuSignature(bool working, const std::optional<QString>& offeredVersion);

class TrayService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool trayActive READ trayActive NOTIFY stateChanged)
    Q_PROPERTY(bool started READ started NOTIFY stateChanged)
    // The menu's labels joined by "|", and the tooltip, as last set.
    Q_PROPERTY(QString menuText READ menuText NOTIFY stateChanged)
    Q_PROPERTY(QString toolTip READ toolTip NOTIFY stateChanged)
    Q_PROPERTY(int menuBuilds READ menuBuilds NOTIFY stateChanged)
public:
    static constexpr qint64 kQuitDisconnectLimitMs = 5000;

    TrayService(std::unique_ptr<TrayIcon> icon, TrayWindow& window, Clock& clock, QObject* parent = nullptr);
    ~TrayService() override;

    // The folder holding the program's pictures, where the icon files are looked for.
    QString iconFolder;
    // Asked when the window closes while no icon works: true hides, false quits, none hides.
    std::function<QCoro::Task<std::optional<bool>>()> confirmClose;
    // Awaited before the window hides while the local proxy is the system proxy.
    std::function<QCoro::Task<>()> beforeHide;
    // Run whenever the window is shown.
    std::function<void()> onShown;

    QCoro::Task<> bootstrap(TrayConnection vpn, TrayUpdates updates);
    // Removes the icon and every registration; once after bootstrap, later calls do nothing.
    QCoro::Task<> dispose();
    // The window manager's close event, and its other events ("show", "restore").
    void onWindowClose();
    void onWindowEvent(const QString& name);

    bool started() const { return m_started; }
    bool trayActive() const { return m_trayActive; }
    bool listeningToWindow() const { return m_listeningToWindow; }
    QString menuText() const { return m_labels.join(QLatin1Char('|')); }
    QString toolTip() const { return m_toolTip; }
    int menuBuilds() const { return m_menuBuilds; }
    const std::optional<QString>& menuSignature() const { return m_menuSignature; }

    // A click on the menu item with this label, as the icon's menu delivers it.
    Q_INVOKABLE bool choose(const QString& label);
    // The icon's own events, as the facility delivers them.
    Q_INVOKABLE void iconEvent(const QString& name);

    QCoro::Task<> closeWindow();
    QCoro::Task<> quit(bool wasWorking);

signals:
    void stateChanged();

private:
    void _rebuildMenu();
    void _setTooltip(bool connected, bool connecting, bool offered);
    void _showWindow();
    void _notifyShown();

    std::unique_ptr<TrayIcon> m_icon;
    TrayWindow& m_window;
    Clock& m_clock;
    std::optional<TrayConnection> m_vpn;
    std::optional<TrayUpdates> m_updates;
    std::optional<Observable::ListenerId> m_updateListener;
    std::optional<Observable::ListenerId> m_vpnListener;
    bool m_started = false;
    bool m_trayActive = false;
    bool m_listeningToWindow = false;
    std::optional<QString> m_menuSignature;
    QList<TrayIcon::Item> m_items;
    QStringList m_labels;
    QString m_toolTip;
    int m_menuBuilds = 0;
    bool m_closing = false;
};
