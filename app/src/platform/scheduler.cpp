/*
 * Implements the scheduler with Qt timers and the standard clocks. The caller owns the timer
 * through the returned pointer: dropping it cancels the callback, so it must be kept for as long
 * as the callback is wanted.
 */
#include "scheduler.h"

#include <QTimer>
#include <algorithm>
#include <limits>

namespace krova {

namespace {

class QtTimer final : public Timer
{
public:
    QtTimer(std::chrono::milliseconds interval, bool repeat, std::function<void()> callback)
        : timer(new QTimer)
    {
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(!repeat);
        // QTimer counts in int milliseconds: about 24 days at most.
        const auto longest = std::chrono::milliseconds(std::numeric_limits<int>::max());
        // A negative delay becomes 0, and one beyond the int range is cut to the longest QTimer
        // can hold, so it fires early rather than wrapping round.
        timer->setInterval(std::clamp(interval, std::chrono::milliseconds(0), longest));
        QObject::connect(timer, &QTimer::timeout, timer, std::move(callback));
        timer->start();
    }
    ~QtTimer() override
    {
        // The callback may be the one destroying us, so the QTimer goes later.
        timer->stop();
        // With the connection gone, nothing can call back between here and the deferred deletion.
        timer->disconnect();
        timer->deleteLater();
    }

private:
    QTimer *timer;
};

} // namespace

std::unique_ptr<Timer> SystemScheduler::singleShot(
    std::chrono::milliseconds delay, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(delay, false, std::move(callback));
}

std::unique_ptr<Timer> SystemScheduler::periodic(
    std::chrono::milliseconds period, std::function<void()> callback)
{
    return std::make_unique<QtTimer>(period, true, std::move(callback));
}

Instant SystemScheduler::now() const
{
    // The cast drops what is finer than a microsecond.
    return std::chrono::time_point_cast<std::chrono::microseconds>(Clock::now());
}

SteadyInstant SystemScheduler::steadyNow() const
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now());
}

} // namespace krova
