/*
 * Runs the check callback from two triggers, the timer that sync starts and stops and the window
 * being shown. Both go through _run, which lets one check run at a time and records when it
 * started.
 */
#include "account/session_check.h"

#include <QDebug>
#include <QPointer>

#include "core/swallowed.h"
#include "core/async.h"

SessionCheck::SessionCheck(Clock& clock, QObject* parent) : QObject(parent), m_clock(clock) {}

SessionCheck::~SessionCheck() = default;

void SessionCheck::sync()
{
    const bool up = _tunnelUp();
    const bool running = isTimerRunning();
    if (up && !running) {
        qDebug().noquote() << QStringLiteral("проверка входа: туннель аккаунта подключён — раз в 10 мин");
        // One timer object for the life of the check; stopping it from its own tick is safe.
        if (!m_timer) m_timer = m_clock.createTimer([this]() { _tick(); });
        m_timer->start(kPeriodMs);
    } else if (!up && running) {
        qDebug().noquote() << QStringLiteral("проверка входа: туннель аккаунта не подключён — стоп");
        m_timer->stop();
    }
}

void SessionCheck::_tick()
{
    if (_tunnelUp()) startDetached(_run(), QStringLiteral("проверка входа: не удалась"));
    else sync();
}

void SessionCheck::onWindowShown()
{
    if (!_signedIn()) return;
    // The gap counts from the last start, timer runs included: 59,999 ms is too soon, 60,000 ms is
    // enough.
    if (m_lastRun && m_clock.monotonicMs() - *m_lastRun < kWindowShownGapMs) return;
    startDetached(_run(), QStringLiteral("проверка входа: не удалась"));
}

QCoro::Task<> SessionCheck::_run()
{
    if (m_running || !_signedIn()) co_return;
    m_running = true;
    m_lastRun = m_clock.monotonicMs();
    const QPointer<SessionCheck> alive(this);
    std::exception_ptr failure;
    try {
        if (check) co_await check();
    } catch (...) {
        failure = std::current_exception();
    }
    // The object can be destroyed while check is awaited, so the failure is held and no member is
    // touched until this test passes.
    if (!alive) co_return;
    if (failure) swallowed(QStringLiteral("проверка входа: не удалась"), failure);
    m_running = false;
}
