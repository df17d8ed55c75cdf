#include "qml_call.h"

#include <QPointer>

#include "core/async.h"
#include "qml_singleton.h"

bool QmlCall::start(QCoro::Task<QVariantMap> task, const QString& label)
{
    setBusy(true);
    auto run = [](QPointer<QmlCall> self, QCoro::Task<QVariantMap> task) -> QCoro::Task<> {
        const QVariantMap result = co_await std::move(task);
        if (!self) co_return;
        self->setBusy(false);
        emit self->finished(result);
    };
    startDetached(run(QPointer<QmlCall>(this), std::move(task)), label);
    return true;
}

void QmlCall::setBusy(bool busy) { qmlsingleton::assign(this, m_busy, busy, &QmlCall::busyChanged); }
