#pragma once
// The one navigator of the window: a route stack over the root's StackView. Screens push
// by name ("settings/SettingsScreen" for qml/settings/SettingsScreen.qml); the process
// hooks pop it to its first route or ask whether a window is there to show a dialog in.
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

class Navigator : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int depth READ depth NOTIFY depthChanged)
    Q_PROPERTY(bool hasContext READ hasContext NOTIFY hasContextChanged)
public:
    static Navigator* create(QQmlEngine*, QJSEngine*);
    static Navigator* instance();

    // The root element hands over its StackView once it is complete, and takes it back.
    Q_INVOKABLE void attach(QQuickItem* stack);
    Q_INVOKABLE void detach(QQuickItem* stack);

    int depth() const;
    // Whether a stack is attached, so a dialog has a window to open in.
    bool hasContext() const { return !m_stack.isNull(); }

    Q_INVOKABLE void push(const QString& screen, const QVariantMap& properties = {});
    Q_INVOKABLE void pop();
    // Back to the first route (the gate); nothing when no stack is attached.
    Q_INVOKABLE void popToFirst();

signals:
    // Carried out by the root element, which owns the StackView.
    void pushRequested(const QString& screen, const QVariantMap& properties);
    void popRequested();
    void popToFirstRequested();
    void depthChanged();
    void hasContextChanged();

private:
    Navigator() = default;
    QPointer<QQuickItem> m_stack;
    QMetaObject::Connection m_depthConnection;
};
