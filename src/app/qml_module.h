#pragma once
// Setting up a QML engine for the window's module. Every executable that loads it also
// links trevalune_uiplugin and says Q_IMPORT_QML_PLUGIN(TrevalunePlugin) once.
#include <QUrl>

class QObject;
class QQmlEngine;
class QQuickWindow;

namespace QmlModule {

// The icon font in the module's resources (family "Material Icons", icons by ligature name).
inline constexpr const char* iconFontResource = ":/Trevalune/fonts/MaterialIcons-Regular.ttf";

// The Material style and the icon font; after the application object, before the first
// engine is made.
void useStyle();
// Lets the engine find the module inside the resources.
void prepare(QQmlEngine& engine);
// The root element: the window with its navigator.
QUrl rootUrl();
// A file of the module by its path under qml/ ("gate/SignInScreen.qml").
QUrl fileUrl(const QString& path);
// The object of that name in the window: its object tree first, then its item tree (screens
// made by a Loader or the navigator hang there); null when there is none.
QObject* findObject(QQuickWindow* window, const QString& name);

}
