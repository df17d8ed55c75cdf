#pragma once
// The tray service's icon and window over Qt: QSystemTrayIcon with its menu, and the
// window's close event held back while close prevention is on.
#include <QObject>
#include <QPointer>
#include <memory>

#include "tray_service.h"

class QMenu;
class QQuickWindow;
class QSystemTrayIcon;

class QtTrayIcon : public TrayIcon {
public:
    QtTrayIcon();
    ~QtTrayIcon() override;
    void init(const QString& iconFile) override;
    void setMenu(const QList<Item>& items) override;
    void popUpMenu() override;
    void setToolTip(const QString& text) override;
    void destroy() override;

private:
    std::unique_ptr<QSystemTrayIcon> m_icon;
    std::unique_ptr<QMenu> m_menu;
};

class QtTrayWindow : public QObject, public TrayWindow {
    Q_OBJECT
public:
    // quit ends the process once the window has gone.
    QtTrayWindow(QQuickWindow* window, std::function<void()> quit);
    ~QtTrayWindow() override;
    void setListener(TrayService* service) override { m_listener = service; }
    void setClosePrevention(bool on) override { m_prevent = on; }
    bool closePrevention() const override { return m_prevent; }
    void show() override;
    void focus() override;
    void hide() override;
    void minimize() override;
    void destroy() override;
    // Stops watching the window, before the UI engine destroys it.
    void release();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QQuickWindow> m_window;
    // The watched window as a plain object: while it is being destroyed it is no longer a
    // QQuickWindow, and nothing may treat it as one.
    QPointer<QObject> m_watched;
    QPointer<TrayService> m_listener;
    std::function<void()> m_quit;
    bool m_prevent = false;
};
