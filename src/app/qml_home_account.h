#pragma once
// The home screen's own async work: one account call with its busy flag, and the steps
// after the first frame (the pending family invitation, then the pending referral code)
// and the device-limit dialog. Made inside the screen; what comes back after the screen
// is gone is dropped.
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "qml_call.h"

// One card's running account call; each operation starts unless one runs already (false
// then) and answers as the account facade's operation does.
class CardCall : public QmlCall {
    Q_OBJECT
    QML_ELEMENT
public:
    using QmlCall::QmlCall;

    Q_INVOKABLE bool claimTrial();
    Q_INVOKABLE bool refresh();
    Q_INVOKABLE bool resendVerificationEmail();

private:
    template <class Operation> bool begin(const char* op, Operation&& operation);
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
