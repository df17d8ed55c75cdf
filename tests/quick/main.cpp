// Screen tests: the real QML module against the fake service singletons, driven by
// objectName from the tst_*.qml files beside this one.
#include <QQmlEngine>
#include <QtQml/QQmlExtensionPlugin>
#include <QtQuickTest/quicktest.h>

#include "fake_services.h"
#include "qml_module.h"

Q_IMPORT_QML_PLUGIN(TrevalunePlugin)

class ScreenTestSetup : public QObject {
    Q_OBJECT
public slots:
    void applicationAvailable()
    {
        QmlModule::useStyle();
        m_fakes.provide();
        qmlRegisterSingletonInstance("Trevalune.Fakes", 1, 0, "Fakes", &m_fakes);
    }
    void qmlEngineAvailable(QQmlEngine* engine) { QmlModule::prepare(*engine); }

private:
    FakeServices m_fakes;
};

QUICK_TEST_MAIN_WITH_SETUP(screens, ScreenTestSetup)
#include "main.moc"
