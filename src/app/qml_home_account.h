#pragma once
// The home screen's own async work: one account call with its busy flag, and the steps
// after the first frame (the pending family invitation, then the pending referral code)
// and the device-limit dialog. Made inside the screen; what comes back after the screen
// is gone is dropped.
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// One card's running account call: busy while it runs; "finished" only while the card is
// still there.
class CardCall : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
public:
    using QObject::QObject;
    bool busy() const { return m_busy; }

    // op: claimTrial, refresh, resendVerificationEmail. Ignored (false) while busy.
    Q_INVOKABLE bool run(const QString& op);

signals:
    void busyChanged();
    void finished(const QVariantMap& result);

private:
    void setBusy(bool busy);
    bool m_busy = false;
};

class HomeSteps : public QObject {
    Q_OBJECT
    QML_ELEMENT
public:
    using QObject::QObject;

    // The pending family invitation, then (once that has ended) the pending referral code.
    Q_INVOKABLE void start();
    // Asks about the device limit; the limit is dismissed however the dialog closed, then
    // the answer is acted on while the screen is there.
    Q_INVOKABLE void showDeviceLimit(const QString& message);

signals:
    // A snack bar for ms milliseconds.
    void snack(const QString& text, int ms);
};
