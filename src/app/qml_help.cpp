/*
 * Backs the help screen, the two problem-report sheets and the network self-tests. A report starts
 * in ReportForm, which gathers diagnostics through the HelpFacade, leaves the result staged there
 * and emits staged(). ReportProgress::start() then takes the staged report out and passes it to
 * startDelivery(), whose progress comes back through applySnapshot() and ends with streamEnded().
 * Both report models keep an m_closed flag, so work that finishes after the sheet is gone has no
 * effect on it. SelfTests shares just the facade with them and keeps separate state for each
 * check.
 */
#include "qml_help.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>

#include "qml_singleton.h"
#include "account/auth_service.h"
#include "privacy/recovery_tracker.h"
#include "support/problem_report.h"
#include "core/async.h"
#include "core/swallowed.h"

HelpFacade* HelpFacade::create(QQmlEngine*, QJSEngine*) { return qmlsingleton::handOut<HelpFacade>(); }
void HelpFacade::provide(HelpFacade* instance) { qmlsingleton::provided<HelpFacade>() = instance; }
// The code below tests this result for null before using it, so the view models can exist when no
// facade has been provided.
HelpFacade* HelpFacade::instance() { return qmlsingleton::provided<HelpFacade>(); }

// Questions and answers are matched by position, five in each list. Adding, removing or moving an
// entry here needs the same change in faqAnswers().
QStringList HelpFacade::faqQuestions()
{
    return {QStringLiteral("Не подключается, что делать?"), QStringLiteral("Чем отличаются профили?"),
            QStringLiteral("Как продлить подписку?"), QStringLiteral("Не приходит письмо подтверждения email"),
            QStringLiteral("Где скачать на другое устройство?")};
}

QStringList HelpFacade::faqAnswers()
{
    return {QStringLiteral("Сначала попробуйте другой профиль (Стандарт / Скоростной). Если не помогает — переключите "
                           "Wi-Fi на мобильный интернет или наоборот. Если и это не помогает — отправьте отчёт через "
                           "\"Сообщить о проблеме\"."),
            QStringLiteral("«Стандарт» — автоматически выбирает быстрый канал. «Защита» — для сетей где обычные каналы "
                           "не работают. «Российский IP» — выход с российского адреса (для российских сервисов). "
                           "«Скоростной» — минимальные задержки. «Анонимный» — повышенная анонимность, скорость может "
                           "проседать."),
            QStringLiteral("Откройте Настройки → Счёт, или напишите боту в Telegram — он подскажет варианты оплаты."),
            QStringLiteral("Проверьте папку «Спам». Если в течение 5 минут письмо не пришло — нажмите «Отправить ещё "
                           "раз» в баннере на главном экране."),
            QStringLiteral("На сайте ") + siteDomain()
                + QStringLiteral(" — есть версии для Android, iOS, Windows. Аккаунт у всех клиентов один и тот же.")};
}

QStringList HelpFacade::categoryLabels() { return problemreport::categoryLabels(); }
QStringList HelpFacade::whenLabels() { return problemreport::whenLabels(); }

// openExternal() is virtual, so an override may throw. The exception is caught here to keep it
// from escaping into the QML call.
void HelpFacade::launch(const QString& url)
{
    try {
        openExternal(url);
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("opening a help link"), e);
    }
}

// Strict parsing makes a malformed address an invalid QUrl instead of repairing it, and the result
// is then false. True means the system accepted the request, not that a page is visible.
bool HelpFacade::openExternal(const QString& url) { return QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode)); }

void HelpFacade::copyText(const QString& text)
{
    if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

std::optional<StagedReport> HelpFacade::takeStagedReport()
{
    // Moving out of an optional leaves it engaged with a moved-from value, so the reset is what
    // makes a second call return nullopt instead of an emptied report.
    std::optional<StagedReport> out = std::move(m_staged);
    m_staged.reset();
    return out;
}

// --- the report sheet --------------------------------------------------------------------

void ReportForm::setMessage(const QString& text)
{
    // An equal text emits nothing, which keeps a field bound in both directions from echoing its
    // own change.
    if (m_message == text) return;
    m_message = text;
    emit changed();
}

void ReportForm::tapCategory(int index)
{
    // The limit comes from the wire list because _send() later passes this index to
    // categoryWire(). With 2 chosen, tapping 2 gives -1 and tapping 3 gives 3.
    if (index < 0 || index >= problemreport::categoryWires().size()) return;
    m_category = m_category == index ? -1 : index;
    emit changed();
}

void ReportForm::tapWhen(int index)
{
    // Tapping the current time again is ignored without a signal. The index starts at 0 and
    // nothing clears it, so unlike the category it never becomes -1.
    if (index < 0 || index >= problemreport::whenWires().size() || m_when == index) return;
    m_when = index;
    emit changed();
}

void ReportForm::send()
{
    // A QCoro task runs at once up to its first suspension, so _send() has already set m_sending
    // when the call returns and a second tap stops here.
    if (m_sending) return;
    startDetached(_send(), QStringLiteral("отчёт о проблеме"));
}

QCoro::Task<> ReportForm::_send()
{
    // The form can be destroyed while the diagnostics are gathered. Members may be touched after
    // the co_await only once this pointer has been checked.
    QPointer self(this);
    HelpFacade* help = HelpFacade::instance();
    m_sending = true;
    emit changed();
    // A missing facade is treated like a missing token, so past the check below help is known to
    // be non-null. The token is read first, so a signed-out user is refused without any gathering.
    const std::optional<QString> token = help ? help->token() : std::nullopt;
    if (!token) {
        m_sending = false;
        emit changed();
        emit refused(QStringLiteral("Не удалось отправить. Войдите заново."));
        co_return;
    }
    Json diagnostics;
    try {
        diagnostics = co_await help->collectDiagnostics();
    } catch (const std::exception& e) {
        // Only the member access depends on the form being alive; the error is recorded either
        // way.
        if (self) {
            self->m_sending = false;
            emit self->changed();
        }
        swallowed(QStringLiteral("сбор диагностики"), e);
        co_return;
    }
    // The order matters: m_closed is a member and may be read only if the form still exists.
    // Leaving here also keeps an abandoned report from being staged and picked up by the next
    // progress sheet.
    if (!self || m_closed) co_return;
    // The answers are read after the wait, so edits made while the diagnostics were being gathered
    // are included. m_category may still be -1 here, meaning that no category was chosen.
    const QString category = problemreport::categoryWire(m_category);
    const QString when = problemreport::whenWire(m_when);
    problemreport::addAnswers(diagnostics, category, when, m_message);
    const QString note = problemreport::note(category, when, m_message);
    help->track(QStringLiteral("feature_used"),
                Json{{"feature", "report_submit"}, {"category", toStd(category)}, {"when", toStd(when)}});
    // Staging must come before staged(), because the progress sheet opened on that signal takes
    // the report from the facade in start().
    help->stageReport(StagedReport{*token, diagnostics, note});
    m_sending = false;
    emit changed();
    emit staged();
}

// --- the progress sheet ------------------------------------------------------------------

ReportProgress::ReportProgress(QObject* parent) : QObject(parent), m_attempts(ReportSender::initialSnapshot()) {}

ReportProgress::~ReportProgress()
{
    // A sheet destroyed without dismiss() still announces the cancellation. After a dismiss() the
    // signal is emitted a second time, so its receivers must tolerate repeats.
    m_closed = true;
    emit cancelled();
}

QString ReportProgress::kindTitle(SendAttemptKind kind)
{
    switch (kind) {
    case SendAttemptKind::primary: return QStringLiteral("Основной сервер");
    case SendAttemptKind::backup: return QStringLiteral("Резервный сервер");
    case SendAttemptKind::proxy: return QStringLiteral("Прокси-канал");
    case SendAttemptKind::secure: return QStringLiteral("Защищённый канал");
    case SendAttemptKind::telegram: return QStringLiteral("Через Telegram");
    }
    return {};
}

QString ReportProgress::statusText(SendAttemptKind kind, SendAttemptStatus status)
{
    // Telegram is the manual fallback, so its row keeps this one text whatever its status.
    if (kind == SendAttemptKind::telegram) return QStringLiteral("Если все каналы недоступны");
    switch (status) {
    case SendAttemptStatus::pending: return QStringLiteral("Ожидание");
    case SendAttemptStatus::trying: return QStringLiteral("Отправка…");
    case SendAttemptStatus::succeeded: return QStringLiteral("Готово");
    case SendAttemptStatus::failed: return QStringLiteral("Не удалось");
    case SendAttemptStatus::rateLimited: return QStringLiteral("Отчёт уже у нас");
    }
    return {};
}

namespace {
QString statusName(SendAttemptStatus status)
{
    switch (status) {
    case SendAttemptStatus::pending: return QStringLiteral("pending");
    case SendAttemptStatus::trying: return QStringLiteral("trying");
    case SendAttemptStatus::succeeded: return QStringLiteral("succeeded");
    case SendAttemptStatus::failed: return QStringLiteral("failed");
    case SendAttemptStatus::rateLimited: return QStringLiteral("rateLimited");
    }
    return {};
}
}

QVariantList ReportProgress::rows() const
{
    QVariantList out;
    for (const SendAttempt& a : m_attempts) {
        // The Telegram row is never marked as failed, in line with its fixed text.
        const bool failed = a.kind != SendAttemptKind::telegram && a.status == SendAttemptStatus::failed;
        out.append(QVariantMap{{QStringLiteral("kind"), int(a.kind)},
                               {QStringLiteral("title"), kindTitle(a.kind)},
                               {QStringLiteral("status"), statusName(a.status)},
                               {QStringLiteral("text"), statusText(a.kind, a.status)},
                               {QStringLiteral("failed"), failed}});
    }
    return out;
}

ReportProgress::State ReportProgress::state() const
{
    // This tests whether a value is present, not whether it is non-zero: a retry time of 0 still
    // means RateLimited. It also outranks m_allFailed. A successful send has no state of its own
    // and stays Sending until the sheet closes.
    if (m_retryAfter) return RateLimited;
    if (m_allFailed) return AllFailed;
    return Sending;
}

QString ReportProgress::title() const
{
    switch (state()) {
    case RateLimited: return QStringLiteral("Отчёт уже отправлен");
    case AllFailed: return QStringLiteral("Не удалось отправить");
    case Sending: break;
    }
    return QStringLiteral("Отправляем отчёт");
}

QString ReportProgress::text() const
{
    switch (state()) {
    case RateLimited: return ReportSender::rateLimitedWords(m_retryAfter);
    case AllFailed:
        return QStringLiteral("Все автоматические каналы недоступны. Откройте Telegram — мы скопировали отчёт в буфер "
                              "обмена, останется только вставить его в чат с ботом.");
    case Sending: break;
    }
    return QStringLiteral("Пробуем разные каналы по очереди. Сообщение уйдёт по первому, который пробьётся.");
}

void ReportProgress::start()
{
    HelpFacade* help = HelpFacade::instance();
    // m_started is set only after the facade is found, so a call made without one can be repeated
    // later.
    if (m_started || !help) return;
    m_started = true;
    // The monotonic clock keeps the measured wait unaffected by changes to the system time.
    m_openedAt = help->clock().monotonicMs();
    m_report = help->takeStagedReport();
    if (!m_report) {
        // Nothing to send (the sheet was opened without a report): the channels all failed.
        m_allFailed = true;
        emit changed();
        return;
    }
    // The report is passed as a copy; m_report stays filled because openTelegram() needs it for
    // the clipboard.
    help->startDelivery(this, *m_report);
}

void ReportProgress::applySnapshot(const SendSnapshot& attempts)
{
    if (m_closed) return;
    m_attempts = attempts;
    // Each snapshot replaces the rows, but m_sent and m_retryAfter are only ever set here, so a
    // later snapshot cannot undo an outcome already seen.
    for (const SendAttempt& a : attempts) {
        if (a.status == SendAttemptStatus::succeeded) m_sent = true;
        if (a.status == SendAttemptStatus::rateLimited) {
            bool ok = false;
            // A rate-limited attempt carries the seconds to wait as text in its error field. "120"
            // gives 120, while a missing or non-numeric error gives 0, which still puts the sheet
            // in RateLimited.
            const int seconds = a.error.value_or(QString()).toInt(&ok);
            m_retryAfter = ok ? seconds : 0;
        }
    }
    emit changed();
}

void ReportProgress::streamEnded()
{
    if (m_closed) return;
    // Recorded before the thank-you delay, so the delay is not counted in the wait. A sheet
    // already closed has returned above and records nothing.
    _trackOutcome();
    if (m_sent) {
        HelpFacade* help = HelpFacade::instance();
        if (!help) return;
        QPointer self(this);
        // The sheet stays up for 900 ms so the success is visible before it closes. If it is
        // dismissed in that time, m_closed keeps the callback from asking to close again.
        m_thanks = help->clock().createTimer([self]() {
            if (self && !self->m_closed) {
                self->m_closed = true;
                emit self->closeRequested(QStringLiteral("Спасибо! Мы получили отчёт."));
            }
        }, true);
        m_thanks->start(900);
    } else if (!m_retryAfter) {
        m_allFailed = true;
        emit changed();
    }
}

void ReportProgress::_trackOutcome()
{
    HelpFacade* help = HelpFacade::instance();
    if (!help) return;
    RecoveryEvent event;
    event.path = RecoveryPath::reportSend;
    // Rate limiting counts as completed, matching the row text that says the report has already
    // been received.
    event.outcome = m_sent || m_retryAfter ? RecoveryOutcome::completed : RecoveryOutcome::failed;
    // Opened at 5000 and ended at 12400 gives a wait of 7400 ms.
    event.waitMs = help->clock().monotonicMs() - m_openedAt;
    event.detail = m_sent ? QStringLiteral("sent") : m_retryAfter ? QStringLiteral("rate_limited") : QStringLiteral("all_channels_failed");
    help->track(QStringLiteral("recovery_path"), event.props());
}

void ReportProgress::dismiss()
{
    if (m_closed) return;
    // Set before the signals, so a handler that calls back into dismiss() or delivers another
    // snapshot finds the sheet already closed.
    m_closed = true;
    m_thanks.reset();
    emit cancelled();
    emit closeRequested(QString());
}

void ReportProgress::openTelegram()
{
    HelpFacade* help = HelpFacade::instance();
    if (m_closed || !help) return;
    // The report may be absent if the sheet was opened with nothing staged. An empty one is used
    // then, and its null diagnostics become an empty object below.
    const StagedReport report = m_report.value_or(StagedReport{});
    // Copied before any opening attempt, because both closing messages tell the user that the text
    // is on the clipboard.
    help->copyText(problemreport::clipboardText(report.note, report.diagnostics.is_null() ? Json::object() : report.diagnostics));
    bool opened = false;
    try {
        opened = help->openExternal(HelpFacade::botAppUrl());
    } catch (const std::exception& e) {
        swallowed(QStringLiteral("opening the Telegram application"), e);
    }
    // The web address is tried when the application link either returned false or threw, since
    // opened stays false in both cases.
    if (!opened) {
        try {
            opened = help->openExternal(HelpFacade::botWebUrl());
        } catch (const std::exception& e) {
            swallowed(QStringLiteral("opening web Telegram"), e);
        }
    }
    m_closed = true;
    emit closeRequested(opened ? QStringLiteral("Сообщение скопировано в буфер обмена")
                               : QStringLiteral("Не удалось открыть Telegram. Сообщение скопировано — откройте бота вручную."));
}

// --- the self-tests panel ----------------------------------------------------------------

QStringList SelfTests::subtitles() const
{
    static const QString prompts[3] = {QStringLiteral("Нажмите «Проверить»"), QStringLiteral("Нажмите «Проверить»"),
                                       QStringLiteral("Нажмите «Проверить» (~10 МБ)")};
    QStringList out;
    for (int i = 0; i < 3; ++i) {
        const Check& c = m_checks[i];
        // The prompt appears only for a check that has neither a result nor an error.
        out << (c.result ? *c.result : c.error ? *c.error : prompts[i]);
    }
    return out;
}

QVariantList SelfTests::failed() const
{
    QVariantList out;
    for (const Check& c : m_checks) out << c.error.has_value();
    return out;
}

QVariantList SelfTests::running() const
{
    QVariantList out;
    for (const Check& c : m_checks) out << c.running;
    return out;
}

void SelfTests::run(int check)
{
    // The guard is per check, so different checks may run at the same time.
    if (check < 0 || check > 2 || m_checks[check].running) return;
    startDetached(_run(check), QStringLiteral("проверка сети"));
}

QCoro::Task<> SelfTests::_run(int check)
{
    QPointer self(this);
    HelpFacade* help = HelpFacade::instance();
    if (!help) co_return;
    m_checks[check].running = true;
    // Only the error is cleared at the start. An earlier result stays and remains the subtitle
    // while the check runs again.
    m_checks[check].error.reset();
    emit changed();
    std::optional<QString> result;
    bool failed = false;
    try {
        if (check == 0) result = co_await help->selfTestIp();
        else if (check == 1) result = co_await help->selfTestDns();
        else result = co_await help->selfTestSpeed();
    } catch (const AuthException&) {
        // Counts as a failure for all three checks, whereas the general handler below leaves the
        // address check unfailed.
        failed = true;
    } catch (const std::exception& e) {
        // For the address check only the account's failure is a failed check.
        if (check != 0) failed = true;
        else swallowed(QStringLiteral("проверка адреса"), e);
    }
    // The panel may have been destroyed during the wait, so m_checks is not touched before this
    // test.
    if (!self) co_return;
    if (result) m_checks[check].result = result;
    if (failed) m_checks[check].error = QString::fromUtf8(kNetworkDown);
    m_checks[check].running = false;
    emit changed();
}
