#pragma once

#include <QObject>
#include <chrono>
#include <functional>
#include <memory>

namespace krova {

using Clock = std::chrono::system_clock;
// Wall time: dates only (when an item played, when to wake, the local day).
// It steps when NTP or an administrator sets the clock.
using Instant = std::chrono::sys_time<std::chrono::microseconds>;
// Monotonic time: every duration, timeout and watch. It never steps; only
// differences of it mean anything.
using SteadyInstant = std::chrono::time_point<std::chrono::steady_clock, std::chrono::microseconds>;

// A timer that runs its callback until it is destroyed; destroying it cancels
// it, also from inside its own callback.
class Timer
{
public:
    virtual ~Timer() = default;
};

// Every timer of the player goes through this, so that tests can run time by
// hand. Callbacks run on the UI thread, from the event loop. Timers count
// elapsed (monotonic) time: a step of the wall clock neither fires nor holds them.
class Scheduler
{
public:
    virtual ~Scheduler() = default;

    // Fires once after `delay` (zero or negative: at the next turn of the event loop).
    [[nodiscard]] virtual std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback)
        = 0;
    // Fires every `period`, the first time one period from now.
    [[nodiscard]] virtual std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback)
        = 0;
    // The wall clock: for what is a date (playedAt, wake-ups, the local day),
    // never to measure how long something took.
    [[nodiscard]] virtual Instant now() const = 0;
    // The monotonic clock: for every duration, timeout and watch.
    [[nodiscard]] virtual SteadyInstant steadyNow() const = 0;
};

// The scheduler of the running player: Qt timers (monotonic), the system's
// wall clock and its steady clock.
class SystemScheduler final : public Scheduler
{
public:
    [[nodiscard]] std::unique_ptr<Timer> singleShot(
        std::chrono::milliseconds delay, std::function<void()> callback) override;
    [[nodiscard]] std::unique_ptr<Timer> periodic(
        std::chrono::milliseconds period, std::function<void()> callback) override;
    [[nodiscard]] Instant now() const override;
    [[nodiscard]] SteadyInstant steadyNow() const override;
};

} // namespace krova
