#pragma once
// The sign-in screen's own state: one attempt at a time, busy while it runs, and the text
// of the last failure.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class SignInForm : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    using QObject::QObject;

    bool busy() const { return m_busy; }
    QString errorText() const { return m_errorText; }

    // Signs in through the Auth singleton; ignored while an attempt runs or a field is empty.
    Q_INVOKABLE void submit(const QString& username, const QString& password);

signals:
    void busyChanged();
    void errorTextChanged();

private:
    void setBusy(bool busy);
    void setErrorText(const QString& text);

    bool m_busy = false;
    QString m_errorText;
};
