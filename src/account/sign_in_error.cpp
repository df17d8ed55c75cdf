/*
 * Rethrows the caught error to sort it by type and gives the matching Russian text. A null pointer
 * throws nothing and falls through to the no-connection text, as do unknown types after they are
 * logged.
 */
#include "account/sign_in_error.h"

#include "account/auth_service.h"
#include "backend/backend_host.h"
#include "core/json.h"
#include "core/server_time.h"
#include "core/swallowed.h"

QString signInErrorText(const std::exception_ptr& error)
{
    const QString noConnection = QStringLiteral("Нет связи с сервером. Проверьте интернет и попробуйте ещё раз.");
    const QString badAnswer = QStringLiteral("Сервер прислал непонятный ответ. Попробуйте ещё раз позже.");
    try {
        if (error) std::rethrow_exception(error);
    } catch (const AuthException& e) {
        // Two codes have fixed texts; for the others the exception's own message is shown, or a
        // general line if it has none.
        if (e.code() == QLatin1String("invalid_credentials")) return QStringLiteral("Неверное имя или пароль.");
        if (e.code() == QLatin1String("no_token_in_response")) return badAnswer;
        return e.message().value_or(QStringLiteral("Не удалось войти. Попробуйте ещё раз."));
    } catch (const HttpError& e) {
        // A bad certificate and a cancelled request are shown as no connection; other HTTP errors
        // count as an unreadable answer.
        if (isConnectionLevelError(e) || e.kind() == HttpError::Kind::badCertificate || e.kind() == HttpError::Kind::cancel)
            return noConnection;
        return badAnswer;
    } catch (const Json::exception&) {
        return badAnswer;
    } catch (const FormatError&) {
        return badAnswer;
    } catch (...) {
        // Anything else is taken for a connection that broke off; the line says what it was.
        swallowed(QStringLiteral("вход: ошибка без своего текста"), error);
    }
    return noConnection;
}
