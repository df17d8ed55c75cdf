#pragma once
// Re-validates the session by re-reading the profile: every 600 s while the account's own
// tunnel is up, and when the window is shown, at most once a minute.
#include <QCoroTask>
#include <QObject>
#include <functional>
#include <memory>
#include <optional>

#include "core/clock.h"

class SessionCheck : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kPeriodMs = 600 * 1000;
    static constexpr qint64 kWindowShownGapMs = 60 * 1000;

    explicit SessionCheck(Clock& clock = Clock::system(), QObject* parent = nullptr);
    ~SessionCheck() override;

    // Set by the composition root.
    std::function<QCoro::Task<>()> check; // AuthService::refresh(background = true)
    std::function<bool()> tunnelUp;       // the account's own tunnel is connected
    std::function<bool()> signedIn;       // a token is present

    // Starts or stops the periodic timer; a listener of the account and connection services.
    void sync();
    // The window was shown (or brought to front).
    void onWindowShown();

    bool isTimerRunning() const { return m_timer && m_timer->isActive(); }
    bool isRunning() const { return m_running; }

private:
    void _tick();
    QCoro::Task<> _run();
    bool _tunnelUp() const { return tunnelUp && tunnelUp(); }
    bool _signedIn() const { return signedIn && signedIn(); }

    Clock& m_clock;
    std::unique_ptr<ClockTimer> m_timer;
    std::optional<qint64> m_lastRun; // monotonic ms
    bool m_running = false;
};
