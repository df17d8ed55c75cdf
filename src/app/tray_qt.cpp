#include "tray_qt.h"

#include <QAction>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QMenu>
#include <QQuickWindow>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWindowStateChangeEvent>
#include <stdexcept>

QtTrayIcon::QtTrayIcon() = default;
QtTrayIcon::~QtTrayIcon() = default;

void QtTrayIcon::init(const QString& iconFile)
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) throw std::runtime_error("no notification area on this desktop");
    const QIcon icon(iconFile);
    if (icon.isNull()) throw std::runtime_error("unreadable icon file");
    m_icon = std::make_unique<QSystemTrayIcon>(icon);
    QObject::connect(m_icon.get(), &QSystemTrayIcon::activated, m_icon.get(), [this](QSystemTrayIcon::ActivationReason reason) {
        if (!onEvent) return;
        switch (reason) {
        case QSystemTrayIcon::Trigger: onEvent(QStringLiteral("click")); break;
        case QSystemTrayIcon::DoubleClick: onEvent(QStringLiteral("double-click")); break;
        case QSystemTrayIcon::Context: onEvent(QStringLiteral("right-click")); break;
        default: break;
        }
    });
    m_icon->show();
}

void QtTrayIcon::setMenu(const QList<Item>& items)
{
    if (!m_icon) throw std::runtime_error("no icon");
    auto menu = std::make_unique<QMenu>();
    for (const Item& item : items) {
        QAction* action = menu->addAction(item.label);
        std::function<void()> click = item.onClick;
        QObject::connect(action, &QAction::triggered, action, [click] {
            if (click) click();
        });
    }
    m_icon->setContextMenu(menu.get());
    m_menu = std::move(menu); // the previous menu goes only after the icon let it go
}

void QtTrayIcon::popUpMenu()
{
    if (m_menu) m_menu->popup(QCursor::pos());
}

void QtTrayIcon::setToolTip(const QString& text)
{
    if (m_icon) m_icon->setToolTip(text);
}

void QtTrayIcon::destroy()
{
    if (m_icon) m_icon->hide();
    m_icon.reset();
    m_menu.reset();
}

QtTrayWindow::QtTrayWindow(QQuickWindow* window, std::function<void()> quit) : m_window(window), m_quit(std::move(quit))
{
    if (!window) return;
    m_watched = window;
    window->installEventFilter(this);
}

QtTrayWindow::~QtTrayWindow() { release(); }

void QtTrayWindow::release()
{
    if (m_watched) {
        m_watched->removeEventFilter(this);
        m_watched = nullptr;
    }
    m_window = nullptr;
}

void QtTrayWindow::show()
{
    if (!m_window) return;
    if (m_window->windowState() & Qt::WindowMinimized) m_window->setWindowState(Qt::WindowNoState);
    m_window->show();
    m_window->raise();
}

void QtTrayWindow::focus()
{
    if (m_window) m_window->requestActivate();
}

void QtTrayWindow::hide()
{
    if (m_window) m_window->hide();
}

void QtTrayWindow::minimize()
{
    if (m_window) m_window->showMinimized();
}

void QtTrayWindow::destroy()
{
    m_prevent = false;
    if (m_window) m_window->close();
    if (m_quit) QTimer::singleShot(0, m_quit);
}

bool QtTrayWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_watched || watched != m_watched.data()) return false;
    // Null once the window's own destruction has begun.
    QQuickWindow* window = qobject_cast<QQuickWindow*>(watched);
    if (!window) return false;
    switch (event->type()) {
    case QEvent::Close:
        if (!m_prevent) return false;
        event->ignore();
        if (m_listener) {
            QPointer<TrayService> listener = m_listener;
            QTimer::singleShot(0, listener.data(), [listener] {
                if (listener) listener->onWindowClose();
            });
        }
        return true;
    case QEvent::Show:
        if (m_listener) m_listener->onWindowEvent(QStringLiteral("show"));
        return false;
    case QEvent::WindowStateChange: {
        const auto* change = static_cast<QWindowStateChangeEvent*>(event);
        if (m_listener && (change->oldState() & Qt::WindowMinimized) && !(window->windowState() & Qt::WindowMinimized))
            m_listener->onWindowEvent(QStringLiteral("restore"));
        return false;
    }
    default: return false;
    }
}
