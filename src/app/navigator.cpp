#include "navigator.h"

#include <QJSEngine>
#include <QQuickItem>

Navigator* Navigator::instance()
{
    static Navigator* navigator = new Navigator();
    return navigator;
}

Navigator* Navigator::create(QQmlEngine*, QJSEngine*)
{
    Navigator* navigator = instance();
    QJSEngine::setObjectOwnership(navigator, QJSEngine::CppOwnership);
    return navigator;
}

void Navigator::attach(QQuickItem* stack)
{
    if (!stack || stack == m_stack) return;
    disconnect(m_depthConnection);
    m_stack = stack;
    m_depthConnection = connect(stack, SIGNAL(depthChanged()), this, SIGNAL(depthChanged()));
    connect(stack, &QObject::destroyed, this, [this, stack] { detach(stack); });
    emit hasContextChanged();
    emit depthChanged();
}

void Navigator::detach(QQuickItem* stack)
{
    if (m_stack != stack && !m_stack.isNull()) return;
    disconnect(m_depthConnection);
    m_stack.clear();
    emit hasContextChanged();
    emit depthChanged();
}

int Navigator::depth() const { return m_stack ? m_stack->property("depth").toInt() : 0; }

void Navigator::push(const QString& screen, const QVariantMap& properties)
{
    if (m_stack) emit pushRequested(screen, properties);
}

void Navigator::pop()
{
    if (depth() > 1) emit popRequested();
}

void Navigator::popToFirst()
{
    if (depth() > 1) emit popToFirstRequested();
}
