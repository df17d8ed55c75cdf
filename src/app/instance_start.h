#pragma once
// The start-up's lock steps: find a deep link among the arguments, take the single-instance
// lock, or hand the request ("trevalune://show" or the link) to the running instance and
// end; when nobody answers on the port, start anyway as a coexisting instance.
#include <QStringList>
#include <QWindow>
#include <QUrl>
#include <QCoroTask>
#include <functional>
#include <optional>

#include "core/clock.h"
#include "instance/single_instance_lock.h"

struct InstanceStart {
    bool acquired = false;
    std::optional<int> exitCode; // set: this process is done and ends with it
    qint64 lockWaitMs = 0;
    std::optional<QUrl> uri;     // the deep link of the arguments

    static QCoro::Task<InstanceStart> run(SingleInstanceLock& lock, QStringList arguments, Clock& clock);
    // As run, from a synchronous main: runs the event loop until it is done.
    static InstanceStart runBlocking(SingleInstanceLock& lock, const QStringList& arguments, Clock& clock = Clock::system());

    // "trevalune://show" brings the window forward; anything else is for the deep-link handler.
    static bool isShowCommand(const QUrl& uri);
    // Handles the URIs later instances forward, in arrival order: a show command brings the
    // window (once there is one) to the front, anything else goes to onDeepLink. Only when the
    // lock is held; called at once after run, so later starts are answered while the window loads.
    static void listenForwarded(SingleInstanceLock& lock, std::function<QWindow*()> window,
                                std::function<void(const QUrl&)> onDeepLink = {});
};
