#include "qml_module.h"

#include <QFontDatabase>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>

namespace {

QObject* findInItems(QQuickItem* item, const QString& name, int depth)
{
    if (!item || depth > 256) return nullptr;
    if (item->objectName() == name) return item;
    if (QObject* child = item->findChild<QObject*>(name)) return child;
    for (QQuickItem* child : item->childItems())
        if (QObject* found = findInItems(child, name, depth + 1)) return found;
    return nullptr;
}

}

namespace QmlModule {

void useStyle()
{
    QQuickStyle::setStyle(QStringLiteral("Material"));
    static const bool iconFontLoaded = [] {
        const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(iconFontResource));
        if (id < 0) qWarning("the icon font %s could not be loaded: icons show their names", iconFontResource);
        return id >= 0;
    }();
    Q_UNUSED(iconFontLoaded);
}

void prepare(QQmlEngine& engine) { engine.addImportPath(QStringLiteral("qrc:/")); }

QUrl rootUrl() { return fileUrl(QStringLiteral("Main.qml")); }

QUrl fileUrl(const QString& path) { return QUrl(QStringLiteral("qrc:/Trevalune/") + path); }

}

QObject* QmlModule::findObject(QQuickWindow* window, const QString& name)
{
    if (!window || name.isEmpty()) return nullptr;
    if (window->objectName() == name) return window;
    if (QObject* found = window->findChild<QObject*>(name)) return found;
    return findInItems(window->contentItem(), name, 0);
}
