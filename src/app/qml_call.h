#pragma once
// The running operation of a screen part: busy while it runs, however it ends; "finished"
// with a typed result only while the part (this object) is still there. The QML-facing
// calls derive from it and give each operation its own invokable.
#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

// What an operation answers a screen. outcome is "ok" or the failure's kind ("auth",
// "network", "error", ...); code is the backend's or the check's own code; text is what
// the screen shows, if anything; data holds the operation's own values (links, ids).
struct CallResult {
    Q_GADGET
    QML_VALUE_TYPE(callResult)
    Q_PROPERTY(QString outcome MEMBER outcome)
    Q_PROPERTY(QString code MEMBER code)
    Q_PROPERTY(QString text MEMBER text)
    Q_PROPERTY(QVariantMap data MEMBER data)
    Q_PROPERTY(bool ok READ ok)
public:
    QString outcome;
    QString code;
    QString text;
    QVariantMap data;

    bool ok() const { return outcome == QLatin1String("ok"); }
    static CallResult success(QVariantMap data = {}) { return {QStringLiteral("ok"), {}, {}, std::move(data)}; }
    static CallResult failure(QString outcome, QString text = {}, QString code = {})
    {
        return {std::move(outcome), std::move(code), std::move(text), {}};
    }
    // From an answer in map form: "outcome" (or "ok": true/false), "code", "text" (or
    // "message"); every other key goes to data.
    static CallResult fromMap(const QVariantMap& map);
    bool operator==(const CallResult&) const = default;
};

class QmlCall : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
public:
    using QObject::QObject;
    bool busy() const { return m_busy; }
    // The text of the last run that failed with one; empty after a run that did not.
    QString errorText() const { return m_errorText; }

    // What a screen shows when an operation ended in an error nothing expected.
    static QString unexpectedErrorText();

signals:
    void busyChanged();
    void errorTextChanged();
    void finished(const CallResult& result);

protected:
    // Runs the operation unless one runs already; true when it started. An error escaping
    // the operation is reported as uncaught and ends the run as outcome "error".
    bool start(QCoro::Task<CallResult> task, const QString& label);
    bool start(QCoro::Task<QVariantMap> task, const QString& label);
    // As start, but the task is made only when no run is under way: an operation's
    // coroutine runs up to its first wait as soon as it is made.
    template <class MakeTask> bool startNew(MakeTask&& make, const QString& label)
    {
        return !m_busy && start(make(), label);
    }

private:
    void setBusy(bool busy);
    void end(const CallResult& result);
    bool m_busy = false;
    QString m_errorText;
};
