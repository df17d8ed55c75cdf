#include "sign_in_form.h"

#include <QPointer>

#include "qml_services.h"
#include "core/async.h"

void SignInForm::submit(const QString& username, const QString& password)
{
    AuthFacade* auth = AuthFacade::instance();
    if (m_busy || !auth || username.trimmed().isEmpty() || password.isEmpty()) return;
    setErrorText({});
    setBusy(true);
    // The screen goes away when the sign-in succeeds, so the form may be gone on return.
    auto run = [](QPointer<SignInForm> self, AuthFacade* auth, QString username, QString password) -> QCoro::Task<> {
        const QString error = co_await auth->signIn(username, password);
        if (!self) co_return;
        self->setErrorText(error);
        self->setBusy(false);
    };
    startDetached(run(QPointer<SignInForm>(this), auth, username, password), QStringLiteral("вход"));
}

void SignInForm::setBusy(bool busy)
{
    if (m_busy == busy) return;
    m_busy = busy;
    emit busyChanged();
}

void SignInForm::setErrorText(const QString& text)
{
    if (m_errorText == text) return;
    m_errorText = text;
    emit errorTextChanged();
}
