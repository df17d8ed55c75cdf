#pragma once
// The running operation of a screen part: busy while it runs; "finished" with the answer
// only while the part (this object) is still there. The QML-facing calls derive from it
// and say which operation runs.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QmlCall : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    using QObject::QObject;
    bool busy() const { return m_busy; }

signals:
    void busyChanged();
    void finished(const QVariantMap& result);

protected:
    // Runs the operation; true, as the derived run() answers for a started one.
    bool start(QCoro::Task<QVariantMap> task, const QString& label);

private:
    void setBusy(bool busy);
    bool m_busy = false;
};
