/*
 * Runs one operation at a time for a screen and turns its end into a typed result. start() refuses
 * while busy, otherwise it detaches a coroutine that awaits the task and then calls end(), which
 * clears busy, sets the error text and emits finished. Map-answering tasks are first wrapped so
 * that fromMap converts their answer.
 */
#include "qml_call.h"

#include <QPointer>

#include "core/async.h"
#include "qml_singleton.h"

CallResult CallResult::fromMap(const QVariantMap& map)
{
    CallResult r;
    QVariantMap data = map;
    // "outcome" wins over "ok", and a map with neither counts as a success: {"ok": false, "code":
    // "x"} gives outcome "error" with code "x".
    if (data.contains(QStringLiteral("outcome"))) r.outcome = data.take(QStringLiteral("outcome")).toString();
    else if (data.contains(QStringLiteral("ok"))) r.outcome = data.value(QStringLiteral("ok")).toBool() ? QStringLiteral("ok") : QStringLiteral("error");
    else r.outcome = QStringLiteral("ok");
    data.remove(QStringLiteral("ok"));
    r.code = data.take(QStringLiteral("code")).toString();
    // When both keys are present "message" is not taken, so it stays behind in data.
    r.text = data.contains(QStringLiteral("text")) ? data.take(QStringLiteral("text")).toString()
                                                   : data.take(QStringLiteral("message")).toString();
    r.data = std::move(data);
    return r;
}

QString QmlCall::unexpectedErrorText() { return QStringLiteral("Произошла ошибка"); }

bool QmlCall::start(QCoro::Task<CallResult> task, const QString& label)
{
    if (m_busy) return false;
    setBusy(true);
    // The lambda captures nothing: its parameters live in the coroutine frame, while captures
    // would die with the lambda object when start() returns.
    auto run = [](QPointer<QmlCall> self, QCoro::Task<CallResult> task, QString label) -> QCoro::Task<> {
        CallResult result;
        try {
            result = co_await std::move(task);
        } catch (...) {
            reportUncaught(label, std::current_exception());
            result = CallResult::failure(QStringLiteral("error"), unexpectedErrorText());
        }
        if (self) self->end(result);
    };
    startDetached(run(QPointer<QmlCall>(this), std::move(task), label), label);
    return true;
}

bool QmlCall::start(QCoro::Task<QVariantMap> task, const QString& label)
{
    auto typed = [](QCoro::Task<QVariantMap> task) -> QCoro::Task<CallResult> { co_return CallResult::fromMap(co_await std::move(task)); };
    return start(typed(std::move(task)), label);
}

void QmlCall::end(const CallResult& result)
{
    // Busy is cleared before finished is emitted, so a handler can start the next operation at
    // once.
    setBusy(false);
    qmlsingleton::assign(this, m_errorText, result.ok() ? QString() : result.text, &QmlCall::errorTextChanged);
    emit finished(result);
}

void QmlCall::setBusy(bool busy) { qmlsingleton::assign(this, m_busy, busy, &QmlCall::busyChanged); }
